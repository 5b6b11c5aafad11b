package com.dorvanta.varcelle;

import static com.dorvanta.varcelle.Frames.CMD_CLOSE;
import static com.dorvanta.varcelle.Frames.CMD_DATA;
import static com.dorvanta.varcelle.Frames.CMD_HELLO;
import static com.dorvanta.varcelle.Frames.CMD_OPEN;
import static com.dorvanta.varcelle.Frames.CMD_SHUT;
import static com.dorvanta.varcelle.FakeAccessory.hex;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** How the link and the PC settle the protocol version, byte for byte. */
class NegotiationTest extends LinkFixture {
    @Test
    void theProbeIsAnsweredWithHelloAndThePcsHelloSettlesVersion2() throws Exception {
        link.start();
        // "VARCELLE", version 2, largest payload 65536, window 262144.
        pc.send(hex("A0 5A 00 00 00 00 02 11 00 00 00 56 41 52 43 45 4C 4C 45 02 00 00 01 00 00 00 04 00"));
        List<FakeAccessory.Frame> frames = pc.awaitFrames(1);
        assertEquals(1, pc.writes().size());
        // HELLO: version 2, the 65536 bytes this app takes, the 1 MiB it grants per connection.
        assertArrayEquals(hex("A0 5A 00 00 00 00 04 09 00 00 00 02 00 00 01 00 00 00 10 00"), pc.writes().get(0));
        assertEquals(1, frames.size());
        assertEquals(1, link.protocolVersion()); // not before the PC's HELLO
        pc.send(0, CMD_HELLO, FakeAccessory.helloPayload(2, 65536, 262144));
        assertEquals(2, link.awaitProtocolVersion(FakeAccessory.WAIT_MS, TimeUnit.MILLISECONDS));
        Connection c = open(2);
        c.shutdownOutput(); // version 2's half-close is there
        assertEquals(CMD_SHUT, pc.awaitFrames(2).get(1).command);
    }

    /** After the app's HELLO, the PC's next frame decides; a CLOSE for a forgotten id does not. */
    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "an OPEN falls back to version 1,           1, 1",
        "a DATA for an unknown id falls back,       2, 1",
        "a CLOSE decides nothing: HELLO after it,   3, 2",
        "an unknown command falls back,             9, 1",
    })
    void theFirstPcFrameAfterTheHelloDecides(String name, int firstCommand, int version) throws Exception {
        link.start();
        pc.send(FakeAccessory.probe(2, 65536, 4096));
        pc.awaitFrames(1);
        pc.send(7, firstCommand);
        if (firstCommand == CMD_CLOSE) pc.send(0, CMD_HELLO, FakeAccessory.helloPayload(2, 65536, 4096));
        pc.send(20, CMD_OPEN);
        Connection c = link.accept(FakeAccessory.WAIT_MS, TimeUnit.MILLISECONDS);
        assertNotNull(c);
        assertEquals(version, link.protocolVersion());
        assertEquals(version, link.awaitProtocolVersion(0, TimeUnit.MILLISECONDS));
        if (version == 1) {
            assertThrows(IOException.class, c::shutdownOutput);
            assertTrue(log.any("speaking version 1"), log.lines().toString());
        }
    }

    @Test
    void afterAFallbackTheLinkSpeaksVersion1ByteForByte() throws Exception {
        link.start();
        pc.send(FakeAccessory.probe(2, 65536, 100));
        pc.awaitFrames(1);
        Connection c = open(2); // the PC gave up waiting for the HELLO: version 1
        byte[] big = new byte[40000];
        c.getOutputStream().write(big); // no credit of 100 holds it back: version 1 has none
        pc.send(2, CMD_DATA, "x".getBytes());
        assertEquals('x', c.getInputStream().read());
        c.close();
        List<FakeAccessory.Frame> frames = pc.awaitFrames(5);
        assertEquals(5, frames.size(), frames.toString());
        int[] commands = {CMD_HELLO, CMD_DATA, CMD_DATA, CMD_DATA, CMD_CLOSE};
        int[] lengths = {9, 16384, 16384, 40000 - 2 * 16384, 0};
        for (int i = 0; i < 5; i++) {
            assertEquals(commands[i], frames.get(i).command, frames.toString());
            assertEquals(lengths[i], frames.get(i).payload.length, frames.toString());
        }
        assertEquals(0, pc.creditFor(2)); // reading grants nothing in version 1
    }

    @Test
    void aPcThatNeverProbesGetsNoHello() throws Exception {
        Connection c = open(2);
        c.getOutputStream().write("v1".getBytes());
        assertEquals(1, link.awaitProtocolVersion(FakeAccessory.WAIT_MS, TimeUnit.MILLISECONDS));
        List<FakeAccessory.Frame> frames = pc.awaitFrames(1);
        assertEquals(1, frames.size());
        assertEquals(CMD_DATA, frames.get(0).command);
        assertThrows(IOException.class, () -> link.connect(5432));
    }

    @Test
    void anAppLimitedToVersion1AnswersTheProbeAsAVersion1AppDoes() throws Exception {
        relink(new LinkOptions().setMaxVersion(1));
        link.start();
        pc.send(FakeAccessory.probe(2, 65536, 4096));
        pc.awaitFrames(1);
        // DATA for an id it does not hold: one CLOSE, which tells the PC "version 1".
        assertArrayEquals(hex("A0 5A 00 00 00 00 03 00 00 00 00"), pc.writes().get(0));
        open(2);
        assertEquals(1, link.protocolVersion());
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "a probe of version 1,          1, 17",
        "a probe cut short,             2, 16",
    })
    void aProbeThatIsNotVersion2sIsDataForAnUnknownId(String name, int version, int length) throws Exception {
        link.start();
        byte[] probe = FakeAccessory.probe(version, 65536, 4096);
        byte[] payload = java.util.Arrays.copyOfRange(probe, 11, 11 + length);
        pc.send(0, CMD_DATA, payload);
        pc.awaitFrames(1);
        assertArrayEquals(hex("A0 5A 00 00 00 00 03 00 00 00 00"), pc.writes().get(0));
    }

    @Test
    void aNewProbeForgetsEveryConnectionAndNegotiatesAgain() throws Exception {
        pc.negotiate(link, 65536, 4096);
        Connection old = open(2);
        pc.send(2, CMD_DATA, "old".getBytes());
        pc.negotiate(link, 65536, 4096); // a new run of the PC program
        assertEquals("old", new String(readExactly(old.getInputStream(), 3)));
        assertEquals(-1, old.getInputStream().read()); // it has ended
        assertTrue(old.isClosed());
        IOException e = assertThrows(IOException.class, () -> old.getOutputStream().write(1));
        assertTrue(e.getMessage().contains("a new run of the PC program began"), e.getMessage());
        Connection fresh = open(2);
        assertFalse(fresh.isClosed());
        assertEquals(1, link.connectionCount());
        assertEquals(2, pc.count(0, CMD_HELLO));
        assertEquals(0, pc.count(2, CMD_CLOSE));
    }

    /** The HELLO announces what the options say: the largest payload taken and the window granted. */
    @ParameterizedTest(name = "largest payload {0}, window {1}")
    @CsvSource({
        "16384, 100,        02 00 40 00 00 64 00 00 00",
        "65536, 2147483647, 02 00 00 01 00 FF FF FF 7F",
    })
    void theHelloSaysWhatTheOptionsSay(int maxPayload, int window, String payload) throws Exception {
        relink(new LinkOptions().setMaxPayload(maxPayload).setReceiveWindow(window));
        link.start();
        pc.send(FakeAccessory.probe(2, 65536, 4096));
        assertArrayEquals(hex(payload), pc.awaitFrames(1).get(0).payload);
    }

    @Test
    void optionsOutsideTheirRangeAreRefused() {
        LinkOptions o = new LinkOptions();
        assertThrows(IllegalArgumentException.class, () -> o.setMaxPayload(16383));
        assertThrows(IllegalArgumentException.class, () -> o.setMaxPayload(65537));
        assertThrows(IllegalArgumentException.class, () -> o.setReceiveWindow(0));
        assertThrows(IllegalArgumentException.class, () -> o.setMaxVersion(0));
        assertThrows(IllegalArgumentException.class, () -> o.setMaxVersion(3));
        assertThrows(IllegalArgumentException.class, () -> o.setVersionWaitMillis(-1));
    }
}
