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
 * PC's frames to the app's reads, and from the app's writes to whole frames. Prints two figures
 * in MB/s, "phone-in MB/s" and "phone-out MB/s", for bench/phone_bench.py.
 *
 * <pre>java ... com.dorvanta.varcelle.tools.LinkBench [MB]</pre>
 */
public final class LinkBench {
    private LinkBench() {}

    /** An accessory that delivers one OPEN, then DATA frames up to total bytes, in 16384-byte reads. */
    static final class PcFrames extends InputStream {
        private final byte[] stream;
        private final long frames;
        private long frameIndex = -1; // -1: the OPEN
        private int offset;
        private final byte[] open = new byte[11];
        private boolean closed; // guarded by this object's monitor

        PcFrames(long total) {
            stream = new byte[11 + 16384];
            header(stream, 2, 16384);
            header(open, 1, 0);
            frames = total / 16384;
        }

        private static void header(byte[] b, int command, int length) {
            b[0] = (byte) 0xA0;
            b[1] = 0x5A;
            b[2] = 2;
            b[6] = (byte) command;
            b[7] = (byte) length;
            b[8] = (byte) (length >>> 8);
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
        total -= total % 16384;
        // Twice each: the first round warms the JIT.
        double in = 0, out = 0;
        for (int round = 0; round < 2; round++) {
            in = phoneIn(total);
            out = phoneOut(total);
        }
        System.out.printf("phone-in MB/s %.1f%nphone-out MB/s %.1f%n", in, out);
    }

    static double phoneIn(long total) throws IOException {
        NullOut pc = new NullOut();
        AccessoryLink link = new AccessoryLink(new PcFrames(total), pc, new LinkOptions());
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

    static double phoneOut(long total) throws IOException {
        NullOut pc = new NullOut();
        AccessoryLink link = new AccessoryLink(new PcFrames(0), pc, new LinkOptions());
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
