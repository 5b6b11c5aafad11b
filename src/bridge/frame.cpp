/*
 * Turns integers and announcements into wire bytes and back, and cuts the incoming byte stream
 * into frames. Each read goes through frame_append into the caller's buffer; frame_decode or
 * frame_decode_max then dispatches the complete frames and returns the new fill, which the caller
 * passes to the next append. Nothing is kept here between calls.
 */
#include "bridge/frame.h"

#include <cstring>

#include "base/log.h"

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters. Each byte
// is widened before its shift, since a plain int could overflow at << 24. Bytes 00 00 01 00 give
// 65536.
std::uint32_t frame_get_u32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void frame_put_u32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void frame_put_header(std::uint8_t *out, std::uint32_t id, std::uint8_t cmd, std::uint32_t len) {
    out[0] = static_cast<std::uint8_t>(FRAME_MAGIC & 0xFF);
    out[1] = static_cast<std::uint8_t>(FRAME_MAGIC >> 8);
    frame_put_u32(out + 2, id);
    out[6] = cmd;
    frame_put_u32(out + 7, len);
}

// No terminating zero, so sizeof is 8 and the probe comes to 8 + 9 = FRAME_PROBE_LEN.
static const char PROBE_MAGIC[8] = {'V', 'A', 'R', 'C', 'E', 'L', 'L', 'E'};

void frame_put_hello(std::uint8_t *out, const frame_hello &h) {
    out[0] = h.version;
    frame_put_u32(out + 1, h.max_payload);
    frame_put_u32(out + 5, h.window);
}

void frame_put_probe(std::uint8_t *out, const frame_hello &h) {
    memcpy(out, PROBE_MAGIC, sizeof PROBE_MAGIC);
    frame_put_hello(out + sizeof PROBE_MAGIC, h);
}

int frame_get_hello(const std::uint8_t *payload, std::uint32_t len, frame_hello *h) {
    if (len != FRAME_HELLO_LEN) return -1;
    h->version = payload[0];
    h->max_payload = frame_get_u32(payload + 1);
    h->window = frame_get_u32(payload + 5);
    return 0;
}

std::size_t frame_append(std::uint8_t *buf, std::size_t fill, const std::uint8_t *data,
                         std::size_t n) {
    if (fill + n > FRAME_ACC_LEN) {
        memcpy(buf, data, n);
        return n;
    }
    memcpy(buf + fill, data, n);
    return fill + n;
}

std::size_t frame_decode(std::uint8_t *buf, std::size_t fill, frame_dispatch_fn dispatch, void *ctx,
                         frame_resync *resync) {
    return frame_decode_max(buf, fill, FRAME_MAX_PAYLOAD, dispatch, ctx, resync);
}

std::size_t frame_decode_max(std::uint8_t *buf, std::size_t fill, std::uint32_t max_payload,
                             frame_dispatch_fn dispatch, void *ctx, frame_resync *resync) {
    if (resync != nullptr) *resync = FRAME_RESYNC_NONE;
    std::size_t pos = 0;
    while (fill - pos >= FRAME_HEADER_LEN) {
        const std::uint8_t *h = buf + pos;
        // No search for the next magic: the phone writes whole frames per transfer, so the
        // next read is the first place a frame can be trusted to begin.
        if (h[0] != (FRAME_MAGIC & 0xFF) || h[1] != (FRAME_MAGIC >> 8)) {
            logE("frame sync lost, dropping %zu bytes", fill);
            if (resync != nullptr) *resync = FRAME_RESYNC_SYNC_LOST;
            return 0;
        }
        std::uint32_t len = frame_get_u32(h + 7);
        // Tested before completeness: otherwise the decoder would hold bytes waiting for a payload
        // that is not valid anyway. Frames ahead of this one have been dispatched already.
        if (len > max_payload) {
            logE("frame too large (%u), resync", len);
            if (resync != nullptr) *resync = FRAME_RESYNC_TOO_LARGE;
            return 0;
        }
        // Subtracting avoids a sum that could wrap. With 20 bytes held and len 12, only 9 payload
        // bytes are there, so the frame stays for the next read.
        if (fill - pos - FRAME_HEADER_LEN < len) break;
        // The payload points into `buf`, so it holds good only during the callback.
        dispatch(ctx, frame_get_u32(h + 2), h[6], h + FRAME_HEADER_LEN, len);
        pos += FRAME_HEADER_LEN + len;
    }
    if (pos == 0) return fill;
    if (pos == fill) return 0;
    // The two ranges may overlap, which memcpy does not allow.
    memmove(buf, buf + pos, fill - pos);
    return fill - pos;
}
