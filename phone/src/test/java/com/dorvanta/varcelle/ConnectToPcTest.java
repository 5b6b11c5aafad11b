package com.dorvanta.varcelle;

import static com.dorvanta.varcelle.Frames.CMD_CLOSE;
import static com.dorvanta.varcelle.Frames.CMD_CREDIT;
import static com.dorvanta.varcelle.Frames.CMD_DATA;
import static com.dorvanta.varcelle.Frames.CMD_OPEN;
import static com.dorvanta.varcelle.Frames.CMD_SHUT;
import static com.dorvanta.varcelle.FakeAccessory.hex;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;

/** Version 2's connections from the app to a port of the PC. */
class ConnectToPcTest extends LinkFixture {
    ConnectToPcTest() {
        super(new LinkOptions().setVersionWaitMillis(200));
    }

    @Test
    void connectSendsAnOpenWithThePortAndIdsFrom0x80000000() throws Exception {
        pc.negotiate(link, 65536, 1000);
        Connection a = link.connect(5432);
        Connection b = link.connect(65535);
        // OPEN id 0x80000000, payload the port 5432 (0x1538) as an unsigned 16-bit number.
        assertArrayEquals(hex("A0 5A 00 00 00 80 01 02 00 00 00 38 15"), pc.writes().get(1));
        assertArrayEquals(hex("A0 5A 01 00 00 80 01 02 00 00 00 FF FF"), pc.writes().get(2));
        assertEquals(0x80000000, a.getId());
        assertEquals(5432, a.getPort());
        assertEquals(2, link.connectionCount());
        // It works like any connection: DATA within the PC's window, credit, half-close.
        a.getOutputStream().write(new byte[1000]);
        pc.send(0x80000000, CMD_DATA, "pong".getBytes());
        assertEquals("pong", new String(readExactly(a.getInputStream(), 4)));
        a.shutdownOutput();
        pc.send(0x80000000, CMD_SHUT);
        assertEquals(-1, a.getInputStream().read());
        assertEquals(1, pc.count(0x80000000, CMD_SHUT));
        assertEquals(1000, pc.dataFor(0x80000000).length);
        assertEquals(1, link.connectionCount());
    }

    @Test
    void aRefusalIsAnIOExceptionOnReadAndWrite() throws Exception {
        pc.negotiate(link, 65536, 1000);
        Connection c = link.connect(9);
        pc.send(0x80000000, CMD_CLOSE); // port 9 was not allowed
        IOException read = assertThrows(IOException.class, () -> c.getInputStream().read());
        assertTrue(read.getMessage().contains("refused the connection to its port 9"), read.getMessage());
        IOException write = assertThrows(IOException.class, () -> c.getOutputStream().write(1));
        assertTrue(write.getMessage().contains("refused"), write.getMessage());
        assertEquals(0, link.connectionCount());
        assertEquals(0, pc.count(0x80000000, CMD_CLOSE)); // the PC ended it: nothing to answer
    }

    @Test
    void aRefusalThatComesWhileTheAppIsWritingIsNamedToTheWriter() throws Exception {
        // Ample credit keeps the writer going, so the refusal lands between its writes; it
        // must not see the connection ended before it can see why.
        pc.negotiate(link, 65536, Integer.MAX_VALUE);
        for (int i = 0; i < 40; i++) {
            Connection c = link.connect(9);
            final AtomicBoolean writing = new AtomicBoolean();
            final AtomicReference<String> failure = new AtomicReference<String>();
            Thread writer = new Thread(() -> {
                try {
                    for (;;) {
                        c.getOutputStream().write(1);
                        writing.set(true);
                    }
                } catch (IOException e) {
                    failure.set(String.valueOf(e.getMessage()));
                }
            });
            writer.start();
            assertTrue(FakeAccessory.waitUntil(writing::get));
            pc.send(c.getId(), CMD_CLOSE);
            writer.join(FakeAccessory.WAIT_MS);
            assertTrue(String.valueOf(failure.get()).contains("refused the connection to its port 9"),
                    "try " + i + ": " + failure.get());
        }
    }

    @Test
    void aCloseAfterThePcWasHeardFromIsAnOrdinaryEnd() throws Exception {
        pc.negotiate(link, 65536, 1000);
        Connection c = link.connect(5432);
        pc.send(0x80000000, CMD_CREDIT, FakeAccessory.u32(10));
        pc.send(0x80000000, CMD_CLOSE);
        assertEquals(-1, c.getInputStream().read());
    }

    @Test
    void connectNeedsVersion2() throws Exception {
        // Nothing from the PC within the wait: no version 2 to speak.
        IOException none = assertThrows(IOException.class, () -> link.connect(5432));
        assertTrue(none.getMessage().contains("has not offered version 2"), none.getMessage());
        pc.send(2, CMD_OPEN); // a version 1 PC
        link.accept(FakeAccessory.WAIT_MS, TimeUnit.MILLISECONDS);
        IOException v1 = assertThrows(IOException.class, () -> link.connect(5432));
        assertTrue(v1.getMessage().contains("speaks version 1"), v1.getMessage());
        assertThrows(IllegalArgumentException.class, () -> link.connect(0));
        assertThrows(IllegalArgumentException.class, () -> link.connect(65536));
        assertEquals(0, pc.count(0x80000000, CMD_OPEN));
    }

    @Test
    void connectWaitsForANegotiationUnderWay() throws Exception {
        AccessoryLink patient = relink(new LinkOptions().setVersionWaitMillis(FakeAccessory.WAIT_MS));
        final Connection[] got = new Connection[1];
        final IOException[] failure = new IOException[1];
        Thread t = new Thread(() -> {
            try {
                got[0] = patient.connect(5432);
            } catch (IOException e) {
                failure[0] = e;
            }
        });
        patient.start();
        pc.send(FakeAccessory.probe(2, 65536, 1000));
        pc.awaitFrames(1);
        t.start();
        // connect() waits while the PC's HELLO has not come.
        assertTrue(FakeAccessory.waitUntil(() -> t.getState() == Thread.State.TIMED_WAITING));
        assertEquals(1, pc.frames().size());
        pc.send(0, Frames.CMD_HELLO, FakeAccessory.helloPayload(2, 65536, 1000));
        t.join(FakeAccessory.WAIT_MS);
        assertEquals(null, failure[0]);
        assertEquals(0x80000000, got[0].getId());
        assertEquals(1, pc.count(0x80000000, CMD_OPEN));
    }
}
