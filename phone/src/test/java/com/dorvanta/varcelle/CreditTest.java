package com.dorvanta.varcelle;

import static com.dorvanta.varcelle.Frames.CMD_CLOSE;
import static com.dorvanta.varcelle.Frames.CMD_CREDIT;
import static com.dorvanta.varcelle.Frames.CMD_DATA;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Version 2's credit, both ways, at its limits. */
class CreditTest extends LinkFixture {
    private static final int APP_WINDOW = 100;

    CreditTest() {
        super(new LinkOptions().setReceiveWindow(APP_WINDOW));
    }

    @Test
    void aWriteSendsExactlyTheCreditAndWaitsForMore() throws Exception {
        pc.negotiate(link, 65536, 100);
        Connection c = open(2);
        byte[] first = random(100);
        c.getOutputStream().write(first); // exactly the window: no wait
        assertArrayEquals(first, pc.awaitDataFor(2, 100));
        AtomicReference<Throwable> failure = new AtomicReference<Throwable>();
        Thread writer = writeAsync(c, new byte[] {42}, failure);
        // The writer waits for credit: no DATA goes out until the PC grants some.
        assertTrue(FakeAccessory.waitUntil(() -> writer.getState() == Thread.State.WAITING));
        assertEquals(100, pc.dataFor(2).length);
        pc.send(2, CMD_CREDIT, FakeAccessory.u32(1));
        writer.join(FakeAccessory.WAIT_MS);
        assertFalse(writer.isAlive());
        assertEquals(null, failure.get());
        assertEquals(101, pc.awaitDataFor(2, 101).length);
        assertEquals(42, pc.dataFor(2)[100]);
    }

    @Test
    void creditGrantedInPiecesLetsAWriteOutPieceByPiece() throws Exception {
        pc.negotiate(link, 65536, 0); // the PC grants nothing up front
        Connection c = open(2);
        byte[] data = random(250);
        AtomicReference<Throwable> failure = new AtomicReference<Throwable>();
        Thread writer = writeAsync(c, data, failure);
        int[] grants = {1, 99, 50, 100};
        int sent = 0;
        for (int g : grants) {
            assertTrue(FakeAccessory.waitUntil(() -> writer.getState() == Thread.State.WAITING));
            pc.send(2, CMD_CREDIT, FakeAccessory.u32(g));
            sent += g;
            final int expected = Math.min(sent, data.length);
            // Exactly what was granted goes out, never more.
            assertTrue(FakeAccessory.waitUntil(() -> pc.dataFor(2).length >= expected));
            assertEquals(expected, pc.dataFor(2).length);
            if (expected == data.length) break;
        }
        writer.join(FakeAccessory.WAIT_MS);
        assertEquals(null, failure.get());
        assertArrayEquals(data, pc.dataFor(2));
        for (FakeAccessory.Frame f : pc.framesFor(2)) {
            assertTrue(f.payload.length <= 100, f.toString());
        }
    }

    @Test
    void readingGrantsCreditAQuarterOfTheWindowAtATime() throws Exception {
        pc.negotiate(link, 65536, 4096);
        Connection c = open(2);
        pc.send(2, CMD_DATA, random(APP_WINDOW)); // exactly the window the app granted
        readExactly(c.getInputStream(), 24);
        assertTrue(FakeAccessory.waitUntil(() -> c.input.available() == 76));
        assertEquals(0, pc.count(2, CMD_CREDIT)); // below a quarter: nothing yet
        readExactly(c.getInputStream(), 1);
        assertTrue(FakeAccessory.waitUntil(() -> pc.count(2, CMD_CREDIT) == 1));
        assertEquals(25, pc.creditFor(2));
        readExactly(c.getInputStream(), 75);
        assertTrue(FakeAccessory.waitUntil(() -> pc.creditFor(2) == 100));
        // Everything granted back: the PC may send a whole window again.
        pc.send(2, CMD_DATA, random(APP_WINDOW));
        readExactly(c.getInputStream(), APP_WINDOW);
        assertFalse(c.isClosed());
        assertFalse(log.any("closing"), log.lines().toString());
    }

    /** The PC breaks the rules on one connection: a clear line, that one closed, its neighbour intact. */
    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "DATA one byte beyond the window,       data, 101",
        "DATA above the largest payload,        data, 65537",
        "CREDIT beyond 2^31-1,                  credit, 2147483548",
        "CREDIT of the wrong size,              shortcredit, 0",
        "DATA after the PC's own SHUT,          aftershut, 1",
    })
    void aPcBeyondTheRulesLosesThatConnectionAlone(String name, String kind, long amount) throws Exception {
        pc.negotiate(link, 65536, 100);
        Connection bad = open(2);
        Connection neighbour = open(3);
        if (kind.equals("data")) {
            pc.send(2, CMD_DATA, new byte[(int) amount]);
        } else if (kind.equals("credit")) {
            pc.send(2, CMD_CREDIT, FakeAccessory.u32(amount)); // 100 held + this = 2^31
        } else if (kind.equals("shortcredit")) {
            pc.send(2, CMD_CREDIT, new byte[] {1, 0});
        } else {
            pc.send(2, Frames.CMD_SHUT);
            pc.send(2, CMD_DATA, new byte[(int) amount]);
        }
        pc.send(3, CMD_DATA, "fine".getBytes());
        assertEquals("fine", new String(readExactly(neighbour.getInputStream(), 4)));
        assertTrue(FakeAccessory.waitUntil(() -> pc.count(2, CMD_CLOSE) == 1));
        assertTrue(log.any("connection 2: the PC "), log.lines().toString());
        assertEquals(1, log.lines().size(), log.lines().toString());
        assertThrows(IOException.class, () -> bad.getInputStream().read());
        assertFalse(neighbour.isClosed());
        neighbour.getOutputStream().write("on".getBytes());
        assertArrayEquals("on".getBytes(), pc.awaitDataFor(3, 2));
        // Later frames for the closed connection draw nothing more.
        pc.send(2, CMD_DATA, new byte[10]);
        pc.send(3, CMD_DATA, "!".getBytes());
        assertEquals('!', neighbour.getInputStream().read());
        assertEquals(1, pc.count(2, CMD_CLOSE));
    }

    /** Frames as large as the PC takes, but never above the 65536 this library sends. */
    @ParameterizedTest(name = "the PC takes up to {0} bytes a frame: frames of {1}")
    @CsvSource({"65536, 65536", "16384, 16384", "20000, 20000", "1048576, 65536"})
    void writesUseTheLargestPayloadThePcTakes(int pcMax, int frameSize) throws Exception {
        pc.negotiate(link, pcMax, 1 << 20);
        Connection c = open(2);
        byte[] data = random(3 * 65536 + 7);
        c.getOutputStream().write(data);
        assertArrayEquals(data, pc.awaitDataFor(2, data.length));
        int frames = pc.count(2, CMD_DATA);
        assertEquals((data.length + frameSize - 1) / frameSize, frames);
        for (FakeAccessory.Frame f : pc.framesFor(2)) {
            assertTrue(f.payload.length <= frameSize, f.toString());
        }
    }

    @Test
    void unknownCommandsAreSkippedByTheirLengthWhateverItIs() throws Exception {
        pc.negotiate(link, 65536, 4096);
        Connection c = open(2);
        // A later version's command, bigger than any payload this app takes, cut across reads.
        byte[] unknown = FakeAccessory.frame(2, 77, random(200000));
        byte[] data = FakeAccessory.frame(2, CMD_DATA, "after".getBytes());
        byte[] stream = new byte[unknown.length + data.length];
        System.arraycopy(unknown, 0, stream, 0, unknown.length);
        System.arraycopy(data, 0, stream, unknown.length, data.length);
        for (int pos = 0; pos < stream.length; pos += 30000) {
            pc.send(java.util.Arrays.copyOfRange(stream, pos, Math.min(stream.length, pos + 30000)));
        }
        assertEquals("after", new String(readExactly(c.getInputStream(), 5)));
        assertEquals(1, pc.frames().size()); // the HELLO: nothing answered
        assertFalse(log.any("damaged"), log.lines().toString());
    }
}
