#include "bridge/conn_table.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

conn g_conns[CONN_MAX];
std::mutex g_connMutex;
std::atomic<std::uint32_t> g_nextConnId{1};

// Chunks of a backlog. A chunk is given back once its last byte has been written, except the
// last one, which waits empty for the next bytes.
constexpr std::size_t BACKLOG_CHUNK = 64 * 1024;
struct backlog_chunk {
    backlog_chunk *next;
    std::size_t fill;
    std::uint8_t data[BACKLOG_CHUNK];
};

// A few chunks given back are kept for the next ones: a backlog that stays full frees and takes
// one chunk per chunk written, and fresh memory from the system costs a page fault per page.
constexpr int BACKLOG_SPARE_MAX = 16;
static std::mutex g_spareMutex;  // guards the spares; taken under a backlog's mutex, innermost
static backlog_chunk *g_spare = nullptr;
static int g_spareCount = 0;

static backlog_chunk *chunk_take() {
    {
        std::lock_guard<std::mutex> lock(g_spareMutex);
        if (g_spare != nullptr) {
            backlog_chunk *c = g_spare;
            g_spare = c->next;
            g_spareCount--;
            return c;
        }
    }
    return static_cast<backlog_chunk *>(malloc(sizeof(backlog_chunk)));
}

static void chunk_give_back(backlog_chunk *c) {
    {
        std::lock_guard<std::mutex> lock(g_spareMutex);
        if (g_spareCount < BACKLOG_SPARE_MAX) {
            c->next = g_spare;
            g_spare = c;
            g_spareCount++;
            return;
        }
    }
    free(c);
}

// The phone's data for one slot. Lock order: g_connMutex, then a backlog's mutex.
struct conn_backlog {
    std::mutex mutex;              // guards the fields below
    std::condition_variable wake;  // the writer waits here for bytes or its end
    std::condition_variable room;  // the USB IN thread waits here for room
    backlog_chunk *head = nullptr, *tail = nullptr;
    std::size_t taken = 0;  // bytes of head already written
    std::size_t bytes = 0;  // held, not yet written
    int finish = 0;         // the phone closed: shut the socket down once all is written
    int stop = 0;           // the connection ended: the writer leaves, the bytes are dropped
    int writer = 0;         // bytes have been held, so a writer was asked for
};
static conn_backlog g_backlogs[CONN_MAX];
static std::atomic<std::size_t> g_backlogBytes{0};

// Under the backlog's mutex, with no writer left to read from it.
static void backlog_clear(conn_backlog *b) {
    while (b->head != nullptr) {
        backlog_chunk *c = b->head;
        b->head = c->next;
        chunk_give_back(c);
    }
    b->tail = nullptr;
    b->taken = 0;
    g_backlogBytes -= b->bytes;
    b->bytes = 0;
}

// Under the backlog's mutex.
static void backlog_stop(conn_backlog *b) {
    b->stop = 1;
    b->wake.notify_one();
    b->room.notify_one();
}

// Under g_connMutex.
static int find_live(std::uint32_t id) {
    for (int i = 0; i < CONN_MAX; i++) {
        if (g_conns[i].in_use && !g_conns[i].closing && g_conns[i].id == id) return i;
    }
    return -1;
}

// Under g_connMutex: closes the slot's socket and frees the slot once nobody holds it.
static void close_if_unused(int slot) {
    conn *c = &g_conns[slot];
    if (!c->closing || c->users != 0) return;
    sock_close(c->sock);
    c->in_use = 0;
    std::lock_guard<std::mutex> lock(g_backlogs[slot].mutex);
    backlog_clear(&g_backlogs[slot]);
}

// Under g_connMutex.
static void shut(int slot) {
    conn *c = &g_conns[slot];
    if (!c->shut) {
        c->shut = 1;
        // Shut down before close: a thread blocked in a receive or send on this socket wakes
        // with an error instead of waiting for a client that may never act.
        sock_shutdown(c->sock);
    }
    {
        std::lock_guard<std::mutex> lock(g_backlogs[slot].mutex);
        backlog_stop(&g_backlogs[slot]);
    }
    close_if_unused(slot);
}

// Under g_connMutex.
static void mark_closing(int slot) {
    g_conns[slot].closing = 1;
    shut(slot);
}

int conn_take_slot(std::uint32_t id, sock_t sock, std::uint32_t gen) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    for (int i = 0; i < CONN_MAX; i++) {
        if (g_conns[i].in_use) continue;
        g_conns[i] = conn{id, sock, 1, 0, 0, 1, gen, CONN_END_NONE};
        conn_backlog &b = g_backlogs[i];
        std::lock_guard<std::mutex> block(b.mutex);
        b.finish = 0;
        b.stop = 0;
        b.writer = 0;
        return i;
    }
    return -1;
}

int conn_acquire(std::uint32_t id, sock_t *sock) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    int slot = find_live(id);
    if (slot < 0) return -1;
    g_conns[slot].users++;
    *sock = g_conns[slot].sock;
    return slot;
}

int conn_release(int slot) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    conn *c = &g_conns[slot];
    c->users--;
    int freed = c->closing;
    close_if_unused(slot);
    return freed;
}

int conn_known(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    for (const conn &c : g_conns) {
        if (c.in_use && c.id == id) return 1;
    }
    return 0;
}

int conn_live(int slot) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    return !g_conns[slot].closing;
}

void conn_get(int slot, std::uint32_t *id, sock_t *sock, std::uint32_t *gen) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    *id = g_conns[slot].id;
    *sock = g_conns[slot].sock;
    *gen = g_conns[slot].gen;
}

void conn_free(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    int slot = find_live(id);
    if (slot >= 0) mark_closing(slot);
}

conn_end conn_free_slot(int slot) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    mark_closing(slot);
    return g_conns[slot].end;
}

int conn_fail(int slot) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    if (g_conns[slot].closing) return 0;
    g_conns[slot].end = CONN_END_REPORTED;
    mark_closing(slot);
    return 1;
}

int conn_close_from_phone(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    int slot = find_live(id);
    if (slot < 0) return 0;
    g_conns[slot].closing = 1;
    int now;
    {
        // Data the phone sent before its close still goes to the client; the writer shuts the
        // socket down after it.
        conn_backlog &b = g_backlogs[slot];
        std::lock_guard<std::mutex> block(b.mutex);
        now = b.bytes == 0;
        if (!now) {
            b.finish = 1;
            b.wake.notify_one();
        }
    }
    if (now) shut(slot);
    return 1;
}

void conn_free_all() {
    std::lock_guard<std::mutex> lock(g_connMutex);
    for (int i = 0; i < CONN_MAX; i++) {
        if (!g_conns[i].in_use) continue;
        g_conns[i].end = CONN_END_CHANNEL;
        mark_closing(i);
    }
}

int conn_slots_taken() {
    std::lock_guard<std::mutex> lock(g_connMutex);
    int n = 0;
    for (const conn &c : g_conns)
        n += c.in_use;
    return n;
}

backlog_result backlog_push(int slot, sock_t s, const std::uint8_t *data, std::uint32_t len) {
    conn_backlog &b = g_backlogs[slot];
    std::unique_lock<std::mutex> lock(b.mutex);
    auto has_room = [&] { return b.stop || b.finish || b.bytes + len <= CONN_BACKLOG_MAX; };
    if (!b.room.wait_for(lock, std::chrono::milliseconds(CONN_BACKLOG_STALL_MS), has_room))
        return BACKLOG_FULL;
    if (b.stop || b.finish) return BACKLOG_CLOSED;
    if (b.bytes == 0) {
        // Nothing is held, so no writer is writing: what the client's socket takes at once goes
        // straight there, which spares a thread hand-off per frame, and a client that keeps up
        // never needs a writer. An error is left to the writer, which reports it when it writes
        // the rest.
        long n = sock_send_nowait(s, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<std::uint32_t>(n);
        }
        if (len == 0) return BACKLOG_TAKEN;
    }
    int was_empty = b.bytes == 0;
    for (std::uint32_t left = len; left > 0;) {
        if (b.tail == nullptr || b.tail->fill == BACKLOG_CHUNK) {
            backlog_chunk *c = chunk_take();
            if (c == nullptr) return BACKLOG_FULL;
            c->next = nullptr;
            c->fill = 0;
            if (b.tail != nullptr)
                b.tail->next = c;
            else
                b.head = c;
            b.tail = c;
        }
        std::size_t n = BACKLOG_CHUNK - b.tail->fill;
        if (n > left) n = left;
        memcpy(b.tail->data + b.tail->fill, data, n);
        b.tail->fill += n;
        b.bytes += n;
        g_backlogBytes += n;
        data += n;
        left -= static_cast<std::uint32_t>(n);
    }
    if (!b.writer) {
        b.writer = 1;
        return BACKLOG_START_WRITER;
    }
    if (was_empty) b.wake.notify_one();
    return BACKLOG_TAKEN;
}

std::size_t backlog_peek(int slot, const std::uint8_t **data) {
    conn_backlog &b = g_backlogs[slot];
    {
        std::unique_lock<std::mutex> lock(b.mutex);
        while (!b.stop && !b.finish && b.bytes == 0)
            b.wake.wait(lock);
        if (b.stop) return 0;
        if (b.bytes > 0) {
            *data = b.head->data + b.taken;
            return b.head->fill - b.taken;
        }
    }
    // The phone closed and all it sent has been written.
    std::lock_guard<std::mutex> lock(g_connMutex);
    shut(slot);
    return 0;
}

void backlog_consume(int slot, std::size_t n) {
    conn_backlog &b = g_backlogs[slot];
    std::lock_guard<std::mutex> lock(b.mutex);
    b.taken += n;
    b.bytes -= n;
    g_backlogBytes -= n;
    b.room.notify_one();
    if (b.taken != b.head->fill) return;
    b.taken = 0;
    if (b.head->next == nullptr) {
        b.head->fill = 0;
        return;
    }
    backlog_chunk *c = b.head;
    b.head = c->next;
    chunk_give_back(c);
}

std::size_t conn_backlog_bytes() { return g_backlogBytes.load(); }
