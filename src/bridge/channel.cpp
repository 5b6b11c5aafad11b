#include "bridge/channel.h"

#include "base/log.h"
#include "base/run_state.h"
#include "bridge/listener.h"

int channel_dead(const channel *ch) { return ch->dead.load(); }

// A client was accepted: give it an id and a slot, announce it and start its reader. Nothing
// here waits for the USB pipe (but for a slot's last OPEN, below), so clients connecting
// together are all taken at once.
static void conn_open(channel *ch, sock_t client) {
    // Drawn before the slot search, so a refused client uses an id up too.
    std::uint32_t id = ++g_nextConnId;
    // Live before CMD_OPEN leaves, so data the phone sends at once finds its connection.
    int slot = proto_version(ch) == 2
                   ? conn_take_slot_v2(&ch->conns, id, client,
                                       conn_credit{ch->proto.peer.window, PC_WINDOW}, 1)
                   : conn_take_slot(&ch->conns, id, client);
    if (slot < 0) {
        logE("conn table full, rejecting");
        sock_close(client);
        return;
    }
    // The slot's OPEN frame is free again once its last connection's OPEN has gone out. A reader
    // that sent the CLOSE waited for that; a connection whose reader could not start only
    // posted its CLOSE, so its OPEN may still be queued: it goes out before the frame is reused.
    tx_frame *open = &ch->open_frames[slot];
    link_wait(ch, open);
    frame_put_header(ch->open_headers[slot], id, CMD_OPEN, 0);
    open->data = ch->open_headers[slot];
    open->len = static_cast<int>(FRAME_HEADER_LEN);
    if (link_post(ch, open) != 0) {
        // The channel is down: the reader has not started, and the use taken for it is given
        // back here.
        conn_free_slot(&ch->conns, slot);
        conn_release(&ch->conns, slot);
        return;
    }
    logI("conn %u: opened", id);
    // The reader sends the connection's last frame; when it cannot start, this thread does.
    if (conn_thread_start(ch, tcp_reader, slot) != 0) {
        logE("cannot spawn TCP reader thread");
        // Ended while its use is still held, so that a CLOSE from the phone meanwhile finds
        // nothing to close and the socket is closed once, by the release below.
        conn_end end = conn_free_slot(&ch->conns, slot);
        if (end != CONN_END_CHANNEL) link_post_close(ch, id);
        conn_release(&ch->conns, slot);
    }
}

static void accept_loop(channel *ch) {
    while (!g_exit && !ch->dead) {
        // Bounded, so a stop, a dead channel and ended threads are seen soon.
        sock_t client = SOCK_INVALID;
        int r = listener_accept(&ch->listeners, ACCEPT_WAKE_MS, &client);
        if (r < 0) return;
        if (r > 0) conn_open(ch, client);
        conn_threads_join(ch, false);
        conn_linger_sweep(&ch->conns);
    }
}

// While the port cannot be had the phone stays open: a stop, or the phone going away, ends the
// wait for it.
static int channel_should_stop(void *ctx) {
    return g_exit || static_cast<channel *>(ctx)->dead ? 1 : 0;
}

// Starts the link and the USB IN thread; 0, or -1 with the link down again.
static int start_link(channel *ch) {
    if (usb_link_open(ch) != 0) return -1;
    if (thread_start(&ch->in_thread, usb_in_thread, ch) != 0) {
        logE("cannot spawn USB IN thread");
        ch->dead = 1;
        usb_link_close(ch);
        usb_link_free(ch);
        return -1;
    }
    return 0;
}

// Releases and closes the device; nothing is in flight on it any more.
static void close_device(channel *ch) {
    if (ch->iface >= 0) libusb_release_interface(ch->dev, ch->iface);
    ch->iface = -1;
    libusb_close(ch->dev);
    ch->dev = nullptr;
}

channel *channel_create(libusb_context *ctx, libusb_device_handle *dev,
                        const accessory_iface &iface) {
    auto *ch = new channel;
    ch->ctx = ctx;
    ch->dev = dev;
    ch->iface = iface.number;
    ch->ep_in = iface.ep_in;
    ch->ep_out = iface.ep_out;
    ch->port = g_listenPort;
    return ch;
}

void channel_destroy(channel *ch) { delete ch; }

// Waits for the version the phone speaks; clients that connect meanwhile wait to be accepted.
// 0, or -1 when the channel is to end.
static int fix_version(channel *ch) {
    int version = proto_wait(ch);
    if (version == 0) return -1;
    if (version == 2 && credit_grants_start(ch) != 0) {
        ch->dead = 1;
        return -1;
    }
    return 0;
}

void channel_run(channel *ch) {
    if (start_link(ch) != 0) {
        ch->dead = 1;
        close_device(ch);
        return;
    }
    // The probe goes out first, so the phone's answer is on its way while the port is opened.
    int probed = proto_probe(ch);
    if (listener_open(&ch->listeners, ch->port, channel_should_stop, ch) == 0) {
        if (probed == 0 && fix_version(ch) == 0) accept_loop(ch);
        listener_close(&ch->listeners);
    }
    ch->dead = 1;
    ch->ending = 1;
    proto_wake(ch);
    // Every client is shut down first: the connection threads wake, and none of them sends
    // again. A held test point lets go too.
    conn_free_all(&ch->conns);
    conn_wake_held_readers();
    // Transfers in flight are cancelled, not waited out: a phone that takes no more holds
    // nothing up. Event handling goes on until the last callback has come.
    usb_link_close(ch);
    credit_grants_stop(ch);
    usb_in_stop(ch);
    thread_join(ch->in_thread);
    usb_link_free(ch);
    // Only the USB IN thread starts writers, and it has ended: this joins the last of them.
    conn_threads_join(ch, true);
    conn_table_clear(&ch->conns);
    close_device(ch);
    logI("usb channel down, reconnecting...");
}

void run_channel(libusb_context *ctx, libusb_device_handle *dev, const accessory_iface &iface) {
    channel *ch = channel_create(ctx, dev, iface);
    channel_run(ch);
    channel_destroy(ch);
}
