#include "bridge/conn_table.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

std::atomic<std::uint32_t> g_nextConnId{1};

// A few chunks given back are kept for the next ones: a backlog that stays full frees and takes
// one chunk per chunk written, and fresh memory from the system costs a page fault per page.
// Shared by every channel: it is a cache of memory, not state of a phone.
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

// Under the backlog's mutex, with no writer left to read from it.
static void backlog_clear(conn_table *t, conn_backlog *b) {
    while (b->head != nullptr) {
        backlog_chunk *c = b->head;
        b->head = c->next;
        chunk_give_back(c);
    }
    b->tail = nullptr;
    b->taken = 0;
    t->backlog_bytes -= b->bytes;
    b->bytes = 0;
}

// Under the backlog's mutex.
static void backlog_stop(conn_backlog *b) {
    b->stop = 1;
    b->wake.notify_one();
    b->room.notify_one();
}

int conn_find_live_locked(conn_table *t, std::uint32_t id) {
    for (int i = 0; i < CONN_MAX; i++) {
        const conn &c = t->conns[i];
        if (c.in_use && !c.closing && c.id == id) return i;
    }
    return -1;
}

// Under the table's mutex: wakes a reader waiting for credit or for the end.
static void wake_reader(conn_table *t, int slot) { t->wake[slot].notify_all(); }

// Under the table's mutex: closes the slot's socket and frees the slot once nobody holds it.
static void close_if_unused(conn_table *t, int slot) {
    conn *c = &t->conns[slot];
    if (!c->closing || c->users != 0) return;
    sock_close(c->sock);
    c->in_use = 0;
    c->lingering = 0;
    std::lock_guard<std::mutex> lock(t->backlogs[slot].mutex);
    backlog_clear(t, &t->backlogs[slot]);
}

// Under the table's mutex.
static void shut(conn_table *t, int slot) {
    conn *c = &t->conns[slot];
    wake_reader(t, slot);
    c->lingering = 0;
    if (!c->shut) {
        c->shut = 1;
        // Shut down before close: a thread blocked in a receive or send on this socket wakes
        // with an error instead of waiting for a client that may never act.
        sock_shutdown(c->sock);
    }
    {
        std::lock_guard<std::mutex> lock(t->backlogs[slot].mutex);
        backlog_stop(&t->backlogs[slot]);
    }
    close_if_unused(t, slot);
}

// Under the table's mutex: the phone's data has all been handed to the socket. Its send side is
// shut down, so the client reads it all and then the end of the stream; the reader goes on
// dropping what the client sends until the client closes or the linger is over.
static void shut_send(conn_table *t, int slot) {
    conn *c = &t->conns[slot];
    if (c->shut || c->lingering) return;
    if (c->shut_recv && !c->phone_closed) {
        // The phone's SHUT: only this direction ends; the client may still send.
        if (!c->out_done) sock_shutdown_send(c->sock);
        c->out_done = 1;
        wake_reader(t, slot);
        std::lock_guard<std::mutex> lock(t->backlogs[slot].mutex);
        backlog_stop(&t->backlogs[slot]);
        return;
    }
    wake_reader(t, slot);
    c->lingering = 1;
    c->linger_since = tick_ms();
    sock_shutdown_send(c->sock);
    std::lock_guard<std::mutex> lock(t->backlogs[slot].mutex);
    backlog_stop(&t->backlogs[slot]);
}

// Under the table's mutex.
static void mark_closing(conn_table *t, int slot) {
    t->conns[slot].closing = 1;
    shut(t, slot);
}

static int take_slot(conn_table *t, std::uint32_t id, sock_t sock, int v2, conn_credit credit,
                     int ready) {
    std::lock_guard<std::mutex> lock(t->mutex);
    for (int i = 0; i < CONN_MAX; i++) {
        if (t->conns[i].in_use) continue;
        conn c = {};
        c.id = id;
        c.sock = sock;
        c.in_use = 1;
        c.users = 1;
        c.end = CONN_END_NONE;
        c.v2 = v2;
        c.send_credit = credit.send;
        c.recv_credit = credit.recv;
        t->conns[i] = c;
        conn_backlog &b = t->backlogs[i];
        std::lock_guard<std::mutex> block(b.mutex);
        b.finish = 0;
        b.stop = 0;
        b.writer = 0;
        b.half = 0;
        b.ready = ready;
        return i;
    }
    return -1;
}

int conn_take_slot(conn_table *t, std::uint32_t id, sock_t sock) {
    return take_slot(t, id, sock, 0, conn_credit{0, 0}, 1);
}

int conn_take_slot_v2(conn_table *t, std::uint32_t id, sock_t sock, conn_credit credit, int ready) {
    return take_slot(t, id, sock, 1, credit, ready);
}

int conn_port(conn_table *t, int slot) {
    std::lock_guard<std::mutex> lock(t->mutex);
    return t->conns[slot].port;
}

void conn_set_port(conn_table *t, int slot, int port) {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->conns[slot].port = port;
}

void conn_set_ready(conn_table *t, int slot) {
    conn_backlog &b = t->backlogs[slot];
    std::lock_guard<std::mutex> lock(b.mutex);
    b.ready = 1;
    b.wake.notify_one();
}

int conn_acquire(conn_table *t, std::uint32_t id, sock_t *sock) {
    std::lock_guard<std::mutex> lock(t->mutex);
    int slot = conn_find_live_locked(t, id);
    if (slot < 0) return -1;
    t->conns[slot].users++;
    *sock = t->conns[slot].sock;
    return slot;
}

int conn_release(conn_table *t, int slot) {
    std::lock_guard<std::mutex> lock(t->mutex);
    conn *c = &t->conns[slot];
    c->users--;
    int freed = c->closing;
    close_if_unused(t, slot);
    return freed;
}

int conn_known(conn_table *t, std::uint32_t id) {
    std::lock_guard<std::mutex> lock(t->mutex);
    for (const conn &c : t->conns) {
        if (c.in_use && c.id == id) return 1;
    }
    return 0;
}

int conn_live(conn_table *t, int slot) {
    std::lock_guard<std::mutex> lock(t->mutex);
    return !t->conns[slot].closing;
}

void conn_get(conn_table *t, int slot, std::uint32_t *id, sock_t *sock) {
    std::lock_guard<std::mutex> lock(t->mutex);
    *id = t->conns[slot].id;
    *sock = t->conns[slot].sock;
}

void conn_free(conn_table *t, std::uint32_t id) {
    std::lock_guard<std::mutex> lock(t->mutex);
    int slot = conn_find_live_locked(t, id);
    if (slot >= 0) mark_closing(t, slot);
}

conn_end conn_free_slot(conn_table *t, int slot) {
    std::lock_guard<std::mutex> lock(t->mutex);
    mark_closing(t, slot);
    return t->conns[slot].end;
}

int conn_fail(conn_table *t, int slot) {
    std::lock_guard<std::mutex> lock(t->mutex);
    if (t->conns[slot].closing) return 0;
    t->conns[slot].end = CONN_END_REPORTED;
    mark_closing(t, slot);
    return 1;
}

// Under the table's mutex: the phone has sent all it will for `slot` (closed it, or with `half`
// shut its sending side). 1 when nothing is held for the client, so the caller shuts the send
// side down now; otherwise the writer does so once it has written what is held.
static int backlog_finish(conn_table *t, int slot, int half) {
    conn_backlog &b = t->backlogs[slot];
    std::lock_guard<std::mutex> block(b.mutex);
    if (b.bytes == 0) return 1;
    b.finish = 1;
    if (half) b.half = 1;
    b.wake.notify_one();
    return 0;
}

int conn_close_from_phone(conn_table *t, std::uint32_t id) {
    std::lock_guard<std::mutex> lock(t->mutex);
    int slot = conn_find_live_locked(t, id);
    if (slot < 0) return 0;
    t->conns[slot].closing = 1;
    t->conns[slot].phone_closed = 1;
    wake_reader(t, slot);
    // Data the phone sent before its close still goes to the client first.
    if (backlog_finish(t, slot, 0)) shut_send(t, slot);
    return 1;
}

int conn_shut_from_phone(conn_table *t, std::uint32_t id) {
    std::lock_guard<std::mutex> lock(t->mutex);
    int slot = conn_find_live_locked(t, id);
    if (slot < 0 || t->conns[slot].shut_recv) return 0;
    t->conns[slot].shut_recv = 1;
    if (backlog_finish(t, slot, 1)) shut_send(t, slot);
    return 1;
}

void conn_free_all(conn_table *t) {
    std::lock_guard<std::mutex> lock(t->mutex);
    for (int i = 0; i < CONN_MAX; i++) {
        if (!t->conns[i].in_use) continue;
        t->conns[i].end = CONN_END_CHANNEL;
        mark_closing(t, i);
    }
}

void conn_linger_sweep(conn_table *t) {
    std::lock_guard<std::mutex> lock(t->mutex);
    std::uint32_t now = tick_ms();
    for (int i = 0; i < CONN_MAX; i++) {
        const conn &c = t->conns[i];
        if (c.in_use && c.lingering && now - c.linger_since >= CONN_LINGER_MS) shut(t, i);
    }
}

int conn_is_v2(conn_table *t, int slot) {
    std::lock_guard<std::mutex> lock(t->mutex);
    return t->conns[slot].v2;
}

int conn_phone_closed(conn_table *t, int slot) {
    std::lock_guard<std::mutex> lock(t->mutex);
    return t->conns[slot].phone_closed;
}

int conn_slots_taken(conn_table *t) {
    std::lock_guard<std::mutex> lock(t->mutex);
    int n = 0;
    for (const conn &c : t->conns)
        n += c.in_use;
    return n;
}

backlog_result backlog_push(conn_table *t, int slot, sock_t s, const std::uint8_t *data,
                            std::uint32_t len) {
    std::size_t written;
    return backlog_push_counted(t, slot, s, data, len, &written);
}

// Under the backlog's mutex.
static bool backlog_has_room(const conn_backlog &b, std::uint32_t len) {
    return b.stop || b.finish || b.bytes + len <= CONN_BACKLOG_MAX;
}

int backlog_would_wait(conn_table *t, int slot, std::uint32_t len) {
    conn_backlog &b = t->backlogs[slot];
    std::lock_guard<std::mutex> lock(b.mutex);
    return !backlog_has_room(b, len);
}

backlog_result backlog_push_counted(conn_table *t, int slot, sock_t s, const std::uint8_t *data,
                                    std::uint32_t len, std::size_t *written) {
    *written = 0;
    conn_backlog &b = t->backlogs[slot];
    std::unique_lock<std::mutex> lock(b.mutex);
    auto has_room = [&] { return backlog_has_room(b, len); };
    if (!b.room.wait_for(lock, std::chrono::milliseconds(CONN_BACKLOG_STALL_MS), has_room))
        return BACKLOG_FULL;
    if (b.stop || b.finish) return BACKLOG_CLOSED;
    if (b.bytes == 0 && b.ready) {
        // Nothing is held, so no writer is writing: what the client's socket takes at once goes
        // straight there, which spares a thread hand-off per frame, and a client that keeps up
        // never needs a writer. An error is left to the writer, which reports it when it writes
        // the rest.
        long n = sock_send_nowait(s, data, len);
        if (n > 0) {
            *written = static_cast<std::size_t>(n);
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
        t->backlog_bytes += n;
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

std::size_t backlog_peek(conn_table *t, int slot, const std::uint8_t **data) {
    conn_backlog &b = t->backlogs[slot];
    {
        std::unique_lock<std::mutex> lock(b.mutex);
        while (!b.stop && ((!b.finish && b.bytes == 0) || !b.ready))
            b.wake.wait(lock);
        if (b.stop) return 0;
        if (b.bytes > 0) {
            *data = b.head->data + b.taken;
            return b.head->fill - b.taken;
        }
    }
    // The phone closed and all it sent has been written.
    std::lock_guard<std::mutex> lock(t->mutex);
    shut_send(t, slot);
    return 0;
}

void backlog_consume(conn_table *t, int slot, std::size_t n) {
    conn_backlog &b = t->backlogs[slot];
    std::lock_guard<std::mutex> lock(b.mutex);
    b.taken += n;
    b.bytes -= n;
    t->backlog_bytes -= n;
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

std::size_t conn_backlog_bytes(conn_table *t) { return t->backlog_bytes.load(); }

void conn_table_clear(conn_table *t) {
    for (int i = 0; i < CONN_MAX; i++) {
        conn_backlog &b = t->backlogs[i];
        std::lock_guard<std::mutex> lock(b.mutex);
        // The empty chunk a backlog keeps for its next bytes goes too.
        backlog_clear(t, &b);
    }
}
