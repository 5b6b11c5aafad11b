// The two directions of a connection: its reader sends the client's bytes to the phone, and
// dispatch_frame writes the phone's bytes to the client, through its writer once some wait.
#include <condition_variable>
#include <cstdint>

#include "base/log.h"
#include "bridge/channel.h"
#include "bridge/usb_link.h"

static std::atomic<int> g_connThreads{0};

int conn_thread_count() { return g_connThreads.load(); }
void conn_thread_ended() { g_connThreads--; }

int conn_thread_start(thread_fn fn, int slot) {
    thread_t t;
    // Counted before it runs, so that it is never seen ended before it was counted.
    g_connThreads++;
    if (thread_start(&t, fn, reinterpret_cast<void *>(static_cast<std::intptr_t>(slot))) != 0) {
        g_connThreads--;
        return -1;
    }
    thread_detach(t);
    return 0;
}

// The reader hold of the tests: 0 off, 1 armed, 2 a reader waits.
static std::mutex g_holdMutex;
static std::condition_variable g_holdWake;
static int g_hold = 0;

void conn_inject_hold_reader() {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_hold = 1;
}

void conn_inject_release_reader() {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_hold = 0;
    g_holdWake.notify_all();
}

int conn_held_readers() {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    return g_hold == 2;
}

static void reader_hold_point() {
    std::unique_lock<std::mutex> lock(g_holdMutex);
    if (g_hold != 1) return;
    g_hold = 2;
    while (g_hold == 2)
        g_holdWake.wait(lock);
}

// Frames of one reader: while one goes out, the next receive fills the other, so the pipe is
// not left idle while the reader waits on its client.
struct reader_frames {
    std::uint8_t buf[2][FRAME_BUF_LEN];
    tx_frame frame[2];
    int queued[2] = {0, 0};
};

void *tcp_reader_thread(void *arg) {
    int slot = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    std::uint32_t id, gen;
    sock_t s;
    conn_get(slot, &id, &s, &gen);
    reader_frames rf;
    int link_ok = 1;
    for (int k = 0;; k ^= 1) {
        tx_frame *f = &rf.frame[k];
        if (rf.queued[k]) {
            rf.queued[k] = 0;
            if (link_wait(f) != 0) {
                link_ok = 0;
                break;
            }
        }
        std::uint8_t *payload = rf.buf[k] + FRAME_HEADER_LEN;
        long n;
        do {
            n = sock_recv(s, payload, FRAME_MAX_PAYLOAD);
        } while (n < 0 && sock_error_is_intr(sock_error()));
        if (n <= 0) break;  // the client closed or failed, or its connection was ended
        // Once the phone has closed, the client's bytes have nowhere to go; the reader goes on
        // receiving until the phone's last data has been written and the socket is shut down.
        if (!conn_live(slot)) continue;
        reader_hold_point();
        frame_put_header(rf.buf[k], id, CMD_DATA, static_cast<std::uint32_t>(n));
        f->data = rf.buf[k];
        f->len = static_cast<int>(FRAME_HEADER_LEN + n);
        // Queued only on this connection's own channel: after its end nothing goes out.
        if (link_submit(gen, f) != 0) {
            link_ok = 0;
            break;
        }
        rf.queued[k] = 1;
    }
    // The frames still on their way go first: CLOSE is the last frame of an id.
    for (int k = 0; k < 2; k++) {
        if (rf.queued[k] && link_wait(&rf.frame[k]) != 0) link_ok = 0;
    }
    conn_end end = conn_free_slot(slot);
    // After a failed send the channel is down and the phone cannot be told.
    if (link_ok && end != CONN_END_CHANNEL) {
        if (end == CONN_END_NONE) logI("conn %u: tcp closed", id);
        link_send(gen, CMD_CLOSE, id, nullptr, 0);
    }
    conn_release(slot);
    conn_thread_ended();
    return nullptr;
}

// Writes all `len` bytes; 0, or -1 with the socket error in `err`.
static int send_all(sock_t s, const std::uint8_t *p, std::size_t len, int *err) {
    while (len > 0) {
        long n = sock_send(s, p, len);
        if (n < 0) {
            int e = sock_error();
            if (sock_error_is_intr(e)) continue;
            *err = e;
            return -1;
        }
        if (n == 0) {
            *err = sock_error();
            return -1;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

void *tcp_writer_thread(void *arg) {
    int slot = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    std::uint32_t id, gen;
    sock_t s;
    conn_get(slot, &id, &s, &gen);
    for (;;) {
        const std::uint8_t *p = nullptr;
        std::size_t n = backlog_peek(slot, &p);
        if (n == 0) break;
        int err = 0;
        // Blocking: only this connection waits for its client.
        if (send_all(s, p, n, &err) != 0) {
            // A write that failed because the connection was ended elsewhere (client gone,
            // channel ending) needs no report: whoever ended it has said what there was to say.
            if (conn_fail(slot)) logE("conn %u: tcp send failed (%d)", id, err);
            break;
        }
        backlog_consume(slot, n);
    }
    conn_release(slot);
    conn_thread_ended();
    return nullptr;
}

// The first bytes held for the client of `slot`: its writer starts and takes over the caller's
// use of the slot. When it cannot start, the connection ends (its reader sends the CLOSE).
static void start_writer(int slot) {
    if (conn_thread_start(tcp_writer_thread, slot) == 0) return;
    logE("cannot spawn TCP writer thread");
    // A connection the phone closed meanwhile waits for its held bytes to be written: shut it.
    if (!conn_fail(slot)) conn_free_slot(slot);
    conn_release(slot);
}

void dispatch_frame(std::uint32_t id, std::uint8_t cmd, const std::uint8_t *payload,
                    std::uint32_t len) {
    if (cmd == CMD_DATA) {
        sock_t s;
        int slot = conn_acquire(id, &s);
        if (slot < 0) {
            // The phone holds an id the PC has dropped. While the connection is still being
            // torn down, its reader's CLOSE is on the way already.
            if (!conn_known(id)) link_post_close(id);
            return;
        }
        backlog_result r = len > 0 ? backlog_push(slot, s, payload, len) : BACKLOG_TAKEN;
        if (r == BACKLOG_FULL && conn_fail(slot)) logE("conn %u: client not reading, closing", id);
        if (r == BACKLOG_START_WRITER)
            start_writer(slot);
        else
            conn_release(slot);
    } else if (cmd == CMD_CLOSE) {
        conn_close_from_phone(id);
        logI("conn %u: phone closed", id);
    } else {
        logE("unknown cmd %d from phone", cmd);
    }
}
