package com.dorvanta.varcelle;

import java.io.IOException;
import java.io.OutputStream;

/** Bytes to the PC on one connection, cut into DATA frames that go out whole. */
final class ConnectionOutput extends OutputStream {
    // Up to four full frames per write of the accessory: fewer, larger USB transfers.
    private static final int BATCH = 4 * Frames.MAX_FRAME;

    private final Connection connection;
    private final byte[] batch = new byte[BATCH]; // guarded by this object's monitor

    ConnectionOutput(Connection connection) {
        this.connection = connection;
    }

    @Override
    public void write(int b) throws IOException {
        write(new byte[] {(byte) b}, 0, 1);
    }

    /** Synchronized so that writers sharing this stream keep their bytes in order and whole. */
    @Override
    public synchronized void write(byte[] b, int off, int len) throws IOException {
        if (off < 0 || len < 0 || len > b.length - off) throw new IndexOutOfBoundsException();
        if (len == 0) {
            connection.getLink().checkWritable(connection);
            return;
        }
        while (len > 0) {
            int filled = 0;
            while (len > 0 && BATCH - filled > Frames.HEADER_LENGTH) {
                int n = Math.min(Math.min(len, Frames.MAX_PAYLOAD), BATCH - filled - Frames.HEADER_LENGTH);
                Frames.putHeader(batch, filled, connection.getId(), Frames.CMD_DATA, n);
                System.arraycopy(b, off, batch, filled + Frames.HEADER_LENGTH, n);
                filled += Frames.HEADER_LENGTH + n;
                off += n;
                len -= n;
            }
            connection.getLink().writeFrames(connection, batch, filled);
        }
    }

    /** Every write goes to the accessory at once; nothing waits here. */
    @Override
    public void flush() {}

    @Override
    public void close() {
        connection.close();
    }
}
