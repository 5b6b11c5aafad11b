#include "bridge/usb_link.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "bridge/channel.h"

enum { TX_IDLE = 0, TX_QUEUED, TX_SENT, TX_FAILED };

static std::atomic<std::uint32_t> g_inStartDelayMs{0};

// The error code libusb's synchronous transfers give for the way a transfer ended.
static int transfer_error(const libusb_transfer *t) {
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// ---- OUT ------------------------------------------------------------------------------------

// Under the link's mutex.
static void tx_complete(tx_frame *f, int ok) {
    f->state = ok ? TX_SENT : TX_FAILED;
    f->done.notify_one();
}

// Under the link's mutex: the queued frames fail without a transfer.
static void tx_fail_queued(usb_link *l) {
    while (l->head != nullptr) {
        tx_frame *f = l->head;
        l->head = f->next;
        tx_complete(f, 0);
    }
    l->tail = nullptr;
}

// Under the link's mutex.
static void out_cancel_all(usb_link *l) {
    for (int k = 0; k < l->out_count; k++) {
        usb_xfer *x = &l->out[(l->out_first + k) % USB_OUT_XFERS];
        if (!x->ended) libusb_cancel_transfer(x->t);
    }
}

// Under the link's mutex: a transfer did not carry its whole frame. Part of a frame on the wire
// cannot be taken back: the phone's decoder is out of step now, so the channel ends rather than
// going on, and nothing more follows on the pipe. The first failure says so; transfers that the
// link's end cancelled, and those behind a failure, end quietly.
static void out_fail(channel *ch, int err, int sent, int len) {
    usb_link *l = &ch->link;
    ch->dead = 1;
    if (l->up && !l->failed) logE("bulk OUT failed: %d (sent %d/%d)", err, sent, len);
    l->failed = 1;
    tx_fail_queued(l);
    out_cancel_all(l);
}

static void LIBUSB_CALL out_done(libusb_transfer *t);

// Under the link's mutex: queued frames take the free transfers, in order.
static void out_pump(channel *ch) {
    usb_link *l = &ch->link;
    while (l->head != nullptr && l->out_count < USB_OUT_XFERS) {
        // Once the channel is dead, what is queued is given up without a transfer, so a
        // failure shows as one line and not as one time-out per frame.
        if (!l->up || ch->dead) {
            tx_fail_queued(l);
            return;
        }
        tx_frame *f = l->head;
        l->head = f->next;
        if (l->head == nullptr) l->tail = nullptr;
        usb_xfer *x = &l->out[(l->out_first + l->out_count) % USB_OUT_XFERS];
        libusb_fill_bulk_transfer(x->t, ch->dev, ch->ep_out, f->data, f->len, out_done, x,
                                  USB_OUT_TIMEOUT_MS);
        x->frame = f;
        x->ended = 0;
        int rc = libusb_submit_transfer(x->t);
        if (rc != 0) {
            x->ended = 1;
            x->frame = nullptr;
            tx_complete(f, 0);
            out_fail(ch, rc, 0, f->len);
            return;
        }
        l->out_count++;
    }
}

// Runs inside event handling, on whichever thread handles the context's events: it touches its
// own channel alone and never waits.
static void LIBUSB_CALL out_done(libusb_transfer *t) {
    auto *x = static_cast<usb_xfer *>(t->user_data);
    channel *ch = x->ch;
    usb_link *l = &ch->link;
    std::lock_guard<std::mutex> lock(l->mutex);
    x->ended = 1;
    x->ok = t->status == LIBUSB_TRANSFER_COMPLETED && t->actual_length == t->length;
    if (!x->ok) out_fail(ch, transfer_error(t), t->actual_length, t->length);
    // Senders hear of their frames in the order they were sent, whatever order the callbacks
    // come in; the transfers are reused in that order too.
    while (l->out_count > 0 && l->out[l->out_first].ended) {
        usb_xfer *y = &l->out[l->out_first];
        tx_complete(y->frame, y->ok);
        y->frame = nullptr;
        l->out_first = (l->out_first + 1) % USB_OUT_XFERS;
        l->out_count--;
    }
    out_pump(ch);
    if (l->out_count == 0) l->out_idle.notify_all();
}

// Under the link's mutex: whether frames are taken now.
static int tx_open(channel *ch) { return ch->link.up && !ch->dead; }

// Under the link's mutex.
static void tx_enqueue(channel *ch, tx_frame *f) {
    usb_link *l = &ch->link;
    f->state = TX_QUEUED;
    f->next = nullptr;
    if (l->tail != nullptr)
        l->tail->next = f;
    else
        l->head = f;
    l->tail = f;
    out_pump(ch);
}

int link_submit(channel *ch, tx_frame *f) {
    std::lock_guard<std::mutex> lock(ch->link.mutex);
    if (!tx_open(ch)) return -1;
    tx_enqueue(ch, f);
    return 0;
}

int link_wait(channel *ch, tx_frame *f) {
    std::unique_lock<std::mutex> lock(ch->link.mutex);
    while (f->state == TX_QUEUED)
        f->done.wait(lock);
    int ok = f->state == TX_SENT;
    f->state = TX_IDLE;
    return ok ? 0 : -1;
}

int link_post(channel *ch, tx_frame *f) {
    std::lock_guard<std::mutex> lock(ch->link.mutex);
    if (!tx_open(ch) || f->state == TX_QUEUED) return -1;
    tx_enqueue(ch, f);
    return 0;
}

int send_frame(channel *ch, std::uint8_t cmd, std::uint32_t id, const std::uint8_t *payload,
               std::uint32_t len) {
    if (len > FRAME_MAX_PAYLOAD) return -1;
    // Header and payload go out in one transfer, so the frame is built whole first.
    std::uint8_t buf[FRAME_BUF_LEN];
    frame_put_header(buf, id, cmd, len);
    if (len > 0) memcpy(buf + FRAME_HEADER_LEN, payload, len);
    tx_frame f;
    f.data = buf;
    f.len = static_cast<int>(FRAME_HEADER_LEN + len);
    if (link_submit(ch, &f) != 0) return -1;
    return link_wait(ch, &f);
}

// Under the link's mutex: whether `f` still waits for a transfer, so its bytes may change.
static bool tx_waiting(const usb_link *l, const tx_frame *f) {
    for (const tx_frame *q = l->head; q != nullptr; q = q->next)
        if (q == f) return true;
    return false;
}

// Under the link's mutex: a post whose frame is not queued, or null when none is.
static tx_post *free_post(usb_link *l) {
    for (tx_post &p : l->posts)
        if (p.f.state != TX_QUEUED) return &p;
    return nullptr;
}

// Under the link's mutex: a queued post of `cmd` for `id` (with `waiting`, one still waiting for
// a transfer), or null.
static tx_post *queued_post(usb_link *l, std::uint8_t cmd, std::uint32_t id, bool waiting) {
    for (tx_post &p : l->posts)
        if (p.f.state == TX_QUEUED && p.cmd == cmd && p.id == id &&
            (!waiting || tx_waiting(l, &p.f)))
            return &p;
    return nullptr;
}

// Under the link's mutex: queues a frame of `len` bytes of payload built in `p`.
static void post_enqueue(channel *ch, tx_post *p, std::uint8_t cmd, std::uint32_t id,
                         std::uint32_t len) {
    p->cmd = cmd;
    p->id = id;
    frame_put_header(p->buf, id, cmd, len);
    p->f.data = p->buf;
    p->f.len = static_cast<int>(FRAME_HEADER_LEN + len);
    tx_enqueue(ch, &p->f);
}

// A header-only frame from the posts; with `once`, a frame of the same command still queued for
// the id stands for this one.
static int post_header(channel *ch, std::uint8_t cmd, std::uint32_t id, bool once) {
    usb_link *l = &ch->link;
    std::lock_guard<std::mutex> lock(l->mutex);
    if (!tx_open(ch)) return -1;
    if (once && queued_post(l, cmd, id, false) != nullptr) return 0;
    tx_post *p = free_post(l);
    if (p == nullptr) return -1;
    post_enqueue(ch, p, cmd, id, 0);
    return 0;
}

int link_post_close(channel *ch, std::uint32_t id) { return post_header(ch, CMD_CLOSE, id, true); }

int link_post_open(channel *ch, std::uint32_t id) { return post_header(ch, CMD_OPEN, id, false); }

int link_post_credit(channel *ch, std::uint32_t id, std::uint32_t amount) {
    usb_link *l = &ch->link;
    std::lock_guard<std::mutex> lock(l->mutex);
    if (!tx_open(ch)) return -1;
    if (tx_post *q = queued_post(l, CMD_CREDIT, id, true)) {
        // Not on the wire yet: the grants add up in the one frame.
        std::uint8_t *had = q->buf + FRAME_HEADER_LEN;
        if (amount <= FRAME_CREDIT_MAX - frame_get_u32(had)) {
            frame_put_u32(had, frame_get_u32(had) + amount);
            return 0;
        }
    }
    tx_post *p = free_post(l);
    if (p == nullptr) return -1;
    frame_put_u32(p->buf + FRAME_HEADER_LEN, amount);
    post_enqueue(ch, p, CMD_CREDIT, id, FRAME_CREDIT_LEN);
    return 0;
}

// ---- event handling ---------------------------------------------------------------------------

// The channel whose USB IN thread this is, if any: a read that completes elsewhere must wake it.
static thread_local channel *t_inChannel = nullptr;

// One round of event handling, up to `ms`. 0, or -1 when event handling failed: nothing
// completes without it, so the channel ends; the first failure says so, and the caller tries on
// at a pace that costs nothing.
static int handle_events_for(channel *ch, unsigned ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int rc = libusb_handle_events_timeout_completed(ch->ctx, &tv, nullptr);
    if (rc >= 0 || rc == LIBUSB_ERROR_INTERRUPTED || rc == LIBUSB_ERROR_TIMEOUT) return 0;
    if (!ch->link.events_failed.exchange(1)) logE("USB event handling failed: %d", rc);
    ch->dead = 1;
    sleep_ms(10);
    return -1;
}

static void *usb_events_thread(void *arg) {
    auto *ch = static_cast<channel *>(arg);
    usb_link *l = &ch->link;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(l->mutex);
            while (l->in_events && !l->events_stop)
                l->events_turn.wait(lock);
        }
        if (l->events_stop) break;
        handle_events_for(ch, USB_EVENT_WAIT_MS);
    }
    std::lock_guard<std::mutex> lock(l->mutex);
    l->events_done = 1;
    l->events_left.notify_all();
    return nullptr;
}

void usb_events_release(channel *ch) {
    usb_link *l = &ch->link;
    std::lock_guard<std::mutex> lock(l->mutex);
    l->in_events = 0;
    l->events_turn.notify_one();
}

void usb_events_take(channel *ch) {
    usb_link *l = &ch->link;
    {
        std::lock_guard<std::mutex> lock(l->mutex);
        l->in_events = 1;
    }
    // The event thread's round ends now rather than at its next event or time-out.
    libusb_interrupt_event_handler(ch->ctx);
}

static void link_free_transfers(usb_link *l) {
    for (usb_xfer &x : l->out) {
        libusb_free_transfer(x.t);
        x.t = nullptr;
    }
    for (usb_xfer &x : l->in.xfers) {
        libusb_free_transfer(x.t);
        x.t = nullptr;
    }
}

int usb_link_open(channel *ch) {
    usb_link *l = &ch->link;
    int ok = 1;
    for (usb_xfer &x : l->out) {
        x.ch = ch;
        x.t = libusb_alloc_transfer(0);
        ok = ok && x.t != nullptr;
    }
    for (usb_xfer &x : l->in.xfers) {
        x.ch = ch;
        x.t = libusb_alloc_transfer(0);
        ok = ok && x.t != nullptr;
    }
    if (!ok) {
        logE("cannot allocate USB transfers");
        link_free_transfers(l);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(l->mutex);
        l->up = 1;
    }
    if (thread_start(&l->events_thread, usb_events_thread, ch) != 0) {
        logE("cannot spawn USB event thread");
        {
            std::lock_guard<std::mutex> lock(l->mutex);
            l->up = 0;
        }
        link_free_transfers(l);
        return -1;
    }
    return 0;
}

void usb_link_close(channel *ch) {
    usb_link *l = &ch->link;
    std::unique_lock<std::mutex> lock(l->mutex);
    l->up = 0;
    tx_fail_queued(l);
    // Cancelled, not waited out: a phone that takes no more would hold the end for the OUT
    // time-out. Their buffers belong to senders waiting for them, so the callbacks come first.
    out_cancel_all(l);
    while (l->out_count > 0)
        l->out_idle.wait(lock);
}

void usb_link_free(channel *ch) {
    usb_link *l = &ch->link;
    l->events_stop = 1;
    std::unique_lock<std::mutex> lock(l->mutex);
    l->events_turn.notify_one();
    while (!l->events_done) {
        lock.unlock();
        // Another thread's round on the same context can take the interrupt before the event
        // thread waits in its own: it is made again until the thread has left.
        libusb_interrupt_event_handler(ch->ctx);
        lock.lock();
        l->events_left.wait_for(lock, std::chrono::milliseconds(10),
                                [l] { return l->events_done != 0; });
    }
    lock.unlock();
    thread_join(l->events_thread);
    link_free_transfers(l);
}

// ---- IN -------------------------------------------------------------------------------------

static void LIBUSB_CALL in_done(libusb_transfer *t) {
    auto *x = static_cast<usb_xfer *>(t->user_data);
    channel *ch = x->ch;
    usb_reads *r = &ch->link.in;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        x->ended = 1;
        r->in_flight--;
    }
    // Handled by another thread: the USB IN thread may have looked at this read just before
    // and be about to wait in a round of its own; that round ends at once.
    if (t_inChannel != ch) libusb_interrupt_event_handler(ch->ctx);
}

// Under the reads' mutex: read `i` is made again, behind the others. 0 or the libusb error.
static int in_submit(channel *ch, int i) {
    usb_reads *r = &ch->link.in;
    usb_xfer *x = &r->xfers[i];
    // No time-out of its own: a read queued behind others would spend it waiting its turn.
    libusb_fill_bulk_transfer(x->t, ch->dev, ch->ep_in, r->buf[i], static_cast<int>(USB_READ_LEN),
                              in_done, x, 0);
    x->cut = 0;
    int rc = libusb_submit_transfer(x->t);
    if (rc != 0) return rc;
    x->ended = 0;
    r->in_flight++;
    return 0;
}

void usb_in_stop(channel *ch) {
    usb_reads *r = &ch->link.in;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->stop = 1;
    }
    libusb_interrupt_event_handler(ch->ctx);
}

// The USB IN thread waits for its reads by handling events, `ms` at most.
static void in_wait(channel *ch, std::unique_lock<std::mutex> &lock, unsigned ms) {
    lock.unlock();
    handle_events_for(ch, ms);
    lock.lock();
}

void usb_in_inject_start_delay(std::uint32_t ms) { g_inStartDelayMs = ms; }

void *usb_in_thread(void *arg) {
    auto *ch = static_cast<channel *>(arg);
    usb_reads *r = &ch->link.in;
    if (std::uint32_t ms = g_inStartDelayMs.exchange(0)) sleep_ms(ms);
    t_inChannel = ch;
    usb_events_take(ch);
    std::unique_lock<std::mutex> lock(r->mutex);
    int rc = 0;
    for (int i = 0; i < USB_IN_READS && rc == 0 && !r->stop; i++)
        rc = in_submit(ch, i);
    if (rc != 0) logE("bulk IN failed: %d", rc);
    r->first = 0;
    std::size_t fill = 0;
    std::uint32_t since = tick_ms();  // when the oldest read became the oldest
    while (rc == 0 && !r->stop) {
        usb_xfer *x = &r->xfers[r->first];
        if (!x->ended) {
            std::uint32_t waited = tick_ms() - since;
            if (x->cut) {
                in_wait(ch, lock, USB_IN_TIMEOUT_MS);
            } else if (waited >= USB_IN_TIMEOUT_MS) {
                // Cut off, it keeps the whole packets it took: they are part of the stream.
                x->cut = 1;
                libusb_cancel_transfer(x->t);
            } else {
                in_wait(ch, lock, USB_IN_TIMEOUT_MS - waited);
            }
            continue;
        }
        const libusb_transfer *t = x->t;
        // A read cut off, by its time-out or by this thread, keeps what it took.
        if (t->status != LIBUSB_TRANSFER_COMPLETED && t->status != LIBUSB_TRANSFER_TIMED_OUT &&
            t->status != LIBUSB_TRANSFER_CANCELLED) {
            logE("bulk IN failed: %d", transfer_error(t));
            break;
        }
        std::size_t n = static_cast<std::size_t>(t->actual_length);
        if (n > 0) {
            // The callbacks of the other reads come meanwhile; only this thread touches a read
            // that has ended.
            lock.unlock();
            fill = frame_append(ch->acc, fill, r->buf[r->first], n);
            if (fill >= FRAME_HEADER_LEN)
                fill =
                    frame_decode_max(ch->acc, fill, ch->proto.in_max, dispatch_frame, ch, nullptr);
            lock.lock();
            if (r->stop) break;
        }
        rc = in_submit(ch, r->first);
        if (rc != 0) {
            logE("bulk IN failed: %d", rc);
            break;
        }
        r->first = (r->first + 1) % USB_IN_READS;
        since = tick_ms();
    }
    // Their buffers go with the channel: every read ends before the thread does.
    for (usb_xfer &y : r->xfers) {
        if (!y.ended) libusb_cancel_transfer(y.t);
    }
    while (r->in_flight > 0)
        in_wait(ch, lock, USB_IN_TIMEOUT_MS);
    ch->dead = 1;
    lock.unlock();
    // Transfers to the phone may still be in flight: the event thread takes over.
    usb_events_release(ch);
    t_inChannel = nullptr;
    return nullptr;
}
