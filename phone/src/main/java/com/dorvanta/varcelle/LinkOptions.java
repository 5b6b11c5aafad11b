package com.dorvanta.varcelle;

/** Settings of an {@link AccessoryLink}; the defaults suit a phone. */
public final class LinkOptions {
    private int readBufferSize = 65536;
    private long receiveBufferLimit = 4L << 20;
    private long fullWaitMillis = 1000;
    private LinkLog log = LinkLog.STDERR;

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
     * Bytes from the PC that may wait for the app to read them, per connection. When a connection's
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

    public LinkLog getLog() {
        return log;
    }
}
