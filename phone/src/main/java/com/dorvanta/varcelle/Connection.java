package com.dorvanta.varcelle;

import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * One connection of a PC program, used like a socket: read what the PC program sends from
 * {@link #getInputStream()}, answer through {@link #getOutputStream()}, and {@link #close()}.
 *
 * <p>When the PC program closes, reads return the bytes still buffered and then the end of the
 * stream. When the cable is pulled, reads and writes fail with an IOException. Writes from several
 * threads are safe; each write's bytes stay together.
 */
public final class Connection implements Closeable {
    static final int OPEN = 0;
    static final int CLOSED_BY_APP = 1;
    static final int ENDED = 2; // by the PC, by a newer connection with its id, or with the link

    private final AccessoryLink link;
    private final int id;
    final AtomicInteger state = new AtomicInteger(OPEN);
    final ConnectionInput input;
    private final ConnectionOutput output;

    Connection(AccessoryLink link, int id) {
        this.link = link;
        this.id = id;
        this.input = new ConnectionInput(this);
        this.output = new ConnectionOutput(this);
    }

    /** The id the PC gave the connection: an unsigned 32-bit number, 2 for its first one. */
    public int getId() {
        return id;
    }

    public AccessoryLink getLink() {
        return link;
    }

    public InputStream getInputStream() {
        return input;
    }

    public OutputStream getOutputStream() {
        return output;
    }

    /** True once either side closed the connection or the link ended. */
    public boolean isClosed() {
        return state.get() != OPEN;
    }

    /**
     * Ends the connection in both directions; the PC closes its client. Does nothing once the
     * connection has ended. Bytes written before it reach the PC first.
     */
    @Override
    public void close() {
        link.closeConnection(this);
    }

    /**
     * Ends only the sending side, the PC program reading the end of its input while it may still
     * send. Protocol version 1 has no half-close, so on a version 1 link this fails and leaves the
     * connection as it is; use {@link #close()}.
     */
    public void shutdownOutput() throws IOException {
        throw new IOException("half-close needs protocol version 2; this link speaks version "
                + link.protocolVersion());
    }

    @Override
    public String toString() {
        return "connection " + (id & 0xFFFFFFFFL);
    }
}
