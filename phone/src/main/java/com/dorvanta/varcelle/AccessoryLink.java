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
import java.util.concurrent.atomic.AtomicInteger;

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
 * {@link LinkOptions} in version 1. A link lives as long as its accessory: after an unplug, open
 * the accessory again and make a new link.
 *
 * <p>The link speaks protocol version 2 with a PC that offers it (the PC's first frame is then a
 * probe, answered with HELLO) and version 1 with any other, exactly as a version 1 app does.
 * Version 2 adds credit per connection in both directions, half-close
 * ({@link Connection#shutdownOutput()}) and connections from the app to the PC
 * ({@link #connect(int)}).
 */
public final class AccessoryLink implements Closeable {
    private static final int CLOSED_IDS_KEPT = 4096;

    // Where the protocol version stands. Written by the reader alone, under versionLock so that
    // awaitProtocolVersion() can wait for it.
    private static final int UNSETTLED = 0; // nothing from the PC yet
    private static final int AWAITING_HELLO = 1; // the PC's probe was answered with HELLO
    private static final int VERSION_1 = 2;
    private static final int VERSION_2 = 3;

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
    private final Object versionLock = new Object();
    private volatile int versionState = UNSETTLED;
    // What the PC announced: the largest payload it takes and the credit it grants per connection.
    private volatile int pcMaxPayload = Frames.MAX_PAYLOAD;
    private volatile long pcWindow;
    private final AtomicInteger nextAppId = new AtomicInteger(Frames.FIRST_APP_ID);
    private FrameDecoder decoder; // the reader's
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

    /**
     * The frame protocol version the link speaks with the PC: 2 once the PC agreed to it, else 1
     * (also while nothing has come from the PC yet).
     */
    public int protocolVersion() {
        return versionState == VERSION_2 ? 2 : 1;
    }

    /**
     * Waits until the PC has settled the protocol version (its HELLO, or a first frame of
     * version 1) and returns it; 0 when it is still open after the time, or the link ended first.
     */
    public int awaitProtocolVersion(long timeout, TimeUnit unit) throws InterruptedException {
        long deadline = System.nanoTime() + unit.toNanos(timeout);
        synchronized (versionLock) {
            for (;;) {
                int v = versionState;
                if (v == VERSION_2) return 2;
                if (v == VERSION_1) return 1;
                long left = deadline - System.nanoTime();
                if (left <= 0 || ended.get()) return 0;
                TimeUnit.NANOSECONDS.timedWait(versionLock, left);
            }
        }
    }

    /**
     * Opens a connection to {@code port} on the PC's 127.0.0.1 (protocol version 2). Returns at
     * once; the PC connects meanwhile, and what is written waits there within the PC's credit.
     * The PC lets the app reach only the ports its user allowed: it refuses any other, and
     * reads and writes of the connection then fail with an IOException that says so. Waits up to
     * {@link LinkOptions#setVersionWaitMillis} for the version to be settled; fails at once on a
     * version 1 link.
     */
    public Connection connect(int port) throws IOException {
        if (port < 1 || port > 65535) throw new IllegalArgumentException("port " + port);
        start();
        int version;
        try {
            version = awaitProtocolVersion(options.getVersionWaitMillis(), TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new InterruptedIOException("interrupted while waiting for the protocol version");
        }
        if (version != 2) {
            if (ended.get()) throw new IOException("the accessory link has ended: " + endReason);
            throw new IOException("connections to the PC need protocol version 2; the PC "
                    + (version == 1 ? "speaks version 1" : "has not offered version 2"));
        }
        int id = nextAppId.getAndIncrement();
        if (id == Frames.CONTROL_ID) id = nextAppId.getAndIncrement(); // wrapped: 0 is never a connection
        Connection c = new Connection(this, id, port, true, pcWindow, options.getReceiveWindow());
        synchronized (writeLock) {
            connections.put(id, c);
            try {
                writeLocked(Frames.openToPort(id, port), Frames.HEADER_LENGTH + 2);
            } catch (IOException e) {
                connections.remove(id, c);
                throw e;
            }
        }
        return c;
    }

    /** Version 2: the largest DATA payload to send, as the PC announced it and this library allows. */
    int sendMaxPayload() {
        return Math.min(pcMaxPayload, Frames.MAX_PAYLOAD_V2);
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
        if (!c.credited) {
            if (c.state.get() != Connection.OPEN) throw new IOException(c.whyNotWritable());
            return;
        }
        synchronized (c) {
            if (c.state.get() != Connection.OPEN || c.outputShut) throw new IOException(c.whyNotWritable());
        }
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
        closeConnection(c, false);
    }

    /** With {@code abort}, a CLOSE in any case: the PC broke the rules on the connection. */
    private void closeConnection(Connection c, boolean abort) {
        synchronized (writeLock) {
            int command = Frames.CMD_CLOSE;
            synchronized (c) {
                if (!c.state.compareAndSet(Connection.OPEN, Connection.CLOSED_BY_APP)) return;
                // The PC is done sending: ending this side in order ends the connection with
                // nothing lost, where a CLOSE could cut off what the PC still has to deliver.
                if (!abort && c.credited && c.inputShut && !c.outputShut) command = Frames.CMD_SHUT;
                c.outputShut = c.outputShut || command == Frames.CMD_SHUT;
                c.ended(c + " is closed");
            }
            // Remembered before the id leaves the table, so the reader never finds it in neither.
            rememberClosed(c.getId());
            connections.remove(c.getId(), c);
            c.input.fail(c + " is closed", true);
            try {
                writeLocked(Frames.frame(c.getId(), command), Frames.HEADER_LENGTH);
            } catch (IOException e) {
                // The link has ended; the PC forgets the connection with it.
            }
        }
    }

    /** Version 2's half-close; the connection is over when the PC has ended its sending too. */
    void shutdownOutput(Connection c) throws IOException {
        synchronized (writeLock) {
            boolean over;
            synchronized (c) {
                if (c.state.get() != Connection.OPEN) throw new IOException(c.whyNotWritable());
                if (c.outputShut) return;
                c.outputShut = true;
                over = c.inputShut;
                if (over) {
                    c.end(c + " has ended: both sides are done sending");
                } else {
                    c.notifyAll(); // writers waiting for credit fail now
                }
            }
            if (over) {
                rememberClosed(c.getId());
                connections.remove(c.getId(), c);
            }
            writeLocked(Frames.frame(c.getId(), Frames.CMD_SHUT), Frames.HEADER_LENGTH);
        }
    }

    /** Version 2: grants the PC {@code bytes} more on {@code c}, the app having read them. */
    void sendCredit(Connection c, int bytes) {
        synchronized (writeLock) {
            if (c.state.get() != Connection.OPEN) return;
            try {
                writeLocked(Frames.credit(c.getId(), bytes), Frames.HEADER_LENGTH + 4);
            } catch (IOException e) {
                // The link has ended; the next read says so.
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
        decoder = new FrameDecoder(new FrameDecoder.Sink() {
            @Override
            public void onFrame(int id, int command, byte[] buffer, int offset, int length) {
                dispatch(id, command, buffer, offset, length);
            }

            @Override
            public void onDamaged(String what) {
                log("damaged input (" + what + "): the bytes held are dropped");
            }

            @Override
            public void onOversized(int id, int command, long length) {
                AccessoryLink.this.onOversized(id, command, length);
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
        if (id == Frames.CONTROL_ID && command == Frames.CMD_DATA && options.getMaxVersion() >= 2
                && isProbe(buffer, offset, length)) {
            onProbe(buffer, offset);
            return;
        }
        int state = versionState;
        if (state == AWAITING_HELLO) {
            if (id == Frames.CONTROL_ID && command == Frames.CMD_HELLO) {
                onPcHello(buffer, offset, length);
                return;
            }
            // A CLOSE here is the PC's answer to DATA of a connection forgotten with the probe,
            // sent before its HELLO: it does not tell the version.
            if (command == Frames.CMD_CLOSE) return;
            settle(VERSION_1);
            log("the PC answered the HELLO in version 1: speaking version 1");
        } else if (state == UNSETTLED) {
            settle(VERSION_1);
        }
        if (versionState == VERSION_2) {
            dispatchVersion2(id, command, buffer, offset, length);
            return;
        }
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
            logUnknown(id, command);
        }
    }

    private void dispatchVersion2(int id, int command, byte[] buffer, int offset, int length) {
        switch (command) {
        case Frames.CMD_OPEN:
            if (id == Frames.CONTROL_ID || id < 0) {
                // 0 and the app's own range are never the PC's to open.
                log("OPEN for " + (id & 0xFFFFFFFFL) + ", not an id of the PC's: closed");
                sendControl(Frames.frame(id, Frames.CMD_CLOSE));
            } else {
                onOpen(id);
            }
            break;
        case Frames.CMD_DATA:
            if (id == Frames.CONTROL_ID) {
                log("DATA on id 0 that is no probe, skipped");
            } else {
                onDataVersion2(id, buffer, offset, length);
            }
            break;
        case Frames.CMD_CLOSE:
            onClose(id);
            break;
        case Frames.CMD_HELLO:
            log("a second HELLO from the PC, skipped");
            break;
        case Frames.CMD_CREDIT:
            onCredit(id, buffer, offset, length);
            break;
        case Frames.CMD_SHUT:
            onShut(id);
            break;
        default:
            logUnknown(id, command);
        }
    }

    /** Unknown commands are skipped by their length: that is what lets later versions add some. */
    private void logUnknown(int id, int command) {
        log("unknown command " + command + " for connection " + (id & 0xFFFFFFFFL) + ", skipped");
    }

    private static boolean isProbe(byte[] buffer, int offset, int length) {
        if (length < Frames.PROBE_LENGTH) return false;
        for (int i = 0; i < Frames.PROBE_MAGIC.length; i++) {
            if (buffer[offset + i] != Frames.PROBE_MAGIC[i]) return false;
        }
        return (buffer[offset + 8] & 0xFF) >= 2;
    }

    /**
     * A PC program began a run that offers version 2: whatever this link held belongs to an
     * earlier run and is forgotten; the answer is HELLO, and the PC's next frame settles the
     * version.
     */
    private void onProbe(byte[] buffer, int offset) {
        forgetAll("a new run of the PC program began");
        takePcValues(buffer, offset + 9);
        decoder.acceptVersion1(); // until the PC's HELLO
        synchronized (versionLock) {
            versionState = AWAITING_HELLO;
        }
        sendControl(Frames.hello(2, options.getMaxPayload(), options.getReceiveWindow()));
    }

    private void onPcHello(byte[] buffer, int offset, int length) {
        if (length < Frames.HELLO_LENGTH || (buffer[offset] & 0xFF) < 2) {
            log("a HELLO from the PC that is not version 2's (" + length + " bytes): speaking version 1");
            settle(VERSION_1);
            return;
        }
        takePcValues(buffer, offset + 1);
        decoder.acceptUpTo(options.getMaxPayload());
        settle(VERSION_2);
    }

    /** The PC's largest payload and window, as its probe and its HELLO give them. */
    private void takePcValues(byte[] buffer, int offset) {
        pcMaxPayload = (int) Math.min(Frames.getUnsigned(buffer, offset), Frames.MAX_PAYLOAD_V2);
        pcWindow = Math.min(Frames.getUnsigned(buffer, offset + 4), Frames.MAX_CREDIT);
        if (pcMaxPayload < 1) pcMaxPayload = Frames.MAX_PAYLOAD;
    }

    private void settle(int state) {
        synchronized (versionLock) {
            versionState = state;
            versionLock.notifyAll();
        }
    }

    /** Every connection ends as when the PC closes it, and closed ids are forgotten. */
    private void forgetAll(String why) {
        for (Connection c : new ArrayList<Connection>(connections.values())) {
            if (connections.remove(c.getId(), c)) endByPc(c, c + " has ended: " + why);
        }
        synchronized (closedIds) {
            closedIds.clear();
        }
    }

    /** An OPEN for an id still held is a new run of the PC program: the old connection is over. */
    private void onOpen(int id) {
        Connection old = connections.remove(id);
        if (old != null) endByPc(old, old + " has ended: the PC opened its id again");
        forgetClosed(id);
        Connection c = versionState == VERSION_2
                ? new Connection(this, id, 0, true, pcWindow, options.getReceiveWindow())
                : new Connection(this, id);
        connections.put(id, c);
        accepted.add(c);
    }

    /** DATA for an id not held: dropped, and unless this app closed it, one CLOSE. */
    private void unknownData(int id) {
        // The PC holds a client the app lost track of, and one CLOSE ends it.
        if (wasClosed(id)) return;
        rememberClosed(id);
        sendControl(Frames.frame(id, Frames.CMD_CLOSE));
    }

    private void onData(int id, byte[] buffer, int offset, int length) {
        final Connection c = connections.get(id);
        if (c == null) {
            unknownData(id);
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
        closeLater(c);
    }

    private void onDataVersion2(int id, byte[] buffer, int offset, int length) {
        Connection c = connections.get(id);
        if (c == null) {
            unknownData(id);
            return;
        }
        if (length == 0) return;
        synchronized (c) {
            c.heard = true;
        }
        String fault = c.input.offerCredited(buffer, offset, length);
        if (fault != null) protocolFault(c, fault);
    }

    private void onOversized(int id, int command, long length) {
        Connection c = connections.get(id);
        if (command == Frames.CMD_DATA && c != null) {
            protocolFault(c, "the PC sent " + length + " bytes in one frame, above the "
                    + options.getMaxPayload() + " this app takes");
        } else {
            log("a frame of " + length + " bytes (command " + command + ", connection " + (id & 0xFFFFFFFFL)
                    + ") above the " + options.getMaxPayload() + " this app takes, skipped");
        }
    }

    private void onCredit(int id, byte[] buffer, int offset, int length) {
        Connection c = connections.get(id);
        if (c == null) return; // a grant in flight for a connection that has ended
        String fault = length != 4
                ? "the PC sent a CREDIT of " + length + " bytes, not 4"
                : c.addSendCredit(Frames.getUnsigned(buffer, offset));
        if (fault != null) protocolFault(c, fault);
    }

    /** The PC ended its sending: the app reads the end of the stream and may still write. */
    private void onShut(int id) {
        Connection c = connections.get(id);
        if (c == null) return;
        boolean over;
        synchronized (c) {
            c.heard = true;
            c.inputShut = true;
            over = c.outputShut;
            if (over) {
                c.end(c + " has ended: both sides are done sending");
            }
        }
        // Forgotten before the app can read the end, so it never finds the id still held.
        if (over) connections.remove(id, c);
        c.input.finish();
    }

    /**
     * The PC broke the rules on one connection: one line, and that connection alone is closed;
     * its later frames are dropped until the PC has the CLOSE.
     */
    private void protocolFault(Connection c, String what) {
        if (c.input.failed()) return;
        log(c + ": " + what + ", closing it");
        c.input.fail(c + " was closed: " + what, true);
        closeLater(c);
    }

    private void closeLater(final Connection c) {
        controlQueue.add(new Runnable() {
            @Override
            public void run() {
                closeConnection(c, true);
            }
        });
    }

    private void onClose(int id) {
        forgetClosed(id);
        Connection c = connections.remove(id);
        if (c == null) return;
        boolean refused;
        synchronized (c) {
            refused = c.getPort() != 0 && !c.heard;
        }
        if (refused) {
            String why = "the PC refused the connection to its port " + c.getPort();
            c.end(why);
            c.input.fail(why, true);
            return;
        }
        endByPc(c, c + " was closed by the PC");
    }

    private void endByPc(Connection c, String why) {
        c.end(why);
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
            c.end("the accessory link has ended: " + reason);
            c.input.fail("the accessory link has ended: " + reason, false);
        }
        accepted.add(endMark);
        synchronized (versionLock) {
            versionLock.notifyAll();
        }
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
