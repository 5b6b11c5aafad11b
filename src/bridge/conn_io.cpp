// The two directions of a connection: its reader sends the client's bytes to the phone, and
// dispatch_frame writes the phone's bytes to the client, through its writer once some wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <new>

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

static std::atomic<int> g_frameAllocFailures{0};

void conn_inject_frame_alloc_failures(int n) { g_frameAllocFailures = n; }

// Frames of one reader: while some go out, the next receive fills another, so the pipe is not
// left idle while the reader waits on its client or hears of a frame that has gone out. Their
// buffers are taken once, each as big as the largest frame this reader sends: a connection of
// version 2 may send payloads of up to 64 KiB, too much to keep four of on a thread's stack.
// As many frames as fill the link's transfers in flight, within READER_BYTES: a fast link drains
// a few small frames before their sender hears they are gone.
constexpr int READER_FRAMES = USB_OUT_XFERS;
constexpr std::size_t READER_BYTES = 256 * 1024;
struct reader_frames {
    std::unique_ptr<std::uint8_t[]> mem;
    std::size_t stride = 0;  // bytes of one frame's buffer
    int count = 0;           // frames in use, 4 to READER_FRAMES
    tx_frame frame[READER_FRAMES];
    int queued[READER_FRAMES] = {};

    // 0, or -1 when the memory cannot be had.
    int alloc(std::uint32_t max_payload) {
        stride = FRAME_HEADER_LEN + max_payload;
        std::size_t fit = READER_BYTES / stride;
        count = fit < 4 ? 4 : fit > READER_FRAMES ? READER_FRAMES : static_cast<int>(fit);
        int fail = g_frameAllocFailures.load();
        while (fail > 0 && !g_frameAllocFailures.compare_exchange_weak(fail, fail - 1)) {
        }
        if (fail > 0) return -1;
        mem.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(count) * stride]);
        return mem != nullptr ? 0 : -1;
    }
    std::uint8_t *buf(int k) { return mem.get() + static_cast<std::size_t>(k) * stride; }
};

// The largest payload the reader of a connection sends: the phone's own limit in version 2, so
// that a fast client's bytes cross in fewer, bigger transfers.
static std::uint32_t reader_max_payload(const channel *ch, int v2) {
    if (!v2) return FRAME_MAX_PAYLOAD;
    std::uint32_t most = ch->proto.peer.max_payload;
    return most < FRAME_V2_MAX_PAYLOAD ? most : FRAME_V2_MAX_PAYLOAD;
}

// One receive from the client, retried when interrupted.
static long recv_client(sock_t s, std::uint8_t *buf, std::size_t len) {
    long n;
    do {
        n = sock_recv(s, buf, len);
    } while (n < 0 && sock_error_is_intr(sock_error()));
    return n;
}

// Version 2: the client ended its input. The frames still on their way go first, then SHUT;
// the connection stays until the phone is done too. 1 when both sides ended with SHUT, 0 when it
// ended otherwise, -1 when the link failed.
static int reader_shut(channel *ch, int slot, std::uint32_t id, reader_frames *rf) {
    for (int k = 0; k < rf->count; k++) {
        if (!rf->queued[k]) continue;
        rf->queued[k] = 0;
        if (link_wait(ch, &rf->frame[k]) != 0) return -1;
    }
    if (send_frame(ch, CMD_SHUT, id, nullptr, 0) != 0) return -1;
    credit_shut_sent(&ch->conns, slot);
    return credit_wait_end(&ch->conns, slot);
}

void tcp_reader(channel *ch, int slot) {
    std::uint32_t id;
    sock_t s;
    conn_get(&ch->conns, slot, &id, &s);
    tcp_reader_run(ch, slot, id, s);
}

void tcp_reader_run(channel *ch, int slot, std::uint32_t id, sock_t s) {
    conn_table *t = &ch->conns;
    const int v2 = conn_is_v2(t, slot);
    const std::uint32_t most = reader_max_payload(ch, v2);
    reader_frames rf;
    int link_ok = 1;
    int shut_both = 0;
    if (rf.alloc(most) != 0) {
        // Ends like a connection whose client went away: the phone is told with CLOSE.
        if (conn_fail(t, slot)) logE("conn %u: out of memory for its frames, closing", id);
    }
    for (int k = 0; rf.mem != nullptr; k = (k + 1) % rf.count) {
        tx_frame *f = &rf.frame[k];
        if (rf.queued[k]) {
            rf.queued[k] = 0;
            if (link_wait(ch, f) != 0) {
                link_ok = 0;
                break;
            }
        }
        // Version 2: no more than the phone has room for.
        std::uint32_t room = v2 ? credit_wait_send(t, slot, most) : most;
        if (room == 0) break;  // the connection ended while it waited
        std::uint8_t *payload = rf.buf(k) + FRAME_HEADER_LEN;
        long n = recv_client(s, payload, room);
        if (n == 0 && v2 && conn_live(t, slot)) {
            int r = reader_shut(ch, slot, id, &rf);
            if (r < 0) link_ok = 0;
            shut_both = r > 0;
            break;
        }
        if (n <= 0) break;  // the client closed or failed, or its connection was ended
        // Once the phone has closed, the client's bytes have nowhere to go; the reader goes on
        // receiving until the client closes too or its socket is shut down.
        if (!conn_live(t, slot)) continue;
        reader_hold_point(ch);
        if (v2) credit_spend(t, slot, static_cast<std::uint32_t>(n));
        frame_put_header(rf.buf(k), id, CMD_DATA, static_cast<std::uint32_t>(n));
        f->data = rf.buf(k);
        f->len = static_cast<int>(FRAME_HEADER_LEN + n);
        if (link_submit(ch, f) != 0) {
            link_ok = 0;
            break;
        }
        rf.queued[k] = 1;
    }
    // The frames still on their way go first: CLOSE is the last frame of an id.
    for (int k = 0; k < rf.count; k++) {
        if (rf.queued[k] && link_wait(ch, &rf.frame[k]) != 0) link_ok = 0;
    }
    // In version 2 a connection both sides shut, or one the phone closed, needs no CLOSE.
    int quiet = v2 && (shut_both || conn_phone_closed(t, slot));
    conn_end end = conn_free_slot(t, slot);
    // After a failed send the channel is down and the phone cannot be told.
    if (link_ok && end != CONN_END_CHANNEL) {
        if (end == CONN_END_NONE) logI("conn %u: tcp closed", id);
        if (!quiet) send_frame(ch, CMD_CLOSE, id, nullptr, 0);
    }
    conn_release(t, slot);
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
        credit_taken(ch, slot, n);
    }
    conn_release(&ch->conns, slot);
}

// The first bytes held for the client of `slot`: its writer starts and takes over the caller's
// use of the slot. When it cannot start, the connection ends (its reader sends the CLOSE).
void conn_start_writer(channel *ch, int slot) {
    if (conn_thread_start(ch, tcp_writer, slot) == 0) return;
    logE("cannot spawn TCP writer thread");
    // A connection the phone closed meanwhile waits for its held bytes to be written: shut it.
    if (!conn_fail(&ch->conns, slot)) conn_free_slot(&ch->conns, slot);
    conn_release(&ch->conns, slot);
}
