package com.dorvanta.varcelle;

import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executor;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The phone's end of Varcelle over one opened accessory: it takes the accessory's two streams and
 * hands out the PC's connections, like a server socket.
 *
 * <pre>
 * AccessoryLink link = new AccessoryLink(accessoryIn, accessoryOut);
 * link.serve(new ForwardService("127.0.0.1", 8080));   // returns when the cable is pulled
 * </pre>
 *
 * or {@link #start()} and {@link #accept()} in a loop. One thread of the link reads the accessory
 * all the time; it never waits for the app, except up to the full-buffer wait of
 * {@link LinkOptions}. A link lives as long as its accessory: after an unplug, open the accessory
 * again and make a new link.
 */
public final class AccessoryLink implements Closeable {
    private static final int CLOSED_IDS_KEPT = 4096;

    private final InputStream in;
    private final OutputStream out; // guarded by writeLock
    private final LinkOptions options;
    private final LinkLog log;
    // Held for each write of the accessory, so frames from several threads never interleave, and
    // while a connection's state is checked or changed by the app, so nothing follows its CLOSE.
    private final Object writeLock = new Object();
    private final ConcurrentHashMap<Integer, Connection> connections = new ConcurrentHashMap<Integer, Connection>();
    // Ids this app sent CLOSE for, so that late DATA for them draws no second CLOSE; guarded by itself.
    private final LinkedHashSet<Integer> closedIds = new LinkedHashSet<Integer>();
    private final BlockingQueue<Connection> accepted = new LinkedBlockingQueue<Connection>();
    // Put in the accept queue when the link ends; put back by every accept that takes it.
    private final Connection endMark;
    // Frames the reader must send but must not wait for: a write can block for as long as the PC
    // does not read, and the reader has to keep taking the PC's transfers meanwhile.
    private final LinkedBlockingQueue<Runnable> controlQueue = new LinkedBlockingQueue<Runnable>();
    private final AtomicBoolean started = new AtomicBoolean();
    private final AtomicBoolean ended = new AtomicBoolean();
    private volatile String endReason;
    private Thread reader;
    private Thread controlSender;

    public AccessoryLink(InputStream in, OutputStream out) {
        this(in, out, new LinkOptions());
    }

    public AccessoryLink(InputStream in, OutputStream out, LinkOptions options) {
        if (in == null || out == null || options == null) throw new NullPointerException();
        this.in = in;
        this.out = out;
        this.options = options;
        this.log = options.getLog();
        this.endMark = new Connection(this, 0);
    }

    /** The frame protocol version the link speaks with the PC. */
    public int protocolVersion() {
        return 1;
    }

    /** Starts reading the accessory; accept() and serve() call it too. Later calls do nothing. */
    public void start() {
        if (!started.compareAndSet(false, true)) return;
        reader = new Thread(new Runnable() {
            @Override
            public void run() {
                readLoop();
            }
        }, "varcelle-reader");
        reader.setDaemon(true);
        controlSender = new Thread(new Runnable() {
            @Override
            public void run() {
                controlLoop();
            }
        }, "varcelle-control");
        controlSender.setDaemon(true);
        controlSender.start();
        reader.start();
    }

    /**
     * The next connection from the PC, waiting for one; null once the link has ended (the cable
     * was pulled, or {@link #close()}). Several threads may accept at once.
     */
    public Connection accept() throws InterruptedIOException {
        start();
        try {
            return unlessEnd(accepted.take());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new InterruptedIOException("interrupted while accepting");
        }
    }

    /** As {@link #accept()}, but null also when no connection came within the time. */
    public Connection accept(long timeout, TimeUnit unit) throws InterruptedIOException {
        start();
        try {
            return unlessEnd(accepted.poll(timeout, unit));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new InterruptedIOException("interrupted while accepting");
        }
    }

    private Connection unlessEnd(Connection c) {
        if (c != endMark) return c;
        accepted.add(endMark);
        return null;
    }

    /**
     * Hands every connection to {@code handler} on a thread of its own, until the link ends, and
     * then returns. Each connection is closed when its handler returns.
     */
    public void serve(ConnectionHandler handler) throws InterruptedIOException {
        serve(handler, null);
    }

    /** As {@link #serve(ConnectionHandler)}, running the handlers on {@code executor} (null: a thread each). */
    public void serve(final ConnectionHandler handler, Executor executor) throws InterruptedIOException {
        Connection c;
        while ((c = accept()) != null) {
            final Connection connection = c;
            Runnable task = new Runnable() {
                @Override
                public void run() {
                    try {
                        handler.handle(connection);
                    } catch (IOException | RuntimeException e) {
                        if (!connection.isClosed()) log(connection + ": " + e);
                    } finally {
                        connection.close();
                    }
                }
            };
            if (executor != null) {
                executor.execute(task);
            } else {
                Thread t = new Thread(task, "varcelle-" + (connection.getId() & 0xFFFFFFFFL));
                t.setDaemon(true);
                t.start();
            }
        }
    }

    /** True until the cable is pulled, a read or write of the accessory fails, or close(). */
    public boolean isOpen() {
        return !ended.get();
    }

    /** Why the link ended, or null while it is open. */
    public String endReason() {
        return endReason;
    }

    /** Waits for the link to end; false if it is still open after the time. */
    public boolean awaitEnd(long timeout, TimeUnit unit) throws InterruptedException {
        long deadline = System.nanoTime() + unit.toNanos(timeout);
        synchronized (ended) {
            while (!ended.get()) {
                long left = deadline - System.nanoTime();
                if (left <= 0) return false;
                TimeUnit.NANOSECONDS.timedWait(ended, left);
            }
        }
        return true;
    }

    /** Connections open on the link. */
    public int connectionCount() {
        return connections.size();
    }

    /**
     * Closes every open connection (the PC closes their clients), then ends the link and closes
     * the accessory's streams.
     */
    @Override
    public void close() {
        for (Connection c : new ArrayList<Connection>(connections.values())) {
            c.close();
        }
        end("closed by the app");
    }

    void log(String line) {
        log.log(line);
    }

    // ---- writing ------------------------------------------------------------------------------

    void checkWritable(Connection c) throws IOException {
        if (c.state.get() != Connection.OPEN) throw new IOException(c + " is closed");
    }

    /** Writes whole frames of {@code c} in one write, unless it has ended. */
    void writeFrames(Connection c, byte[] frames, int length) throws IOException {
        synchronized (writeLock) {
            checkWritable(c);
            writeLocked(frames, length);
        }
    }

    private void writeLocked(byte[] frames, int length) throws IOException {
        if (ended.get()) throw new IOException("the accessory link has ended: " + endReason);
        try {
            out.write(frames, 0, length);
            out.flush();
        } catch (IOException e) {
            // Part of a frame may be out: the PC's decoder is out of step, so the link ends.
            end("writing the accessory failed: " + e.getMessage());
            throw e;
        }
    }

    void closeConnection(Connection c) {
        synchronized (writeLock) {
            if (!c.state.compareAndSet(Connection.OPEN, Connection.CLOSED_BY_APP)) return;
            // Remembered before the id leaves the table, so the reader never finds it in neither.
            rememberClosed(c.getId());
            connections.remove(c.getId(), c);
            c.input.fail(c + " is closed", true);
            try {
                writeLocked(Frames.frame(c.getId(), Frames.CMD_CLOSE), Frames.HEADER_LENGTH);
            } catch (IOException e) {
                // The link has ended; the PC forgets the connection with it.
            }
        }
    }

    private void rememberClosed(int id) {
        synchronized (closedIds) {
            closedIds.add(id);
            if (closedIds.size() > CLOSED_IDS_KEPT) {
                Iterator<Integer> oldest = closedIds.iterator();
                oldest.next();
                oldest.remove();
            }
        }
    }

    private boolean wasClosed(int id) {
        synchronized (closedIds) {
            return closedIds.contains(id);
        }
    }

    private void forgetClosed(int id) {
        synchronized (closedIds) {
            closedIds.remove(id);
        }
    }

    private void controlLoop() {
        try {
            while (!ended.get()) {
                Runnable r = controlQueue.poll(1, TimeUnit.SECONDS);
                if (r != null) r.run();
            }
        } catch (InterruptedException e) {
            // The link has ended.
        }
    }

    // ---- reading ------------------------------------------------------------------------------

    private void readLoop() {
        FrameDecoder decoder = new FrameDecoder(new FrameDecoder.Sink() {
            @Override
            public void onFrame(int id, int command, byte[] buffer, int offset, int length) {
                dispatch(id, command, buffer, offset, length);
            }

            @Override
            public void onDamaged(String what) {
                log("damaged input (" + what + "): the bytes held are dropped");
            }
        });
        byte[] buffer = new byte[options.getReadBufferSize()];
        try {
            for (;;) {
                int n = in.read(buffer, 0, buffer.length);
                if (n < 0) {
                    end("the accessory's input ended");
                    return;
                }
                decoder.feed(buffer, 0, n);
                if (Thread.currentThread().isInterrupted()) {
                    end("interrupted");
                    return;
                }
            }
        } catch (IOException e) {
            end("reading the accessory failed: " + e.getMessage());
        }
    }

    private void dispatch(int id, int command, byte[] buffer, int offset, int length) {
        switch (command) {
        case Frames.CMD_OPEN:
            onOpen(id);
            break;
        case Frames.CMD_DATA:
            onData(id, buffer, offset, length);
            break;
        case Frames.CMD_CLOSE:
            onClose(id);
            break;
        default:
            log("unknown command " + command + " for connection " + (id & 0xFFFFFFFFL) + ", skipped");
        }
    }

    /** An OPEN for an id still held is a new run of the PC program: the old connection is over. */
    private void onOpen(int id) {
        Connection old = connections.remove(id);
        if (old != null) endByPc(old);
        forgetClosed(id);
        Connection c = new Connection(this, id);
        connections.put(id, c);
        accepted.add(c);
    }

    private void onData(int id, byte[] buffer, int offset, int length) {
        final Connection c = connections.get(id);
        if (c == null) {
            // Unknown id: dropped. Unless this app closed it, the PC holds a client the app lost
            // track of, and one CLOSE ends it.
            if (wasClosed(id)) return;
            rememberClosed(id);
            sendControl(Frames.frame(id, Frames.CMD_CLOSE));
            return;
        }
        if (length == 0) return;
        boolean taken;
        try {
            taken = c.input.offer(buffer, offset, length, options.getReceiveBufferLimit(), options.getFullWaitMillis());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return;
        }
        if (taken) return;
        log(c + ": the app is not reading, closing");
        // Its later DATA is dropped at once instead of being waited on again.
        c.input.fail(c + " was closed: the app did not read", true);
        controlQueue.add(new Runnable() {
            @Override
            public void run() {
                c.close();
            }
        });
    }

    private void onClose(int id) {
        forgetClosed(id);
        Connection c = connections.remove(id);
        if (c != null) endByPc(c);
    }

    private void endByPc(Connection c) {
        c.state.compareAndSet(Connection.OPEN, Connection.ENDED);
        c.input.finish();
    }

    private void sendControl(final byte[] frame) {
        controlQueue.add(new Runnable() {
            @Override
            public void run() {
                synchronized (writeLock) {
                    try {
                        writeLocked(frame, frame.length);
                    } catch (IOException e) {
                        // The link has ended.
                    }
                }
            }
        });
    }

    /** Ends the link once: every connection fails, accept() returns null, the streams are closed. */
    private void end(String reason) {
        synchronized (ended) {
            if (ended.get()) return;
            endReason = reason;
            ended.set(true);
            ended.notifyAll();
        }
        if (!reason.equals("closed by the app")) log("link ended: " + reason);
        List<Connection> all = new ArrayList<Connection>(connections.values());
        connections.clear();
        for (Connection c : all) {
            c.state.compareAndSet(Connection.OPEN, Connection.ENDED);
            c.input.fail("the accessory link has ended: " + reason, false);
        }
        accepted.add(endMark);
        if (controlSender != null) controlSender.interrupt();
        try {
            in.close();
        } catch (IOException ignored) {
            // Closing is all that is left to do with it.
        }
        try {
            out.close();
        } catch (IOException ignored) {
            // As above.
        }
    }
}
