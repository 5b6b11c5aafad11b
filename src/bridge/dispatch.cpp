// Applies the phone's frames to the connections of a channel: the decoder's callback.
#include <cstdint>

#include "base/log.h"
#include "bridge/channel.h"
#include "bridge/reverse.h"

static void dispatch_data(channel *ch, std::uint32_t id, const std::uint8_t *payload,
                          std::uint32_t len) {
    conn_table *t = &ch->conns;
    sock_t s;
    int slot = conn_acquire(t, id, &s);
    if (slot < 0) {
        // The phone holds an id the PC has dropped. While the connection is still being
        // torn down, its reader's CLOSE is on the way already.
        if (!conn_known(t, id)) link_post_close(ch, id);
        return;
    }
    if (conn_is_v2(t, slot)) {
        std::uint32_t had = 0;
        credit_check c = credit_receive(t, slot, len, &had);
        if (c != CREDIT_OK && conn_fail(t, slot)) {
            if (c == CREDIT_EXCEEDED)
                logE("conn %u: phone sent %u bytes with credit for %u, closing", id, len, had);
            else
                logE("conn %u: phone sent data after its shut, closing", id);
        }
        if (c != CREDIT_OK) {
            conn_release(t, slot);
            return;
        }
    }
    std::size_t written = 0;
    // Only the USB IN thread adds to a backlog, so room seen here is still there when it pushes.
    // While it waits for room, the link's events are handled elsewhere: frames to the phone,
    // every other client's among them, keep going out.
    int waits = len > 0 && backlog_would_wait(t, slot, len);
    if (waits) usb_events_release(ch);
    backlog_result r =
        len > 0 ? backlog_push_counted(t, slot, s, payload, len, &written) : BACKLOG_TAKEN;
    if (waits) usb_events_take(ch);
    credit_taken(ch, slot, written);
    if (r == BACKLOG_FULL && conn_fail(t, slot)) logE("conn %u: client not reading, closing", id);
    if (r == BACKLOG_START_WRITER)
        conn_start_writer(ch, slot);
    else
        conn_release(t, slot);
}

static void dispatch_credit(channel *ch, std::uint32_t id, const std::uint8_t *payload,
                            std::uint32_t len) {
    conn_table *t = &ch->conns;
    if (len == FRAME_CREDIT_LEN && credit_add(t, id, frame_get_u32(payload)) == 0) return;
    sock_t s;
    int slot = conn_acquire(t, id, &s);
    if (slot < 0) return;
    if (conn_fail(t, slot)) {
        if (len == FRAME_CREDIT_LEN)
            logE("conn %u: phone granted credit beyond %u bytes, closing", id, FRAME_CREDIT_MAX);
        else
            logE("conn %u: bad credit frame from phone (%u bytes), closing", id, len);
    }
    conn_release(t, slot);
}

void dispatch_frame(void *ctx, std::uint32_t id, std::uint8_t cmd, const std::uint8_t *payload,
                    std::uint32_t len) {
    auto *ch = static_cast<channel *>(ctx);
    conn_table *t = &ch->conns;
    // Id 0 is never a connection: the phone's answer to the probe, whatever the version.
    if (id == FRAME_CONTROL_ID && (cmd == CMD_HELLO || cmd == CMD_CLOSE)) {
        proto_control(ch, cmd, payload, len);
        return;
    }
    int v2 = proto_version(ch) == 2;
    if (cmd == CMD_DATA) {
        dispatch_data(ch, id, payload, len);
    } else if (cmd == CMD_CLOSE) {
        conn_close_from_phone(t, id);
        logI("conn %u: phone closed", id);
    } else if (v2 && cmd == CMD_CREDIT) {
        dispatch_credit(ch, id, payload, len);
    } else if (v2 && cmd == CMD_SHUT) {
        conn_shut_from_phone(t, id);
    } else if (v2 && cmd == CMD_OPEN) {
        reverse_open(ch, id, payload, len);
    } else {
        // Skipped by its length: a later version may add commands this one does not know.
        logE("unknown cmd %d from phone", cmd);
    }
}
