/*
 * Keeps the byte credit of both directions of a connection in its table slot, under the table's
 * mutex. Towards the phone, credit_wait_send blocks a reader until credit_add or the connection's
 * end wakes it, and credit_spend deducts what was sent. From the phone, credit_receive deducts
 * arriving bytes and credit_taken adds up what the client took in `owed`. Once enough is owed,
 * grant_thread turns it into new credit and a CREDIT frame.
 */
#include "bridge/credit.h"

#include <atomic>
#include <vector>

#include "base/log.h"
#include "bridge/channel.h"
#include "bridge/negotiation.h"

static_assert(CREDIT_GRANT_STEP * 4 == PC_WINDOW, "the PC grants a quarter of its window");
static_assert(PC_WINDOW <= CONN_BACKLOG_MAX, "a window the phone fills is held whole");

static std::atomic<bool> g_holdGrants{false};

void credit_inject_hold_grants(bool hold) { g_holdGrants = hold; }

std::uint32_t credit_wait_send(conn_table *t, int slot, std::uint32_t max) {
    std::unique_lock<std::mutex> lock(t->mutex);
    conn *c = &t->conns[slot];
    while (c->send_credit == 0 && !c->closing)
        t->wake[slot].wait(lock);
    // After the phone's close credit_add no longer finds the slot, so waiting for credit would
    // never end.
    if (c->closing) return c->phone_closed ? max : 0;
    return c->send_credit < max ? c->send_credit : max;
}

void credit_spend(conn_table *t, int slot, std::uint32_t n) {
    std::lock_guard<std::mutex> lock(t->mutex);
    conn *c = &t->conns[slot];
    // Stops at 0 instead of wrapping: after the phone's close a reader may be given `max` beyond
    // its credit.
    c->send_credit = n < c->send_credit ? c->send_credit - n : 0;
}

int credit_add(conn_table *t, std::uint32_t id, std::uint32_t amount) {
    std::lock_guard<std::mutex> lock(t->mutex);
    int slot = conn_find_live_locked(t, id);
    if (slot < 0) return 0;  // a grant in flight for a connection that has ended
    conn *c = &t->conns[slot];
    // Compared by subtraction, since adding first could wrap around 32 bits and pass the check.
    if (amount > FRAME_CREDIT_MAX - c->send_credit) return -1;
    c->send_credit += amount;
    t->wake[slot].notify_all();
    return 0;
}

credit_check credit_receive(conn_table *t, int slot, std::uint32_t len, std::uint32_t *had) {
    std::lock_guard<std::mutex> lock(t->mutex);
    conn *c = &t->conns[slot];
    *had = c->recv_credit;
    if (c->shut_recv) return CREDIT_AFTER_SHUT;
    // A refused frame leaves the credit as it was.
    if (len > c->recv_credit) return CREDIT_EXCEEDED;
    c->recv_credit -= len;
    return CREDIT_OK;
}

void credit_taken(channel *ch, int slot, std::size_t n) {
    if (n == 0) return;
    conn_table *t = &ch->conns;
    int due;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        conn *c = &t->conns[slot];
        if (!c->v2) return;
        c->owed += static_cast<std::uint32_t>(n);
        // The step is 262144 bytes: 200000 taken is not yet due, 100000 more makes 300000, and all
        // of it is granted at once.
        due = c->owed >= CREDIT_GRANT_STEP;
    }
    if (!due) return;
    credit_grants *g = &ch->grants;
    std::lock_guard<std::mutex> lock(g->mutex);
    g->pending = 1;
    g->wake.notify_one();
}

int credit_wait_end(conn_table *t, int slot) {
    std::unique_lock<std::mutex> lock(t->mutex);
    conn *c = &t->conns[slot];
    while (!c->closing && !c->out_done)
        t->wake[slot].wait(lock);
    // When both are set, `closing` wins and the result is 0.
    return !c->closing && c->out_done;
}

void credit_shut_sent(conn_table *t, int slot) {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->conns[slot].shut_sent = 1;
}

struct grant {
    std::uint32_t id;
    std::uint32_t amount;
};

// Takes every grant that is due: the phone may send that much more from now on.
static void collect_grants(conn_table *t, std::vector<grant> *out) {
    if (g_holdGrants) return;
    std::lock_guard<std::mutex> lock(t->mutex);
    for (conn &c : t->conns) {
        if (!c.in_use || c.closing || !c.v2 || c.shut_recv || c.owed < CREDIT_GRANT_STEP) continue;
        out->push_back(grant{c.id, c.owed});
        // Raised before the frame is sent, so data the phone sends on receiving the grant already
        // finds the credit here.
        c.recv_credit += c.owed;
        c.owed = 0;
    }
}

static void *grant_thread(void *arg) {
    auto *ch = static_cast<channel *>(arg);
    credit_grants *g = &ch->grants;
    std::vector<grant> due;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g->mutex);
            while (!g->pending && !g->stop)
                g->wake.wait(lock);
            if (g->stop) return nullptr;
            // Cleared before collecting: bytes taken during the pass set it again and cause
            // another one, where clearing afterwards could lose that signal.
            g->pending = 0;
        }
        due.clear();
        collect_grants(&ch->conns, &due);
        for (const grant &d : due) {
            // Posted, so one connection's grant never waits for the frames queued ahead of it
            // before the next one's is handed over; only with every post taken does it wait.
            if (link_post_credit(ch, d.id, d.amount) == 0) continue;
            std::uint8_t amount[FRAME_CREDIT_LEN];
            frame_put_u32(amount, d.amount);
            if (send_frame(ch, CMD_CREDIT, d.id, amount, FRAME_CREDIT_LEN) != 0) break;
        }
    }
}

int credit_grants_start(channel *ch) {
    credit_grants *g = &ch->grants;
    if (thread_start(&g->thread, grant_thread, ch) != 0) {
        logE("cannot spawn credit thread");
        return -1;
    }
    g->started = 1;
    return 0;
}

void credit_grants_stop(channel *ch) {
    credit_grants *g = &ch->grants;
    if (!g->started) return;
    {
        std::lock_guard<std::mutex> lock(g->mutex);
        // Set under the mutex, so the thread cannot miss it between testing `stop` and starting to
        // wait.
        g->stop = 1;
        g->wake.notify_one();
    }
    thread_join(g->thread);
    g->started = 0;
}
