package com.dorvanta.varcelle;

/**
 * Cuts frames out of the accessory's input by their length fields, never by read boundaries:
 * a read may end inside a frame and may hold several.
 *
 * <p>In version 1 a payload length above 16384 is damage. In version 2 it is a frame too big to
 * take: the sink hears of it and its payload is skipped by its length, so the frames after it
 * stay in step (a later version's commands may be of any size).
 */
final class FrameDecoder {
    interface Sink {
        /** A whole frame; the payload is only valid during the call. */
        void onFrame(int id, int command, byte[] buffer, int offset, int length);

        /** A header that is not a frame's: everything held has been dropped. */
        void onDamaged(String what);

        /** Version 2: a frame whose payload is above the limit; its payload is skipped. */
        void onOversized(int id, int command, long length);
    }

    private static final int OK = 0;
    private static final int DAMAGED = 1;
    private static final int OVERSIZED = 2;

    private final Sink sink;
    // The start of a frame that the last read ended inside.
    private final byte[] held = new byte[Frames.HEADER_LENGTH + Frames.MAX_PAYLOAD_V2];
    private int heldLength;
    private int maxPayload = Frames.MAX_PAYLOAD;
    private boolean skipOversized;
    private long skipLeft; // payload bytes of an oversized frame still to pass over

    FrameDecoder(Sink sink) {
        this.sink = sink;
    }

    int held() {
        return heldLength;
    }

    /** Version 2's rule from the next header on: payloads up to {@code max}, bigger ones skipped. */
    void acceptUpTo(int max) {
        if (max > Frames.MAX_PAYLOAD_V2) throw new IllegalArgumentException("payload limit " + max);
        maxPayload = max;
        skipOversized = true;
    }

    /** Version 1's rule again from the next header on (a new run of the PC program negotiates anew). */
    void acceptVersion1() {
        maxPayload = Frames.MAX_PAYLOAD;
        skipOversized = false;
    }

    /** Feeds one read. After damage the rest of the read is dropped too: the next read starts a frame. */
    void feed(byte[] data, int offset, int length) {
        int end = offset + length;
        int pos = skip(offset, end);
        if (heldLength > 0) {
            // Complete the held frame first: its header, then its payload.
            if (heldLength < Frames.HEADER_LENGTH) {
                int take = Math.min(Frames.HEADER_LENGTH - heldLength, end - pos);
                System.arraycopy(data, pos, held, heldLength, take);
                heldLength += take;
                pos += take;
                if (heldLength < Frames.HEADER_LENGTH) return;
                int verdict = check(held, 0);
                if (verdict == DAMAGED) return;
                if (verdict == OVERSIZED) {
                    heldLength = 0;
                    pos = skip(pos, end);
                }
            }
            if (heldLength > 0) {
                int frameLength = Frames.HEADER_LENGTH + (int) Frames.getLength(held, 0);
                int take = Math.min(frameLength - heldLength, end - pos);
                System.arraycopy(data, pos, held, heldLength, take);
                heldLength += take;
                pos += take;
                if (heldLength < frameLength) return;
                heldLength = 0;
                deliver(held, 0);
            }
        }
        while (end - pos >= Frames.HEADER_LENGTH) {
            int verdict = check(data, pos);
            if (verdict == DAMAGED) return;
            if (verdict == OVERSIZED) {
                pos = skip(pos + Frames.HEADER_LENGTH, end);
                continue;
            }
            int frameLength = Frames.HEADER_LENGTH + (int) Frames.getLength(data, pos);
            if (end - pos < frameLength) break;
            deliver(data, pos);
            pos += frameLength;
        }
        System.arraycopy(data, pos, held, 0, end - pos);
        heldLength = end - pos;
    }

    /** Passes over what is left of an oversized payload; the position after it, or {@code end}. */
    private int skip(int pos, int end) {
        int n = (int) Math.min(skipLeft, end - pos);
        skipLeft -= n;
        return pos + n;
    }

    private int check(byte[] buffer, int offset) {
        String damage = null;
        long length = Frames.getLength(buffer, offset);
        if ((buffer[offset] & 0xFF) != Frames.MAGIC_0 || (buffer[offset + 1] & 0xFF) != Frames.MAGIC_1) {
            damage = String.format("bad magic %02X %02X", buffer[offset] & 0xFF, buffer[offset + 1] & 0xFF);
        } else if (length > maxPayload) {
            if (skipOversized) {
                skipLeft = length;
                sink.onOversized(Frames.getInt(buffer, offset + 2), buffer[offset + 6] & 0xFF, length);
                return OVERSIZED;
            }
            damage = "payload length " + length + " above " + maxPayload;
        }
        if (damage == null) return OK;
        heldLength = 0;
        sink.onDamaged(damage);
        return DAMAGED;
    }

    private void deliver(byte[] buffer, int offset) {
        int id = Frames.getInt(buffer, offset + 2);
        int command = buffer[offset + 6] & 0xFF;
        int length = (int) Frames.getLength(buffer, offset);
        sink.onFrame(id, command, buffer, offset + Frames.HEADER_LENGTH, length);
    }
}
