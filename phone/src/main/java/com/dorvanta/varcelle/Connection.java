package com.dorvanta.varcelle;

import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * One connection, used like a socket: read what the PC program sends from
 * {@link #getInputStream()}, answer through {@link #getOutputStream()}, and {@link #close()}.
 * It is either a PC program's connection to the phone ({@link AccessoryLink#accept()}) or, in
 * protocol version 2, the app's connection to a port of the PC ({@link AccessoryLink#connect(int)}).
 *
 * <p>When the PC program closes, reads return the bytes still buffered and then the end of the
 * stream. When the cable is pulled, reads and writes fail with an IOException. Writes from several
 * threads are safe; each write's bytes stay together.
 *
 * <p>In version 2 a write waits while the PC has granted no room for more (its client is not
 * reading), and reading grants the PC room again; {@link #shutdownOutput()} ends the sending side
 * alone.
 */
public final class Connection implements Closeable {
    static final int OPEN = 0;
    static final int CLOSED_BY_APP = 1;
    // By the PC, by a newer connection with its id, by a new run of the PC program, with the
    // link, or (version 2) once both sides have ended their sending.
    static final int ENDED = 2;

    private final AccessoryLink link;
    private final int id;
    private final int port; // the PC's port of a connection the app opened; 0 for the PC's own
    final boolean credited; // version 2: DATA both ways only within credit
    final AtomicInteger state = new AtomicInteger(OPEN);
    final ConnectionInput input;
    private final ConnectionOutput output;

    // Guarded by this object's monitor; the link's reader takes it but never waits in it.
    private long sendCredit; // bytes of DATA the PC still takes on this connection
    boolean outputShut; // this side sent SHUT
    boolean inputShut; // the PC sent SHUT
    boolean heard; // any frame from the PC for it: an app's connection was not refused
    private String endMessage;

    /** A connection of version 1: no credit, no half-close. */
    Connection(AccessoryLink link, int id) {
        this(link, id, 0, false, 0, 0);
    }

    Connection(AccessoryLink link, int id, int port, boolean credited, long sendCredit, int receiveWindow) {
        this.link = link;
        this.id = id;
        this.port = port;
        this.credited = credited;
        this.sendCredit = sendCredit;
        this.input = new ConnectionInput(this, credited, receiveWindow);
        this.output = new ConnectionOutput(this);
    }

    /**
     * The connection's id: an unsigned 32-bit number. The PC numbers its connections from 2;
     * the app's own connections to the PC are numbered from 0x80000000.
     */
    public int getId() {
        return id;
    }

    /** The PC's port for a connection the app opened with {@link AccessoryLink#connect(int)}, else 0. */
    public int getPort() {
        return port;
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

    /** True once either side closed the connection, both ended their sending, or the link ended. */
    public boolean isClosed() {
        return state.get() != OPEN;
    }

    /**
     * Ends the connection in both directions; the PC closes its client. Does nothing once the
     * connection has ended. Bytes written before it reach the PC first. In version 2, once the
     * PC program has ended its sending, this ends the app's sending the same orderly way as
     * {@link #shutdownOutput()} does; otherwise it aborts, as a socket closed with input unread.
     */
    @Override
    public void close() {
        link.closeConnection(this);
    }

    /**
     * Ends only the sending side: the PC program reads the end of its input and may still send.
     * Bytes written before it reach the PC first; later writes fail. Protocol version 1 has no
     * half-close, so on a version 1 link this fails and leaves the connection as it is; use
     * {@link #close()}.
     */
    public void shutdownOutput() throws IOException {
        if (!credited) {
            throw new IOException("half-close needs protocol version 2; this link speaks version "
                    + link.protocolVersion());
        }
        output.shutdown();
    }

    /** True once the PC program has ended its sending in order (version 2's half-close). */
    public synchronized boolean isInputShutdown() {
        return inputShut;
    }

    /**
     * Waits until the PC has granted room for at least one byte, then takes up to {@code want}
     * bytes of it. A version 1 connection has no limit.
     */
    int takeSendCredit(int want) throws IOException {
        if (!credited) return want;
        synchronized (this) {
            for (;;) {
                if (state.get() != OPEN || outputShut) throw new IOException(whyNotWritable());
                if (sendCredit > 0) break;
                try {
                    wait();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new InterruptedIOException("interrupted while waiting for the PC to take more");
                }
            }
            int n = (int) Math.min(want, sendCredit);
            sendCredit -= n;
            return n;
        }
    }

    /** The PC's CREDIT; null, or what is wrong with it. */
    synchronized String addSendCredit(long bytes) {
        heard = true;
        if (sendCredit + bytes > Frames.MAX_CREDIT) {
            return "the PC granted " + bytes + " bytes on top of " + sendCredit + ", beyond 2^31-1";
        }
        sendCredit += bytes;
        notifyAll();
        return null;
    }

    /**
     * Ends an open connection. State and reason change together, so a writer that finds it ended
     * also finds why.
     */
    synchronized void end(String why) {
        state.compareAndSet(OPEN, ENDED);
        ended(why);
    }

    /** Sets why the connection ended (kept only the first time) and wakes every waiting writer. */
    synchronized void ended(String why) {
        if (endMessage == null) endMessage = why;
        notifyAll();
    }

    synchronized String whyNotWritable() {
        if (state.get() == OPEN && outputShut) return this + ": its output was shut down";
        return endMessage != null ? endMessage : this + " is closed";
    }

    @Override
    public String toString() {
        return "connection " + (id & 0xFFFFFFFFL);
    }
}
