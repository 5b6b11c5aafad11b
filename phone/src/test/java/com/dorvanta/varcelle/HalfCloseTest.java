package com.dorvanta.varcelle;

import static com.dorvanta.varcelle.Frames.CMD_CLOSE;
import static com.dorvanta.varcelle.Frames.CMD_DATA;
import static com.dorvanta.varcelle.Frames.CMD_OPEN;
import static com.dorvanta.varcelle.Frames.CMD_SHUT;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Version 2's half-close: each side ends its sending alone; both done is the end. */
class HalfCloseTest extends LinkFixture {
    @BeforeEach
    void negotiate() throws InterruptedException {
        pc.negotiate(link, 65536, 1 << 20);
    }

    private static String readAll(Connection c) throws IOException {
        return new String(readToEnd(c.getInputStream()));
    }

    @Test
    void theAppEndsItsSendingFirstAndStillReadsTheAnswer() throws Exception {
        Connection c = open(2);
        c.getOutputStream().write("request".getBytes());
        c.shutdownOutput();
        c.shutdownOutput(); // a second time is nothing
        List<FakeAccessory.Frame> frames = pc.awaitFrames(3);
        assertEquals(CMD_DATA, frames.get(1).command);
        assertEquals(CMD_SHUT, frames.get(2).command); // after the bytes written before it
        assertEquals(3, pc.frames().size());
        IOException e = assertThrows(IOException.class, () -> c.getOutputStream().write(1));
        assertTrue(e.getMessage().contains("shut down"), e.getMessage());
        assertFalse(c.isClosed());
        pc.send(2, CMD_DATA, "answer".getBytes());
        pc.send(2, CMD_SHUT);
        assertEquals("answer", readAll(c));
        // Both sides are done: the connection is over, without a CLOSE from either.
        assertTrue(c.isClosed());
        assertEquals(0, link.connectionCount());
        c.close();
        assertEquals(0, pc.count(2, CMD_CLOSE));
        assertEquals(1, pc.count(2, CMD_SHUT));
    }

    @Test
    void thePcEndsItsSendingFirstAndTheAppStillAnswers() throws Exception {
        Connection c = open(2);
        pc.send(2, CMD_DATA, "question".getBytes());
        pc.send(2, CMD_SHUT);
        assertEquals("question", readAll(c));
        assertTrue(c.isInputShutdown());
        assertFalse(c.isClosed());
        c.getOutputStream().write("answer".getBytes());
        // close() once the PC is done sending ends the app's side in order too: no abort.
        c.close();
        List<FakeAccessory.Frame> frames = pc.awaitFrames(3);
        assertEquals(CMD_DATA, frames.get(1).command);
        assertEquals(CMD_SHUT, frames.get(2).command);
        assertEquals(0, pc.count(2, CMD_CLOSE));
        assertEquals(0, link.connectionCount());
    }

    @Test
    void closeBeforeThePcIsDoneAbortsWithClose() throws Exception {
        Connection c = open(2);
        c.shutdownOutput();
        c.close(); // the PC may still be sending: this is an abort
        assertEquals(CMD_SHUT, pc.awaitFrames(3).get(1).command);
        assertEquals(CMD_CLOSE, pc.frames().get(2).command);
        assertTrue(c.isClosed());
        assertEquals(0, link.connectionCount());
    }

    @Test
    void aCloseFromThePcEndsAHalfClosedConnection() throws Exception {
        Connection c = open(2);
        c.shutdownOutput();
        pc.send(2, CMD_DATA, "part".getBytes());
        pc.send(2, CMD_CLOSE);
        assertEquals("part", readAll(c));
        assertTrue(c.isClosed());
        assertFalse(c.isInputShutdown()); // ended by a CLOSE, not in order
        assertEquals(0, link.connectionCount());
        assertThrows(IOException.class, c::shutdownOutput);
    }

    @Test
    void aWriterWaitingForCreditFailsWhenTheConnectionEnds() throws Exception {
        relink(new LinkOptions());
        pc.negotiate(link, 65536, 10);
        pc.send(2, CMD_OPEN);
        final Connection c = link.accept(FakeAccessory.WAIT_MS, TimeUnit.MILLISECONDS);
        AtomicReference<Throwable> failure = new AtomicReference<Throwable>();
        Thread writer = writeAsync(c, new byte[50], failure);
        assertTrue(FakeAccessory.waitUntil(() -> writer.getState() == Thread.State.WAITING));
        pc.send(2, CMD_CLOSE);
        writer.join(FakeAccessory.WAIT_MS);
        assertFalse(writer.isAlive());
        assertTrue(failure.get() instanceof IOException, String.valueOf(failure.get()));
        assertTrue(failure.get().getMessage().contains("closed by the PC"), failure.get().getMessage());
        assertArrayEquals(new byte[10], pc.dataFor(2)); // the credit, and not a byte more
    }
}
