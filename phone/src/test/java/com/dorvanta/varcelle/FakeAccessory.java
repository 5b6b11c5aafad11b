package com.dorvanta.varcelle;

import static com.dorvanta.varcelle.Frames.CMD_OPEN;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * The PC end of an accessory for tests: transfers the test sends are read by the link at most one
 * at a time (as Android's accessory reads return one transfer's bytes), and every write of the
 * link is kept apart so tests can check that each one holds whole frames.
 */
final class FakeAccessory {
    static final long WAIT_MS = 10000;
    private static final byte[] UNPLUGGED = new byte[0];

    // The largest payload a frame of the link may have: version 2 lets the PC raise it.
    volatile int maxPayload = 16384;
    private final LinkedBlockingQueue<byte[]> toPhone = new LinkedBlockingQueue<byte[]>();
    private final List<byte[]> writes = new ArrayList<byte[]>(); // guarded by itself

    final InputStream in = new InputStream() {
        private byte[] current;
        private int offset;

        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            return read(one, 0, 1) < 0 ? -1 : one[0] & 0xFF;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            if (current == null || offset == current.length) {
                try {
                    current = toPhone.take();
                } catch (InterruptedException e) {
                    throw new IOException("interrupted");
                }
                offset = 0;
                if (current == UNPLUGGED) {
                    toPhone.add(UNPLUGGED);
                    return -1;
                }
            }
            int n = Math.min(len, current.length - offset);
            System.arraycopy(current, offset, b, off, n);
            offset += n;
            return n;
        }
    };

    final OutputStream out = new OutputStream() {
        @Override
        public void write(int b) {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] b, int off, int len) {
            byte[] copy = new byte[len];
            System.arraycopy(b, off, copy, 0, len);
            synchronized (writes) {
                writes.add(copy);
                writes.notifyAll();
            }
        }
    };

    /** One transfer from the PC. */
    void send(byte[] transfer) {
        toPhone.add(transfer);
    }

    void send(int id, int command, byte[] payload) {
        send(frame(id, command, payload));
    }

    /** Opens connection {@code id} as the PC does: what {@code link} accepted for it. */
    Connection open(AccessoryLink link, int id) throws IOException {
        send(id, CMD_OPEN);
        Connection c = link.accept(WAIT_MS, TimeUnit.MILLISECONDS);
        assertNotNull(c, "no connection accepted");
        assertEquals(id, c.getId());
        return c;
    }

    void send(int id, int command) {
        send(id, command, new byte[0]);
    }

    /** The PC's probe of version 2: "VARCELLE", version, largest payload it takes, its window. */
    static byte[] probe(int version, int maxPayload, int window) {
        byte[] p = new byte[17];
        System.arraycopy("VARCELLE".getBytes(), 0, p, 0, 8);
        p[8] = (byte) version;
        Frames.putInt(p, 9, maxPayload);
        Frames.putInt(p, 13, window);
        return frame(0, Frames.CMD_DATA, p);
    }

    /** A HELLO payload: version, largest payload, window. */
    static byte[] helloPayload(int version, int maxPayload, int window) {
        byte[] p = new byte[9];
        p[0] = (byte) version;
        Frames.putInt(p, 1, maxPayload);
        Frames.putInt(p, 5, window);
        return p;
    }

    /** Bytes written as hex pairs apart by spaces: "A0 5A 00". */
    static byte[] hex(String text) {
        String[] parts = text.trim().split(" +");
        byte[] b = new byte[parts.length];
        for (int i = 0; i < parts.length; i++) b[i] = (byte) Integer.parseInt(parts[i], 16);
        return b;
    }

    static byte[] u32(long value) {
        byte[] p = new byte[4];
        Frames.putInt(p, 0, (int) value);
        return p;
    }

    /**
     * Settles version 2 as the PC does: the probe, the app's HELLO awaited, the PC's HELLO. The
     * PC takes payloads up to maxPayload and grants window bytes per connection.
     */
    void negotiate(AccessoryLink link, int maxPayload, int window) throws InterruptedException {
        link.start();
        int before = frames().size();
        send(probe(2, maxPayload, window));
        List<Frame> got = awaitFrames(before + 1);
        Frame hello = got.get(got.size() - 1);
        if (hello.command != Frames.CMD_HELLO || hello.id != 0) throw new AssertionError("no HELLO: " + got);
        this.maxPayload = maxPayload;
        send(0, Frames.CMD_HELLO, helloPayload(2, maxPayload, window));
    }

    /** The frames for id, in order. */
    List<Frame> framesFor(int id) {
        List<Frame> mine = new ArrayList<Frame>();
        for (Frame f : frames()) {
            if (f.id == id) mine.add(f);
        }
        return mine;
    }

    /** The sum of the CREDIT frames for id. */
    long creditFor(int id) {
        long sum = 0;
        for (Frame f : framesFor(id)) {
            if (f.command == Frames.CMD_CREDIT) sum += Frames.getUnsigned(f.payload, 0);
        }
        return sum;
    }

    /** The cable is pulled: reads end. */
    void unplug() {
        toPhone.add(UNPLUGGED);
    }

    static byte[] frame(int id, int command, byte[] payload) {
        return Frames.frame(id, command, payload, 0, payload.length);
    }

    List<byte[]> writes() {
        synchronized (writes) {
            return new ArrayList<byte[]>(writes);
        }
    }

    /** Every frame the link wrote, decoded write by write; fails if a write is not whole frames. */
    List<Frame> frames() {
        List<Frame> frames = new ArrayList<Frame>();
        for (byte[] w : writes()) {
            frames.addAll(Frame.decodeWhole(w, maxPayload));
        }
        return frames;
    }

    /** Waits until the link has written at least n frames; the frames written by then. */
    List<Frame> awaitFrames(int n) throws InterruptedException {
        long deadline = System.currentTimeMillis() + WAIT_MS;
        synchronized (writes) {
            while (frames().size() < n && System.currentTimeMillis() < deadline) {
                writes.wait(50);
            }
        }
        return frames();
    }

    /** The payload bytes of every DATA frame for id, in order. */
    byte[] dataFor(int id) {
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        for (Frame f : frames()) {
            if (f.id == id && f.command == Frames.CMD_DATA) all.write(f.payload, 0, f.payload.length);
        }
        return all.toByteArray();
    }

    byte[] awaitDataFor(int id, int length) throws InterruptedException {
        long deadline = System.currentTimeMillis() + WAIT_MS;
        synchronized (writes) {
            while (dataFor(id).length < length && System.currentTimeMillis() < deadline) {
                writes.wait(50);
            }
        }
        return dataFor(id);
    }

    int count(int id, int command) {
        int n = 0;
        for (Frame f : frames()) {
            if (f.id == id && f.command == command) n++;
        }
        return n;
    }

    /** A frame as the test reads it, decoded apart from the library's decoder. */
    static final class Frame {
        final int id;
        final int command;
        final byte[] payload;

        Frame(int id, int command, byte[] payload) {
            this.id = id;
            this.command = command;
            this.payload = payload;
        }

        static List<Frame> decodeWhole(byte[] w, int maxPayload) {
            List<Frame> frames = new ArrayList<Frame>();
            int pos = 0;
            while (pos < w.length) {
                if (w.length - pos < 11) throw new AssertionError("a write ends inside a header");
                if ((w[pos] & 0xFF) != 0xA0 || (w[pos + 1] & 0xFF) != 0x5A) throw new AssertionError("bad magic in a write");
                int id = (w[pos + 2] & 0xFF) | (w[pos + 3] & 0xFF) << 8 | (w[pos + 4] & 0xFF) << 16 | (w[pos + 5] & 0xFF) << 24;
                int command = w[pos + 6] & 0xFF;
                int length = (w[pos + 7] & 0xFF) | (w[pos + 8] & 0xFF) << 8 | (w[pos + 9] & 0xFF) << 16 | (w[pos + 10] & 0xFF) << 24;
                if (length < 0 || length > maxPayload) throw new AssertionError("payload length " + length);
                if (w.length - pos - 11 < length) throw new AssertionError("a write ends inside a payload");
                byte[] payload = new byte[length];
                System.arraycopy(w, pos + 11, payload, 0, length);
                frames.add(new Frame(id, command, payload));
                pos += 11 + length;
            }
            return frames;
        }

        @Override
        public String toString() {
            return "frame(id=" + id + ", cmd=" + command + ", len=" + payload.length + ")";
        }
    }

    /** Collects log lines for tests that check what the link reported. */
    static final class Lines implements LinkLog {
        private final List<String> lines = new ArrayList<String>();

        @Override
        public synchronized void log(String line) {
            lines.add(line);
        }

        synchronized List<String> lines() {
            return new ArrayList<String>(lines);
        }

        synchronized boolean any(String part) {
            for (String l : lines) {
                if (l.contains(part)) return true;
            }
            return false;
        }
    }

    static boolean waitUntil(java.util.function.BooleanSupplier condition) throws InterruptedException {
        long deadline = System.currentTimeMillis() + WAIT_MS;
        while (!condition.getAsBoolean()) {
            if (System.currentTimeMillis() > deadline) return false;
            TimeUnit.MILLISECONDS.sleep(5);
        }
        return true;
    }
}
