package com.dorvanta.varcelle;

/**
 * Cuts frames out of the accessory's input by their length fields, never by read boundaries:
 * a read may end inside a frame and may hold several.
 */
final class FrameDecoder {
    interface Sink {
        /** A whole frame; the payload is only valid during the call. */
        void onFrame(int id, int command, byte[] buffer, int offset, int length);

        /** A header that is not a frame's: everything held has been dropped. */
        void onDamaged(String what);
    }

    private final Sink sink;
    // The start of a frame that the last read ended inside.
    private final byte[] held = new byte[Frames.MAX_FRAME];
    private int heldLength;

    FrameDecoder(Sink sink) {
        this.sink = sink;
    }

    int held() {
        return heldLength;
    }

    /** Feeds one read. After damage the rest of the read is dropped too: the next read starts a frame. */
    void feed(byte[] data, int offset, int length) {
        int end = offset + length;
        int pos = offset;
        if (heldLength > 0) {
            // Complete the held frame first: its header, then its payload.
            if (heldLength < Frames.HEADER_LENGTH) {
                int take = Math.min(Frames.HEADER_LENGTH - heldLength, end - pos);
                System.arraycopy(data, pos, held, heldLength, take);
                heldLength += take;
                pos += take;
                if (heldLength < Frames.HEADER_LENGTH) return;
                if (!headerOk(held, 0)) return;
            }
            int frameLength = Frames.HEADER_LENGTH + (int) Frames.getLength(held, 0);
            int take = Math.min(frameLength - heldLength, end - pos);
            System.arraycopy(data, pos, held, heldLength, take);
            heldLength += take;
            pos += take;
            if (heldLength < frameLength) return;
            heldLength = 0;
            deliver(held, 0);
        }
        while (end - pos >= Frames.HEADER_LENGTH) {
            if (!headerOk(data, pos)) return;
            int frameLength = Frames.HEADER_LENGTH + (int) Frames.getLength(data, pos);
            if (end - pos < frameLength) break;
            deliver(data, pos);
            pos += frameLength;
        }
        System.arraycopy(data, pos, held, 0, end - pos);
        heldLength = end - pos;
    }

    private boolean headerOk(byte[] buffer, int offset) {
        String damage = null;
        if ((buffer[offset] & 0xFF) != Frames.MAGIC_0 || (buffer[offset + 1] & 0xFF) != Frames.MAGIC_1) {
            damage = String.format("bad magic %02X %02X", buffer[offset] & 0xFF, buffer[offset + 1] & 0xFF);
        } else if (Frames.getLength(buffer, offset) > Frames.MAX_PAYLOAD) {
            damage = "payload length " + Frames.getLength(buffer, offset) + " above " + Frames.MAX_PAYLOAD;
        }
        if (damage == null) return true;
        heldLength = 0;
        sink.onDamaged(damage);
        return false;
    }

    private void deliver(byte[] buffer, int offset) {
        int id = Frames.getInt(buffer, offset + 2);
        int command = buffer[offset + 6] & 0xFF;
        int length = (int) Frames.getLength(buffer, offset);
        sink.onFrame(id, command, buffer, offset + Frames.HEADER_LENGTH, length);
    }
}
