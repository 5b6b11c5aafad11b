package com.dorvanta.varcelle;

import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.util.ArrayDeque;

/**
 * The bytes the PC sent on one connection, waiting for the app. The link's reader adds to it and
 * must not wait long, so the buffer is unbounded except for the limit it checks in {@link #offer}.
 */
final class ConnectionInput extends InputStream {
    private static final int OPEN = 0;
    private static final int END_OF_STREAM = 1;
    private static final int FAILED = 2;

    private final Connection connection;
    // Everything below is guarded by this object's monitor.
    private final ArrayDeque<byte[]> chunks = new ArrayDeque<byte[]>();
    private int headOffset; // bytes of chunks.peekFirst() already read
    private long buffered;
    private int state = OPEN;
    private String failure;

    ConnectionInput(Connection connection) {
        this.connection = connection;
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
        if (state != OPEN) return true;
        byte[] chunk = new byte[length];
        System.arraycopy(data, offset, chunk, 0, length);
        chunks.addLast(chunk);
        buffered += length;
        notifyAll();
        return true;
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
    public synchronized int read(byte[] b, int off, int len) throws IOException {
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
