// The two directions of a connection: its reader sends the client's bytes to the phone, and
// dispatch_frame writes the phone's bytes to the client, through its writer once some wait.
#include <condition_variable>
#include <cstdint>

#include "base/log.h"
#include "bridge/channel.h"

// A connection thread of a channel; joined by the channel once it has ended.
struct conn_thread {
    channel *ch;
    conn_thread_fn fn;
    int slot;
    thread_t t{};
    std::atomic<int> done{0};
};

static std::atomic<int> g_connThreads{0};

int conn_thread_count() { return g_connThreads.load(); }

static void *conn_thread_main(void *arg) {
    auto *rec = static_cast<conn_thread *>(arg);
    rec->fn(rec->ch, rec->slot);
    g_connThreads--;
    rec->done = 1;
    return nullptr;
}

int conn_thread_start(channel *ch, conn_thread_fn fn, int slot) {
    auto *rec = new conn_thread{ch, fn, slot};
    std::lock_guard<std::mutex> lock(ch->threads_mutex);
    // Counted before it runs, so that it is never seen ended before it was counted.
    g_connThreads++;
    if (thread_start(&rec->t, conn_thread_main, rec) != 0) {
        g_connThreads--;
        delete rec;
        return -1;
    }
    ch->threads.push_back(rec);
    return 0;
}

void conn_threads_join(channel *ch, bool all) {
    std::vector<conn_thread *> ended;
    {
        std::lock_guard<std::mutex> lock(ch->threads_mutex);
        std::vector<conn_thread *> &v = ch->threads;
        for (std::size_t i = 0; i < v.size();) {
            if (all || v[i]->done) {
                ended.push_back(v[i]);
                v[i] = v.back();
                v.pop_back();
            } else {
                i++;
            }
        }
    }
    for (conn_thread *rec : ended) {
        thread_join(rec->t);
        delete rec;
    }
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

void conn_wake_held_readers() {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holdWake.notify_all();
}

static void reader_hold_point(channel *ch) {
    std::unique_lock<std::mutex> lock(g_holdMutex);
    if (g_hold != 1) return;
    g_hold = 2;
    while (g_hold == 2 && !ch->ending)
        g_holdWake.wait(lock);
    if (g_hold == 2) g_hold = 0;
}

// Frames of one reader: while some go out, the next receive fills another, so the pipe is not
// left idle while the reader waits on its client or hears of a frame that has gone out.
constexpr int READER_FRAMES = 4;
struct reader_frames {
    std::uint8_t buf[READER_FRAMES][FRAME_BUF_LEN];
    tx_frame frame[READER_FRAMES];
    int queued[READER_FRAMES] = {};
};

// One receive from the client, retried when interrupted.
static long recv_client(sock_t s, std::uint8_t *buf, std::size_t len) {
    long n;
    do {
        n = sock_recv(s, buf, len);
    } while (n < 0 && sock_error_is_intr(sock_error()));
    return n;
}

void tcp_reader(channel *ch, int slot) {
    std::uint32_t id;
    sock_t s;
    conn_get(&ch->conns, slot, &id, &s);
    reader_frames rf;
    int link_ok = 1;
    for (int k = 0;; k = (k + 1) % READER_FRAMES) {
        tx_frame *f = &rf.frame[k];
        if (rf.queued[k]) {
            rf.queued[k] = 0;
            if (link_wait(ch, f) != 0) {
                link_ok = 0;
                break;
            }
        }
        std::uint8_t *payload = rf.buf[k] + FRAME_HEADER_LEN;
        long n = recv_client(s, payload, FRAME_MAX_PAYLOAD);
        if (n <= 0) break;  // the client closed or failed, or its connection was ended
        // Once the phone has closed, the client's bytes have nowhere to go; the reader goes on
        // receiving until the client closes too or its socket is shut down.
        if (!conn_live(&ch->conns, slot)) continue;
        reader_hold_point(ch);
        frame_put_header(rf.buf[k], id, CMD_DATA, static_cast<std::uint32_t>(n));
        f->data = rf.buf[k];
        f->len = static_cast<int>(FRAME_HEADER_LEN + n);
        if (link_submit(ch, f) != 0) {
            link_ok = 0;
            break;
        }
        rf.queued[k] = 1;
    }
    // The frames still on their way go first: CLOSE is the last frame of an id.
    for (int k = 0; k < READER_FRAMES; k++) {
        if (rf.queued[k] && link_wait(ch, &rf.frame[k]) != 0) link_ok = 0;
    }
    conn_end end = conn_free_slot(&ch->conns, slot);
    // After a failed send the channel is down and the phone cannot be told.
    if (link_ok && end != CONN_END_CHANNEL) {
        if (end == CONN_END_NONE) logI("conn %u: tcp closed", id);
        send_frame(ch, CMD_CLOSE, id, nullptr, 0);
    }
    conn_release(&ch->conns, slot);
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

void tcp_writer(channel *ch, int slot) {
    std::uint32_t id;
    sock_t s;
    conn_get(&ch->conns, slot, &id, &s);
    for (;;) {
        const std::uint8_t *p = nullptr;
        std::size_t n = backlog_peek(&ch->conns, slot, &p);
        if (n == 0) break;
        int err = 0;
        // Blocking: only this connection waits for its client.
        if (send_all(s, p, n, &err) != 0) {
            // A write that failed because the connection was ended elsewhere (client gone,
            // channel ending) needs no report: whoever ended it has said what there was to say.
            if (conn_fail(&ch->conns, slot)) logE("conn %u: tcp send failed (%d)", id, err);
            break;
        }
        backlog_consume(&ch->conns, slot, n);
    }
    conn_release(&ch->conns, slot);
}

// The first bytes held for the client of `slot`: its writer starts and takes over the caller's
// use of the slot. When it cannot start, the connection ends (its reader sends the CLOSE).
static void start_writer(channel *ch, int slot) {
    if (conn_thread_start(ch, tcp_writer, slot) == 0) return;
    logE("cannot spawn TCP writer thread");
    // A connection the phone closed meanwhile waits for its held bytes to be written: shut it.
    if (!conn_fail(&ch->conns, slot)) conn_free_slot(&ch->conns, slot);
    conn_release(&ch->conns, slot);
}

void dispatch_frame(void *ctx, std::uint32_t id, std::uint8_t cmd, const std::uint8_t *payload,
                    std::uint32_t len) {
    auto *ch = static_cast<channel *>(ctx);
    conn_table *t = &ch->conns;
    if (cmd == CMD_DATA) {
        sock_t s;
        int slot = conn_acquire(t, id, &s);
        if (slot < 0) {
            // The phone holds an id the PC has dropped. While the connection is still being
            // torn down, its reader's CLOSE is on the way already.
            if (!conn_known(t, id)) link_post_close(ch, id);
            return;
        }
        backlog_result r = len > 0 ? backlog_push(t, slot, s, payload, len) : BACKLOG_TAKEN;
        if (r == BACKLOG_FULL && conn_fail(t, slot))
            logE("conn %u: client not reading, closing", id);
        if (r == BACKLOG_START_WRITER)
            start_writer(ch, slot);
        else
            conn_release(t, slot);
    } else if (cmd == CMD_CLOSE) {
        conn_close_from_phone(t, id);
        logI("conn %u: phone closed", id);
    } else {
        logE("unknown cmd %d from phone", cmd);
    }
}
