package com.dorvanta.varcelle;

/**
 * The frame format: an 11-byte header, then the payload. Version 1 has OPEN, DATA and CLOSE with
 * payloads up to 16384 bytes; version 2 adds HELLO, CREDIT and SHUT, and payloads up to what each
 * side announced.
 */
final class Frames {
    static final int MAGIC_0 = 0xA0;
    static final int MAGIC_1 = 0x5A;
    static final int HEADER_LENGTH = 11;
    static final int MAX_PAYLOAD = 16384;
    static final int MAX_FRAME = HEADER_LENGTH + MAX_PAYLOAD;
    /** The largest payload this library takes or sends in version 2, whatever the PC announces. */
    static final int MAX_PAYLOAD_V2 = 65536;

    static final int CMD_OPEN = 1;
    static final int CMD_DATA = 2;
    static final int CMD_CLOSE = 3;
    static final int CMD_HELLO = 4;
    static final int CMD_CREDIT = 5;
    static final int CMD_SHUT = 6;

    /** The id of negotiation frames; the PC's connections start at 2 and the app's at FIRST_APP_ID. */
    static final int CONTROL_ID = 0;
    static final int FIRST_APP_ID = 0x80000000;
    static final byte[] PROBE_MAGIC = {'V', 'A', 'R', 'C', 'E', 'L', 'L', 'E'};
    static final int PROBE_LENGTH = 17;
    static final int HELLO_LENGTH = 9;
    /** The most credit a side may hold on one connection. */
    static final long MAX_CREDIT = Integer.MAX_VALUE;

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

    /** HELLO: version, the largest DATA payload the sender takes, the credit it grants per connection. */
    static byte[] hello(int version, int maxPayload, int window) {
        byte[] payload = new byte[HELLO_LENGTH];
        payload[0] = (byte) version;
        putInt(payload, 1, maxPayload);
        putInt(payload, 5, window);
        return frame(CONTROL_ID, CMD_HELLO, payload, 0, payload.length);
    }

    static byte[] credit(int id, int bytes) {
        byte[] payload = new byte[4];
        putInt(payload, 0, bytes);
        return frame(id, CMD_CREDIT, payload, 0, payload.length);
    }

    /** The app's OPEN of a connection to a port of the PC: the port as an unsigned 16-bit number. */
    static byte[] openToPort(int id, int port) {
        byte[] payload = {(byte) port, (byte) (port >>> 8)};
        return frame(id, CMD_OPEN, payload, 0, payload.length);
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

    static long getUnsigned(byte[] buffer, int offset) {
        return getInt(buffer, offset) & 0xFFFFFFFFL;
    }

    /** The payload length of a header as an unsigned value, so a huge one cannot look negative. */
    static long getLength(byte[] buffer, int offset) {
        return getInt(buffer, offset + 7) & 0xFFFFFFFFL;
    }
}
