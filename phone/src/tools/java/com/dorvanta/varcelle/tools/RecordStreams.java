package com.dorvanta.varcelle.tools;

import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;

/**
 * The accessory's two streams as the simulated phone of varcelle-demo carries them over a socket:
 * every USB transfer is one record, a 32-bit little-endian length and that many bytes. A read
 * returns bytes of one PC transfer only, and at most 16384 of them, as Android's accessory driver
 * does on many devices; every write is one transfer to the PC.
 */
public final class RecordStreams {
    static final int ANDROID_READ_PIECE = 16384;
    static final int MAX_RECORD = 1 << 20;

    private RecordStreams() {}

    public static InputStream input(InputStream socketIn) {
        return new RecordInput(socketIn);
    }

    public static OutputStream output(OutputStream socketOut) {
        return new RecordOutput(socketOut);
    }

    static final class RecordInput extends InputStream {
        private final DataInputStream in;
        private int left; // bytes of the current record not yet read

        RecordInput(InputStream in) {
            this.in = new DataInputStream(in);
        }

        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            int n = read(one, 0, 1);
            return n < 0 ? -1 : one[0] & 0xFF;
        }

        @Override
        public synchronized int read(byte[] b, int off, int len) throws IOException {
            if (len == 0) return 0;
            while (left == 0) {
                byte[] header = new byte[4];
                try {
                    in.readFully(header);
                } catch (EOFException e) {
                    return -1; // the cable was pulled
                }
                left = (header[0] & 0xFF) | (header[1] & 0xFF) << 8 | (header[2] & 0xFF) << 16
                        | (header[3] & 0xFF) << 24;
                if (left < 0 || left > MAX_RECORD) throw new IOException("bad record length " + left);
            }
            int n = in.read(b, off, Math.min(Math.min(len, left), ANDROID_READ_PIECE));
            if (n < 0) return -1;
            left -= n;
            return n;
        }

        @Override
        public void close() throws IOException {
            in.close();
        }
    }

    static final class RecordOutput extends OutputStream {
        private final OutputStream out;

        RecordOutput(OutputStream out) {
            this.out = out;
        }

        @Override
        public void write(int b) throws IOException {
            write(new byte[] {(byte) b}, 0, 1);
        }

        /** One transfer: header and bytes leave in one write of the socket. */
        @Override
        public synchronized void write(byte[] b, int off, int len) throws IOException {
            byte[] record = new byte[4 + len];
            record[0] = (byte) len;
            record[1] = (byte) (len >>> 8);
            record[2] = (byte) (len >>> 16);
            record[3] = (byte) (len >>> 24);
            System.arraycopy(b, off, record, 4, len);
            out.write(record);
            out.flush();
        }

        @Override
        public void close() throws IOException {
            out.close();
        }
    }
}
