package com.dorvanta.varcelle;

import static com.dorvanta.varcelle.Frames.CMD_CLOSE;
import static com.dorvanta.varcelle.Frames.CMD_DATA;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class AccessoryLinkTest extends LinkFixture {
    @Test
    void bytesFromThePcAreReadInOrderAndItsCloseIsTheEndOfTheStream() throws Exception {
        Connection c = open(2);
        pc.send(2, CMD_DATA, "hello ".getBytes());
        pc.send(2, CMD_DATA, new byte[0]); // allowed, and nothing
        pc.send(2, CMD_DATA, "world".getBytes());
        pc.send(2, CMD_CLOSE);
        assertEquals("hello world", new String(readToEnd(c.getInputStream())));
        assertTrue(c.isClosed());
        c.close();
        // Closed by the PC: the app's close sends nothing more.
        assertEquals(0, pc.count(2, CMD_CLOSE));
    }

    @ParameterizedTest(name = "a write of {0} bytes")
    @ValueSource(ints = {1, 16384, 16385, 4 * 16384, 4 * 16384 + 1, 300000})
    void writesGoOutAsWholeFramesOfAtMost16384Bytes(int length) throws Exception {
        Connection c = open(3);
        byte[] data = random(length);
        c.getOutputStream().write(data);
        assertArrayEquals(data, pc.awaitDataFor(3, length));
        for (FakeAccessory.Frame f : pc.frames()) {
            assertTrue(f.payload.length >= 1 && f.payload.length <= 16384, f.toString());
        }
        // Whole frames per write is checked by decoding each write alone (FakeAccessory.frames).
        assertEquals((length + 16383) / 16384, pc.count(3, CMD_DATA));
    }

    @Test
    void writersOnManyThreadsNeverInterleaveInsideAFrame() throws Exception {
        final int connections = 4;
        final int writersEach = 3;
        final int writeSize = 20000;
        final int writes = 20;
        List<Thread> threads = new ArrayList<Thread>();
        final List<Throwable> failures = new ArrayList<Throwable>();
        for (int i = 0; i < connections; i++) {
            final Connection c = open(10 + i);
            for (int w = 0; w < writersEach; w++) {
                final byte mark = (byte) (i * writersEach + w);
                Thread t = new Thread(new Runnable() {
                    @Override
                    public void run() {
                        byte[] block = new byte[writeSize];
                        java.util.Arrays.fill(block, mark);
                        try {
                            for (int k = 0; k < writes; k++) c.getOutputStream().write(block);
                        } catch (IOException e) {
                            synchronized (failures) {
                                failures.add(e);
                            }
                        }
                    }
                });
                threads.add(t);
                t.start();
            }
        }
        for (Thread t : threads) t.join(FakeAccessory.WAIT_MS);
        assertTrue(failures.isEmpty(), failures.toString());
        for (int i = 0; i < connections; i++) {
            byte[] data = pc.awaitDataFor(10 + i, writersEach * writes * writeSize);
            assertEquals(writersEach * writes * writeSize, data.length);
            // Each write's bytes arrive together: the mark changes only at write boundaries.
            for (int pos = 0; pos < data.length; pos += writeSize) {
                for (int k = pos; k < pos + writeSize; k++) {
                    assertEquals(data[pos], data[k], "connection " + (10 + i) + " byte " + k);
                }
            }
        }
    }

    @Test
    void aCloseForAnIdTheAppDoesNotHoldIsIgnored() throws Exception {
        pc.send(40, CMD_CLOSE);
        Connection c = open(41); // the link went on reading
        c.close();
        pc.send(41, CMD_CLOSE); // the PC's answer to the app's CLOSE
        assertEquals(1, pc.awaitFrames(1).size());
        assertEquals(1, pc.count(41, CMD_CLOSE));
    }

    @Test
    void dataForAnIdNeverHeldDrawsOneClose() throws Exception {
        pc.send(50, CMD_DATA, "lost track".getBytes());
        pc.send(50, CMD_DATA, "again".getBytes());
        open(51); // both DATA were read before this OPEN
        assertEquals(1, pc.awaitFrames(1).size());
        assertEquals(1, pc.count(50, CMD_CLOSE));
    }

    @Test
    void dataForAnIdTheAppClosedIsDroppedWithoutASecondClose() throws Exception {
        Connection c = open(60);
        c.close();
        pc.send(60, CMD_DATA, "in flight".getBytes());
        open(61);
        assertEquals(1, pc.count(60, CMD_CLOSE));
        assertEquals(1, pc.frames().size());
        assertThrows(IOException.class, () -> c.getInputStream().read());
        assertThrows(IOException.class, () -> c.getOutputStream().write(1));
    }

    @Test
    void anOpenForAnIdStillHeldEndsTheOldConnectionWithoutAClose() throws Exception {
        Connection old = open(2);
        pc.send(2, CMD_DATA, "old".getBytes());
        Connection fresh = open(2); // a new run of the PC program numbers from 2 again
        assertEquals("old", new String(readToEnd(old.getInputStream())));
        assertThrows(IOException.class, () -> old.getOutputStream().write(1));
        old.close();
        fresh.getOutputStream().write("new".getBytes());
        assertArrayEquals("new".getBytes(), pc.awaitDataFor(2, 3));
        assertEquals(0, pc.count(2, CMD_CLOSE));
        assertFalse(fresh.isClosed());
    }

    @Test
    void damagedInputIsLoggedAndTheNextReadStartsAFrame() throws Exception {
        byte[] garbage = "GET / HTTP/1.1\r\n\r\n".getBytes();
        pc.send(garbage);
        Connection c = open(70);
        assertTrue(log.any("damaged input"), log.lines().toString());
        assertFalse(c.isClosed());
    }

    @Test
    void unknownCommandsAreSkipped() throws Exception {
        pc.send(80, 9, new byte[] {1, 2, 3});
        Connection c = open(80);
        pc.send(80, CMD_DATA, "ok".getBytes());
        byte[] two = new byte[2];
        assertEquals(2, c.getInputStream().read(two));
        assertTrue(log.any("unknown command 9"), log.lines().toString());
    }

    @Test
    void anUnplugEndsEveryConnectionAndAccept() throws Exception {
        Connection a = open(90);
        Connection b = open(91);
        pc.unplug();
        assertNull(link.accept(FakeAccessory.WAIT_MS, TimeUnit.MILLISECONDS));
        assertNull(link.accept()); // and again: every acceptor sees the end
        assertThrows(IOException.class, () -> a.getInputStream().read());
        assertThrows(IOException.class, () -> b.getOutputStream().write(1));
        assertTrue(a.isClosed() && b.isClosed());
        assertFalse(link.isOpen());
        assertEquals("the accessory's input ended", link.endReason());
        assertEquals(0, link.connectionCount());
    }

    @Test
    void aConnectionWhoseAppDoesNotReadIsClosedAloneWhenItsBufferIsFull() throws Exception {
        relink(new LinkOptions().setReceiveBufferLimit(100).setFullWaitMillis(50));
        Connection stuck = open(100);
        Connection other = open(101);
        pc.send(100, CMD_DATA, new byte[60]);
        pc.send(100, CMD_DATA, new byte[60]); // over the limit, and nobody reads
        pc.send(101, CMD_DATA, "alive".getBytes());
        assertEquals("alive", new String(readExactly(other.getInputStream(), 5)));
        assertTrue(FakeAccessory.waitUntil(() -> pc.count(100, CMD_CLOSE) == 1));
        assertTrue(log.any("connection 100: the app is not reading, closing"), log.lines().toString());
        assertFalse(other.isClosed());
    }

    @Test
    void closingTwiceSendsOneCloseAndLaterWritesFail() throws Exception {
        Connection c = open(110);
        c.getOutputStream().write("bye".getBytes());
        c.close();
        c.getInputStream().close();
        List<FakeAccessory.Frame> frames = pc.frames();
        assertEquals(2, frames.size());
        assertEquals(CMD_DATA, frames.get(0).command);
        assertEquals(CMD_CLOSE, frames.get(1).command);
        assertThrows(IOException.class, () -> c.getOutputStream().write(1));
    }

    @Test
    void halfCloseIsRefusedOnVersion1AndLeavesTheConnectionOpen() throws Exception {
        Connection c = open(120);
        assertEquals(1, link.protocolVersion());
        assertThrows(IOException.class, c::shutdownOutput);
        assertFalse(c.isClosed());
        c.getOutputStream().write(7);
        assertArrayEquals(new byte[] {7}, pc.awaitDataFor(120, 1));
    }

    @Test
    void closingTheLinkClosesItsConnectionsAtThePc() throws Exception {
        open(130);
        open(131);
        link.close();
        assertEquals(1, pc.count(130, CMD_CLOSE));
        assertEquals(1, pc.count(131, CMD_CLOSE));
        assertNull(link.accept());
    }

    @Test
    void aReadBufferBelow16384IsRefused() {
        assertThrows(IllegalArgumentException.class, () -> new LinkOptions().setReadBufferSize(16383));
    }
}
