#include "bridge/reverse.h"

#include "base/log.h"
#include "base/run_state.h"
#include "bridge/channel.h"

// The reader of a connection the phone opened: it connects, then carries the client's bytes as
// any reader does. Until the connect is done the phone's data is held.
static void reverse_reader(channel *ch, int slot) {
    conn_table *t = &ch->conns;
    std::uint32_t id;
    sock_t s;
    conn_get(t, slot, &id, &s);
    int port = conn_port(t, slot);
    // Blocking, but on loopback an answer comes at once, and only this connection waits.
    if (sock_connect4(s, "127.0.0.1", port) != 0) {
        int err = sock_error();
        if (conn_fail(t, slot)) logE("conn %u: connect to 127.0.0.1:%d failed (%d)", id, port, err);
        conn_end end = conn_free_slot(t, slot);
        if (end != CONN_END_CHANNEL && !conn_phone_closed(t, slot))
            send_frame(ch, CMD_CLOSE, id, nullptr, 0);
        conn_release(t, slot);
        return;
    }
    conn_set_ready(t, slot);
    tcp_reader_run(ch, slot, id, s);
}

void reverse_open(channel *ch, std::uint32_t id, const std::uint8_t *payload, std::uint32_t len) {
    conn_table *t = &ch->conns;
    if (id < FRAME_PHONE_ID_FIRST || len != FRAME_OPEN_PORT_LEN) {
        logE("conn %u: bad open from phone, refused", id);
        link_post_close(ch, id);
        return;
    }
    if (conn_known(t, id)) {
        logE("conn %u: opened twice by phone, ignored", id);
        return;
    }
    int port = payload[0] | payload[1] << 8;
    if (!reverse_port_allowed(port)) {
        logE("conn %u: phone asked for port %d, which is not allowed (-r), refused", id, port);
        link_post_close(ch, id);
        return;
    }
    sock_t s = sock_tcp4();
    if (s == SOCK_INVALID) {
        logE("socket() failed: %d", sock_error());
        link_post_close(ch, id);
        return;
    }
    int slot = conn_take_slot_v2(t, id, s, conn_credit{ch->proto.peer.window, PC_WINDOW}, 0);
    if (slot < 0) {
        logE("conn table full, rejecting");
        sock_close(s);
        link_post_close(ch, id);
        return;
    }
    conn_set_port(t, slot, port);
    logI("conn %u: opened by phone to 127.0.0.1:%d", id, port);
    if (conn_thread_start(ch, reverse_reader, slot) != 0) {
        logE("cannot spawn TCP reader thread");
        conn_end end = conn_free_slot(t, slot);
        if (end != CONN_END_CHANNEL) link_post_close(ch, id);
        conn_release(t, slot);
    }
}
