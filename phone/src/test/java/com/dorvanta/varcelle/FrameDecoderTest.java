package com.dorvanta.varcelle;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class FrameDecoderTest {
    private final List<String> got = new ArrayList<String>();
    private int damaged;
    private final FrameDecoder decoder = new FrameDecoder(new FrameDecoder.Sink() {
        @Override
        public void onFrame(int id, int command, byte[] buffer, int offset, int length) {
            got.add(id + "/" + command + "/" + new String(buffer, offset, length));
        }

        @Override
        public void onDamaged(String what) {
            damaged++;
        }

        @Override
        public void onOversized(int id, int command, long length) {
            got.add(id + "/" + command + "/oversized " + length);
        }
    });

    private static byte[] concat(byte[]... parts) {
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        for (byte[] p : parts) all.write(p, 0, p.length);
        return all.toByteArray();
    }

    private static byte[] frame(int id, int command, String payload) {
        return FakeAccessory.frame(id, command, payload.getBytes());
    }

    private void feed(byte[] b) {
        decoder.feed(b, 0, b.length);
    }

    private static final byte[] STREAM = concat(frame(258, 1, ""), frame(258, 2, "hello"), frame(258, 3, ""));
    private static final List<String> EXPECTED = Arrays.asList("258/1/", "258/2/hello", "258/3/");

    @ParameterizedTest(name = "reads of {0} bytes")
    @ValueSource(ints = {1, 2, 10, 11, 12, 15, 16, 22, 38})
    void framesCutAcrossReadsOfAnySizeAreDeliveredOnce(int piece) {
        for (int pos = 0; pos < STREAM.length; pos += piece) {
            decoder.feed(STREAM, pos, Math.min(piece, STREAM.length - pos));
        }
        assertEquals(EXPECTED, got);
        assertEquals(0, damaged);
        assertEquals(0, decoder.held());
    }

    @Test
    void everyCutOfTheStreamInTwoReadsGivesTheSameFrames() {
        for (int cut = 0; cut <= STREAM.length; cut++) {
            got.clear();
            decoder.feed(STREAM, 0, cut);
            decoder.feed(STREAM, cut, STREAM.length - cut);
            assertEquals(EXPECTED, got, "cut at " + cut);
        }
    }

    @Test
    void aPayloadOf16384IsAFrameAnd16385IsDamage() {
        byte[] max = FakeAccessory.frame(7, 2, new byte[16384]);
        // A full frame arrives as a 16384-byte read and an 11-byte one, as Android hands it over.
        decoder.feed(max, 0, 16384);
        decoder.feed(max, 16384, 11);
        assertEquals(1, got.size());
        byte[] tooLong = FakeAccessory.frame(7, 2, new byte[0]);
        Frames.putInt(tooLong, 7, 16385);
        feed(tooLong);
        assertEquals(1, damaged);
        assertEquals(0, decoder.held());
    }

    @Test
    void damageDropsTheRestOfTheReadAndTheNextReadStartsAFrame() {
        byte[] bad = frame(5, 2, "lost");
        bad[1] = 0x5B;
        // The good frame after the damage in the same read is dropped with it.
        feed(concat(bad, frame(6, 2, "dropped too")));
        feed(frame(8, 2, "kept"));
        assertEquals(Arrays.asList("8/2/kept"), got);
        assertEquals(1, damaged);
    }

    @Test
    void damageFoundInAHeaderCompletedByALaterReadDropsThatRead() {
        byte[] bad = frame(5, 2, "x");
        bad[0] = 0x00;
        feed(Arrays.copyOf(bad, 4));
        feed(concat(Arrays.copyOfRange(bad, 4, bad.length), frame(6, 2, "dropped")));
        feed(frame(9, 2, "kept"));
        assertEquals(Arrays.asList("9/2/kept"), got);
        assertEquals(1, damaged);
    }

    @Test
    void unsignedIdsAndLengthsDecodeAsTheyWereWritten() {
        byte[] f = frame(0xFFFFFFFE, 2, "z");
        feed(f);
        assertEquals(Arrays.asList(0xFFFFFFFE + "/2/z"), got);
        byte[] huge = frame(1, 2, "");
        Frames.putInt(huge, 7, 0x80000000); // negative as an int: must count as too long
        feed(huge);
        assertEquals(1, damaged);
    }

    @Test
    void theHeaderLayoutIsMagicIdCommandLength() {
        byte[] header = new byte[11];
        Frames.putHeader(header, 0, 258, Frames.CMD_DATA, 5);
        assertArrayEquals(new byte[] {(byte) 0xA0, 0x5A, 0x02, 0x01, 0, 0, 0x02, 0x05, 0, 0, 0}, header);
    }

    /** Version 2: a frame above the limit is reported and skipped by its length, wherever reads cut it. */
    @ParameterizedTest(name = "reads of {0} bytes")
    @ValueSource(ints = {1, 7, 11, 12, 4096, 16384, 65536, 70030})
    void aFrameAboveTheLimitIsSkippedByItsLengthInVersion2(int piece) {
        decoder.acceptUpTo(65536);
        byte[] big = FakeAccessory.frame(2, 77, new byte[70000]);
        byte[] max = FakeAccessory.frame(3, 2, new byte[65536]);
        byte[] stream = concat(big, frame(2, 2, "ok"), max, frame(4, 3, ""));
        for (int pos = 0; pos < stream.length; pos += piece) {
            decoder.feed(stream, pos, Math.min(piece, stream.length - pos));
        }
        assertEquals(4, got.size(), got.toString());
        assertEquals(Arrays.asList("2/77/oversized 70000", "2/2/ok"), got.subList(0, 2));
        assertEquals(65536 + 4, got.get(2).length()); // "3/2/" and the payload
        assertEquals("4/3/", got.get(3));
        assertEquals(0, damaged);
        assertEquals(0, decoder.held());
    }
}
