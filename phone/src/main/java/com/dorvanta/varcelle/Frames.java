package com.dorvanta.varcelle;

/** The frame format of protocol version 1: an 11-byte header, then the payload. */
final class Frames {
    static final int MAGIC_0 = 0xA0;
    static final int MAGIC_1 = 0x5A;
    static final int HEADER_LENGTH = 11;
    static final int MAX_PAYLOAD = 16384;
    static final int MAX_FRAME = HEADER_LENGTH + MAX_PAYLOAD;

    static final int CMD_OPEN = 1;
    static final int CMD_DATA = 2;
    static final int CMD_CLOSE = 3;

    private Frames() {}

    /** Writes a header at {@code offset}: magic, id, command and payload length, little-endian. */
    static void putHeader(byte[] buffer, int offset, int id, int command, int payloadLength) {
        buffer[offset] = (byte) MAGIC_0;
        buffer[offset + 1] = (byte) MAGIC_1;
        putInt(buffer, offset + 2, id);
        buffer[offset + 6] = (byte) command;
        putInt(buffer, offset + 7, payloadLength);
    }

    /** A whole frame in one array. */
    static byte[] frame(int id, int command, byte[] payload, int offset, int length) {
        byte[] frame = new byte[HEADER_LENGTH + length];
        putHeader(frame, 0, id, command, length);
        System.arraycopy(payload, offset, frame, HEADER_LENGTH, length);
        return frame;
    }

    static byte[] frame(int id, int command) {
        return frame(id, command, new byte[0], 0, 0);
    }

    static void putInt(byte[] buffer, int offset, int value) {
        buffer[offset] = (byte) value;
        buffer[offset + 1] = (byte) (value >>> 8);
        buffer[offset + 2] = (byte) (value >>> 16);
        buffer[offset + 3] = (byte) (value >>> 24);
    }

    static int getInt(byte[] buffer, int offset) {
        return (buffer[offset] & 0xFF)
                | (buffer[offset + 1] & 0xFF) << 8
                | (buffer[offset + 2] & 0xFF) << 16
                | (buffer[offset + 3] & 0xFF) << 24;
    }

    /** The payload length of a header as an unsigned value, so a huge one cannot look negative. */
    static long getLength(byte[] buffer, int offset) {
        return getInt(buffer, offset + 7) & 0xFFFFFFFFL;
    }
}
