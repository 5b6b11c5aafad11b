package com.dorvanta.varcelle.tools;

import com.dorvanta.varcelle.AccessoryLink;
import com.dorvanta.varcelle.Connection;
import com.dorvanta.varcelle.LinkOptions;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.concurrent.TimeUnit;

/**
 * The library alone, over an accessory in memory: how fast one connection's bytes go from the
 * PC's frames to the app's reads, and from the app's writes to whole frames. Prints four figures
 * in MB/s, "phone-in MB/s" and "phone-out MB/s" in protocol version 1 (16384-byte frames), then
 * "phone-in v2 MB/s" and "phone-out v2 MB/s" in version 2 (65536-byte frames, credit counted
 * with windows large enough that it never waits), for bench/phone_bench.py.
 *
 * <pre>java ... com.dorvanta.varcelle.tools.LinkBench [MB]</pre>
 */
public final class LinkBench {
    private LinkBench() {}

    static final int WINDOW = Integer.MAX_VALUE;

    /**
     * An accessory that delivers one OPEN (in version 2 after the probe and the PC's HELLO), then
     * DATA frames up to total bytes, in 16384-byte reads.
     */
    static final class PcFrames extends InputStream {
        private final byte[] stream;
        private final long frames;
        private long frameIndex = -1; // -1: the opening frames
        private int offset;
        private final byte[] open;
        private boolean closed; // guarded by this object's monitor

        PcFrames(long total, int version) {
            int payload = version == 2 ? 65536 : 16384;
            stream = new byte[11 + payload];
            header(stream, 0, 2, 2, payload);
            frames = total / payload;
            if (version == 2) {
                open = new byte[11 + 17 + 11 + 9 + 11];
                header(open, 0, 0, 2, 17);
                System.arraycopy("VARCELLE".getBytes(), 0, open, 11, 8);
                open[19] = 2;
                putInt(open, 20, 65536);
                putInt(open, 24, WINDOW);
                header(open, 28, 0, 4, 9);
                open[39] = 2;
                putInt(open, 40, 65536);
                putInt(open, 44, WINDOW);
                header(open, 48, 2, 1, 0);
            } else {
                open = new byte[11];
                header(open, 0, 2, 1, 0);
            }
        }

        private static void header(byte[] b, int at, int id, int command, int length) {
            b[at] = (byte) 0xA0;
            b[at + 1] = 0x5A;
            putInt(b, at + 2, id);
            b[at + 6] = (byte) command;
            putInt(b, at + 7, length);
        }

        private static void putInt(byte[] b, int at, int v) {
            b[at] = (byte) v;
            b[at + 1] = (byte) (v >>> 8);
            b[at + 2] = (byte) (v >>> 16);
            b[at + 3] = (byte) (v >>> 24);
        }

        @Override
        public int read() {
            throw new UnsupportedOperationException();
        }

        @Override
        public synchronized void close() {
            closed = true;
            notifyAll();
        }

        @Override
        public synchronized int read(byte[] b, int off, int len) throws IOException {
            while (frameIndex >= frames && !closed) {
                try {
                    wait(); // the PC has sent everything; the benchmark closes the link
                } catch (InterruptedException e) {
                    throw new IOException("interrupted");
                }
            }
            if (closed) return -1;
            byte[] current = frameIndex < 0 ? open : stream;
            int n = Math.min(Math.min(len, 16384), current.length - offset);
            System.arraycopy(current, offset, b, off, n);
            offset += n;
            if (offset == current.length) {
                offset = 0;
                frameIndex++;
            }
            return n;
        }
    }

    static final class NullOut extends OutputStream {
        volatile long bytes;

        @Override
        public void write(int b) {
            bytes++;
        }

        @Override
        public void write(byte[] b, int off, int len) {
            bytes += len;
        }
    }

    public static void main(String[] args) throws Exception {
        long total = (args.length > 0 ? Long.parseLong(args[0]) : 500) * 1000 * 1000;
        total -= total % 65536;
        // Twice each: the first round warms the JIT.
        double in = 0, out = 0, in2 = 0, out2 = 0;
        for (int round = 0; round < 2; round++) {
            in = phoneIn(total, 1);
            out = phoneOut(total, 1);
            in2 = phoneIn(total, 2);
            out2 = phoneOut(total, 2);
        }
        System.out.printf("phone-in MB/s %.1f%nphone-out MB/s %.1f%n", in, out);
        System.out.printf("phone-in v2 MB/s %.1f%nphone-out v2 MB/s %.1f%n", in2, out2);
    }

    static double phoneIn(long total, int version) throws IOException {
        NullOut pc = new NullOut();
        AccessoryLink link = new AccessoryLink(new PcFrames(total, version), pc,
                new LinkOptions().setReceiveWindow(WINDOW));
        Connection c = link.accept(60, TimeUnit.SECONDS);
        InputStream in = c.getInputStream();
        byte[] buffer = new byte[65536];
        long got = 0;
        long t0 = System.nanoTime();
        while (got < total) {
            int n = in.read(buffer);
            if (n < 0) break;
            got += n;
        }
        double seconds = (System.nanoTime() - t0) / 1e9;
        link.close();
        return got / seconds / 1e6;
    }

    static double phoneOut(long total, int version) throws IOException {
        NullOut pc = new NullOut();
        AccessoryLink link = new AccessoryLink(new PcFrames(0, version), pc, new LinkOptions());
        Connection c = link.accept(60, TimeUnit.SECONDS);
        OutputStream out = c.getOutputStream();
        byte[] block = new byte[65536];
        long t0 = System.nanoTime();
        for (long sent = 0; sent < total; sent += block.length) {
            out.write(block);
        }
        double seconds = (System.nanoTime() - t0) / 1e9;
        link.close();
        if (pc.bytes < total) throw new IOException("only " + pc.bytes + " bytes reached the PC");
        return pc.bytes / seconds / 1e6;
    }
}
