package com.dorvanta.varcelle;

import java.io.IOException;
import java.io.OutputStream;

/**
 * Bytes to the PC on one connection, cut into DATA frames that go out whole. In version 2 a write
 * sends only within the credit the PC granted and waits for more.
 */
final class ConnectionOutput extends OutputStream {
    // Up to four full frames of version 1 per write of the accessory (two of version 2's
    // largest): fewer, larger USB transfers.
    private static final int BATCH = 4 * Frames.MAX_FRAME;

    private final Connection connection;
    private byte[] batch = new byte[BATCH]; // guarded by this object's monitor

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
        AccessoryLink link = connection.getLink();
        if (len == 0) {
            link.checkWritable(connection);
            return;
        }
        int maxPayload = connection.credited ? link.sendMaxPayload() : Frames.MAX_PAYLOAD;
        if (batch.length < 2 * (Frames.HEADER_LENGTH + maxPayload)) {
            batch = new byte[2 * (Frames.HEADER_LENGTH + maxPayload)];
        }
        while (len > 0) {
            int room = batch.length / (Frames.HEADER_LENGTH + maxPayload) * maxPayload;
            int allowed = connection.takeSendCredit(Math.min(len, room));
            int filled = 0;
            while (allowed > 0) {
                int n = Math.min(allowed, maxPayload);
                Frames.putHeader(batch, filled, connection.getId(), Frames.CMD_DATA, n);
                System.arraycopy(b, off, batch, filled + Frames.HEADER_LENGTH, n);
                filled += Frames.HEADER_LENGTH + n;
                off += n;
                len -= n;
                allowed -= n;
            }
            link.writeFrames(connection, batch, filled);
        }
    }

    /** Version 2's half-close: after every write already begun, so SHUT follows their bytes. */
    synchronized void shutdown() throws IOException {
        connection.getLink().shutdownOutput(connection);
    }

    /** Every write goes to the accessory at once; nothing waits here. */
    @Override
    public void flush() {}

    @Override
    public void close() {
        connection.close();
    }
}
