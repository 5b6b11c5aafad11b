package com.dorvanta.varcelle.tools;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import org.junit.jupiter.api.Test;

class RecordStreamsTest {
    @Test
    void eachWriteIsOneRecordAndEachReadStaysInsideOneRecordOfAtMost16384Bytes() throws Exception {
        ByteArrayOutputStream wire = new ByteArrayOutputStream();
        OutputStream out = RecordStreams.output(wire);
        out.write(new byte[20000]);
        out.write(new byte[] {1, 2, 3});
        out.write(new byte[0]);
        byte[] bytes = wire.toByteArray();
        assertEquals(4 + 20000 + 4 + 3 + 4, bytes.length);
        assertArrayEquals(new byte[] {0x20, 0x4E, 0, 0}, java.util.Arrays.copyOf(bytes, 4));

        InputStream in = RecordStreams.input(new ByteArrayInputStream(bytes));
        byte[] buffer = new byte[65536];
        assertEquals(16384, in.read(buffer));
        assertEquals(20000 - 16384, in.read(buffer));
        assertEquals(3, in.read(buffer));
        assertEquals(3, buffer[2]);
        assertEquals(-1, in.read(buffer)); // the empty record is skipped, then the stream ends
    }
}
