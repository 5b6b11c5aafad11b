package com.dorvanta.varcelle;

import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.util.ArrayDeque;

/**
 * The bytes the PC sent on one connection, waiting for the app. The link's reader adds to it and
 * must not wait long. In version 1 the buffer is unbounded except for the limit it checks in
 * {@link #offer}; in version 2 the PC sends only within the credit this side granted, so the
 * buffer never holds more than the window, and reading grants credit again.
 */
final class ConnectionInput extends InputStream {
    private static final int OPEN = 0;
    private static final int END_OF_STREAM = 1;
    private static final int FAILED = 2;

    private final Connection connection;
    private final boolean credited;
    private final int grantStep;
    // Everything below is guarded by this object's monitor.
    private long pcCredit; // bytes the PC may still send: window = pcCredit + buffered + taken
    private long taken; // bytes read since the last grant
    private final ArrayDeque<byte[]> chunks = new ArrayDeque<byte[]>();
    private int headOffset; // bytes of chunks.peekFirst() already read
    private long buffered;
    private int state = OPEN;
    private String failure;

    ConnectionInput(Connection connection, boolean credited, int window) {
        this.connection = connection;
        this.credited = credited;
        // A quarter of the window: few CREDIT frames, and three quarters still in flight when
        // one goes out, so the PC never waits for it at full speed.
        this.grantStep = Math.max(1, window / 4);
        this.pcCredit = window;
    }

    /**
     * Version 2: adds bytes from the PC, which must be within the credit it holds. Null when
     * taken (or dropped, for an input that failed), else what is wrong: nothing is added then.
     */
    synchronized String offerCredited(byte[] data, int offset, int length) {
        if (state == FAILED) return null;
        if (state == END_OF_STREAM) return "the PC sent DATA after ending its sending";
        if (length > pcCredit) {
            return "the PC sent " + length + " bytes with a credit of " + pcCredit + " left";
        }
        pcCredit -= length;
        append(data, offset, length);
        return null;
    }

    synchronized boolean failed() {
        return state == FAILED;
    }

    /**
     * Adds bytes from the PC. While they would pass {@code limit}, waits up to {@code waitMillis} for
     * the app to read; false when it did not (nothing is added). Bytes for an ended input are dropped.
     */
    synchronized boolean offer(byte[] data, int offset, int length, long limit, long waitMillis)
            throws InterruptedException {
        long deadline = System.nanoTime() + waitMillis * 1000000L;
        while (state == OPEN && buffered > 0 && buffered + length > limit) {
            long left = (deadline - System.nanoTime()) / 1000000L;
            if (left <= 0) return false;
            wait(left);
        }
        if (state == OPEN) append(data, offset, length);
        return true;
    }

    /** Keeps a copy of the bytes for the app and wakes its readers; the caller holds the monitor. */
    private void append(byte[] data, int offset, int length) {
        byte[] chunk = new byte[length];
        System.arraycopy(data, offset, chunk, 0, length);
        chunks.addLast(chunk);
        buffered += length;
        notifyAll();
    }

    /** The PC closed: the app reads what is buffered, then the end of the stream. */
    synchronized void finish() {
        if (state == OPEN) state = END_OF_STREAM;
        notifyAll();
    }

    /** Reads fail with {@code reason}, after the buffered bytes unless they are discarded. */
    synchronized void fail(String reason, boolean discard) {
        if (state != FAILED) {
            state = FAILED;
            failure = reason;
        }
        if (discard) {
            chunks.clear();
            buffered = 0;
            headOffset = 0;
        }
        notifyAll();
    }

    @Override
    public int read() throws IOException {
        byte[] one = new byte[1];
        int n = read(one, 0, 1);
        return n < 0 ? -1 : one[0] & 0xFF;
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
        int grant;
        int n;
        synchronized (this) {
            n = take(b, off, len);
            grant = 0;
            if (credited && n > 0 && state == OPEN) {
                taken += n;
                if (taken >= grantStep) {
                    grant = (int) taken;
                    pcCredit += taken;
                    taken = 0;
                }
            }
        }
        // Sent outside the monitor: the write may wait for the PC, and the reader must never
        // wait for this stream meanwhile. pcCredit grew before the frame leaves, so the DATA
        // the PC sends on it is always within what this side counts.
        if (grant > 0) connection.getLink().sendCredit(connection, grant);
        return n;
    }

    private int take(byte[] b, int off, int len) throws IOException {
        if (off < 0 || len < 0 || len > b.length - off) throw new IndexOutOfBoundsException();
        if (len == 0) return 0;
        while (chunks.isEmpty()) {
            if (state == END_OF_STREAM) return -1;
            if (state == FAILED) throw new IOException(failure);
            try {
                wait();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new InterruptedIOException("interrupted while reading");
            }
        }
        int n = 0;
        while (n < len && !chunks.isEmpty()) {
            byte[] head = chunks.peekFirst();
            int take = Math.min(len - n, head.length - headOffset);
            System.arraycopy(head, headOffset, b, off + n, take);
            n += take;
            headOffset += take;
            if (headOffset == head.length) {
                chunks.removeFirst();
                headOffset = 0;
            }
        }
        buffered -= n;
        notifyAll();
        return n;
    }

    @Override
    public synchronized int available() {
        return (int) Math.min(buffered, Integer.MAX_VALUE);
    }

    /** Closing either stream closes the connection, as with a socket. */
    @Override
    public void close() {
        connection.close();
    }
}
