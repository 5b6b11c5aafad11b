#include "bridge/frame.h"

#include <cstring>

#include "base/log.h"

static std::uint32_t get_u32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

static void put_u32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void frame_put_header(std::uint8_t *out, std::uint32_t id, std::uint8_t cmd, std::uint32_t len) {
    out[0] = static_cast<std::uint8_t>(FRAME_MAGIC & 0xFF);
    out[1] = static_cast<std::uint8_t>(FRAME_MAGIC >> 8);
    put_u32(out + 2, id);
    out[6] = cmd;
    put_u32(out + 7, len);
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
        std::uint32_t len = get_u32(h + 7);
        if (len > FRAME_MAX_PAYLOAD) {
            logE("frame too large (%u), resync", len);
            if (resync != nullptr) *resync = FRAME_RESYNC_TOO_LARGE;
            return 0;
        }
        if (fill - pos - FRAME_HEADER_LEN < len) break;
        dispatch(ctx, get_u32(h + 2), h[6], h + FRAME_HEADER_LEN, len);
        pos += FRAME_HEADER_LEN + len;
    }
    if (pos == 0) return fill;
    if (pos == fill) return 0;
    memmove(buf, buf + pos, fill - pos);
    return fill - pos;
}
