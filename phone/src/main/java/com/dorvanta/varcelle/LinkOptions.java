package com.dorvanta.varcelle;

/** Settings of an {@link AccessoryLink}; the defaults suit a phone. */
public final class LinkOptions {
    private int readBufferSize = 65536;
    private long receiveBufferLimit = 4L << 20;
    private long fullWaitMillis = 1000;
    private LinkLog log = LinkLog.STDERR;
    private int maxVersion = 2;
    private int receiveWindow = 1 << 20;
    private int maxPayload = Frames.MAX_PAYLOAD_V2;
    private long versionWaitMillis = 3000;

    /**
     * Size of each read of the accessory. At least 16384: Android's accessory driver hands over a
     * transfer in pieces of up to 16384 bytes, and a smaller buffer can lose the rest of one.
     */
    public LinkOptions setReadBufferSize(int bytes) {
        if (bytes < Frames.MAX_PAYLOAD) throw new IllegalArgumentException("read buffer below 16384 bytes");
        readBufferSize = bytes;
        return this;
    }

    /**
     * The highest protocol version the link offers: 2 (the default) or 1, to behave exactly as a
     * version 1 app does. Version 2 is spoken only with a PC that offers it too.
     */
    public LinkOptions setMaxVersion(int version) {
        if (version < 1 || version > 2) throw new IllegalArgumentException("protocol version " + version);
        maxVersion = version;
        return this;
    }

    /**
     * Version 2: the credit the app grants the PC on every connection, in bytes: how much the PC
     * may send ahead of the app's reading, and so the most a connection ever buffers. 1 MiB by
     * default: a connection then keeps a USB 3.0 link full (about 400 MB/s) as long as a grant
     * reaches the PC within about 2 ms of the app's read, and a USB 2.0 link (about 40 MB/s)
     * even when it takes 20 ms; 64 connections with unread data hold at most 64 MiB.
     */
    public LinkOptions setReceiveWindow(int bytes) {
        if (bytes < 1) throw new IllegalArgumentException("receive window below 1 byte");
        receiveWindow = bytes;
        return this;
    }

    /** Version 2: the largest DATA payload the app takes from the PC, 16384 to 65536 (the default). */
    public LinkOptions setMaxPayload(int bytes) {
        if (bytes < Frames.MAX_PAYLOAD || bytes > Frames.MAX_PAYLOAD_V2) {
            throw new IllegalArgumentException("largest payload " + bytes + " not within 16384 to 65536");
        }
        maxPayload = bytes;
        return this;
    }

    /**
     * How long {@link AccessoryLink#connect(int)} waits for the PC to settle the protocol version
     * when it has not yet: the PC settles it within a second of opening the accessory.
     */
    public LinkOptions setVersionWaitMillis(long millis) {
        if (millis < 0) throw new IllegalArgumentException("negative wait");
        versionWaitMillis = millis;
        return this;
    }

    /**
     * Version 1: bytes from the PC that may wait for the app to read them, per connection. When a connection's
     * bytes would pass it, the link waits up to {@link #setFullWaitMillis} for the app to read, then
     * closes that connection alone.
     */
    public LinkOptions setReceiveBufferLimit(long bytes) {
        if (bytes < 1) throw new IllegalArgumentException("receive buffer limit below 1 byte");
        receiveBufferLimit = bytes;
        return this;
    }

    /** How long a full receive buffer is waited on. Every connection waits meanwhile, so keep it short. */
    public LinkOptions setFullWaitMillis(long millis) {
        if (millis < 0) throw new IllegalArgumentException("negative wait");
        fullWaitMillis = millis;
        return this;
    }

    public LinkOptions setLog(LinkLog log) {
        this.log = log == null ? LinkLog.NONE : log;
        return this;
    }

    public int getReadBufferSize() {
        return readBufferSize;
    }

    public long getReceiveBufferLimit() {
        return receiveBufferLimit;
    }

    public long getFullWaitMillis() {
        return fullWaitMillis;
    }

    public int getMaxVersion() {
        return maxVersion;
    }

    public int getReceiveWindow() {
        return receiveWindow;
    }

    public int getMaxPayload() {
        return maxPayload;
    }

    public long getVersionWaitMillis() {
        return versionWaitMillis;
    }

    public LinkLog getLog() {
        return log;
    }
}
