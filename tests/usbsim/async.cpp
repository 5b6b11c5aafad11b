// libusb's asynchronous transfers on the simulated bus: submission, the pipe workers that play
// host controller and device, cancellation, and event handling, the only place (besides a
// synchronous call) where callbacks run.
#include "sim_internal.h"

#include <algorithm>
#include <cstdlib>

using namespace usbsim;
using namespace usbsim::detail;

namespace {

typedef std::unique_lock<std::mutex> Lock;

enum { PIPE_OUT = 0, PIPE_IN = 1 };  // Windows headers take IN and OUT

// Set while this thread runs a transfer's callback: libusb refuses to handle events from
// inside one, and a synchronous call made there does not start a nested round.
thread_local bool t_in_callback = false;

const Clock::time_point NEVER = Clock::time_point::max();

Xfer *xfer_locked(libusb_transfer *t, const char *fn) {
    auto it = st().transfers.find(t);
    if (it == st().transfers.end()) {
        misuse_locked(std::string(fn) + ": not a live transfer (freed, or not allocated here)");
        return nullptr;
    }
    return it->second.get();
}

void free_locked(Xfer *x, bool free_buffer) {
    libusb_transfer *t = x->pub;
    if (free_buffer && (t->flags & LIBUSB_TRANSFER_FREE_BUFFER)) std::free(t->buffer);
    st().transfers.erase(t);
    std::free(t);
}

bool context_ok_locked(libusb_context *ctx, const char *fn) {
    for (auto &c : st().contexts)
        if (c.get() == ctx && c->live) return true;
    misuse_locked(std::string(fn) + ": no such context");
    return false;
}

int gone_status(const libusb_device *d) { return transfer_status(d->spec.gone_error); }

// The transfer has ended: it leaves its pipe and waits for event handling to call back.
void complete_locked(Xfer *x, int status) {
    Pipe &p = x->dev->pipes[x->dir];
    auto it = std::find(p.queue.begin(), p.queue.end(), x);
    if (it != p.queue.end()) p.queue.erase(it);
    libusb_transfer *t = x->pub;
    if (status == LIBUSB_TRANSFER_COMPLETED && (t->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) &&
        x->moved < x->length)
        status = LIBUSB_TRANSFER_ERROR;
    t->status = static_cast<libusb_transfer_status>(status);
    t->actual_length = static_cast<int>(x->moved);
    x->state = XferState::Done;
    if (x->dev->hold_completions)
        x->dev->held.push_back(x);
    else
        x->ctx->done.push_back(x);
    x->ctx->cv.notify_all();
    st().cv.notify_all();
}

// Transfers past their time-out: a queued one ends at once, the one on the link is told to end.
void expire_locked(Pipe &p) {
    Clock::time_point now = Clock::now();
    std::vector<Xfer *> late;
    for (Xfer *x : p.queue) {
        if (!x->has_deadline || now < x->deadline) continue;
        if (x->state == XferState::Queued)
            late.push_back(x);
        else if (!x->ending)
            x->ending = LIBUSB_TRANSFER_TIMED_OUT;
    }
    for (Xfer *x : late) {
        x->moved = 0;
        complete_locked(x, LIBUSB_TRANSFER_TIMED_OUT);
    }
}

Clock::time_point next_deadline(const Pipe &p) {
    Clock::time_point t = NEVER;
    for (const Xfer *x : p.queue)
        if (x->has_deadline && !x->ending) t = std::min(t, x->deadline);
    return t;
}

// Waits for a change on the bus, the next time-out on the pipe, or `until`; then applies
// time-outs. Near a link end (`precise`) it keeps to the microsecond.
void pipe_wait(Lock &lock, Pipe &p, Clock::time_point until, bool precise = false) {
    Clock::time_point wake = std::min(until, next_deadline(p));
    if (precise && wake == until)
        wait_link_step(lock, p.cv, until);
    else if (wake == NEVER)
        p.cv.wait(lock);
    else
        p.cv.wait_until(lock, wake);
    expire_locked(p);
}

// A transfer with another queued behind it may end up to LINK_AHEAD before the link model's
// time, and waits for that without spinning: the one behind still starts at the model's time,
// so a stream keeps the link's rate while the worker sleeps through it instead of taking a core.
// The last transfer of a burst ends on time, to a few microseconds.
constexpr Clock::duration LINK_AHEAD = std::chrono::microseconds(200);

// Waits until the head transfer `x` of `p`, on the link until `end`, may end; returns when that
// is. Ends early if the transfer is ended or the device leaves.
Clock::time_point wait_on_link(Lock &lock, libusb_device *d, Pipe &p, const Xfer *x,
                               Clock::time_point end) {
    bool followed = p.queue.size() > 1;
    Clock::time_point due = followed ? end - LINK_AHEAD : end;
    while (d->present && !x->ending && Clock::now() < due)
        pipe_wait(lock, p, due, !followed);
    return due;
}

void run_out(Lock &lock, libusb_device *d, Pipe &p, Xfer *x) {
    std::size_t n = x->length;
    int status = LIBUSB_TRANSFER_COMPLETED;
    if (x->faulted) {
        // An error with nothing moved, at once; or a short write that moves its bytes first.
        status = transfer_status(x->fault.code);
        if (x->fault.transferred <= 0) return complete_locked(x, status);
        n = std::min(static_cast<std::size_t>(x->fault.transferred), n);
    }
    for (;;) {
        if (!d->present) return complete_locked(x, gone_status(d));
        if (x->ending) return complete_locked(x, x->ending);
        std::shared_ptr<App> app = d->spec.app;
        if (!d->out_busy && !(app && AppAccess::out_held(*app))) break;
        pipe_wait(lock, p, NEVER);
    }
    d->out_busy = true;
    const Link &l = d->spec.link;
    Clock::time_point start = link_start(l, x->submitted, d->out_free, Clock::now());
    Clock::duration cost = link_bytes(l, l.out_bytes_per_sec, n);
    Clock::time_point end = start + cost;
    d->out_free = end;
    Clock::time_point due = wait_on_link(lock, d, p, x, end);
    Clock::time_point now = Clock::now();
    bool whole = now >= due;
    if (!whole) {
        // Ended on the wire: the whole packets sent so far reached the device.
        d->out_free = now;
        n = link_moved(x->packet, n, now - start, cost);
        status = d->present ? x->ending : gone_status(d);
    }
    x->moved = n;
    std::shared_ptr<App> app = d->spec.app;
    if (app && d->present && (whole || n > 0)) {
        lock.unlock();
        AppAccess::out_transfer(*app, x->buffer, n);
        lock.lock();
    }
    d->out_busy = false;
    complete_locked(x, status);
}

// With `inline_move`, the app hears of the read from the pipe's worker rather than from this
// thread: an app that writes while it holds a lock of its own is not called back inside that
// write.
void run_in(Lock &lock, libusb_device *d, Pipe &p, Xfer *x, bool inline_move = false) {
    if (x->faulted) return complete_locked(x, transfer_status(x->fault.code));  // 0: a ZLP
    std::size_t ends_at = x->per_write ? 0 : x->packet;
    bool first = true;
    for (;;) {
        if (!d->present) return complete_locked(x, gone_status(d));
        if (x->ending) return complete_locked(x, x->ending);
        if (x->moved == x->length) return complete_locked(x, LIBUSB_TRANSFER_COMPLETED);
        std::shared_ptr<App> app = d->spec.app;
        if (!app || !AppAccess::has_in(*app)) {
            pipe_wait(lock, p, NEVER);
            continue;
        }
        // The bytes the read would take now cross the link; only then are they taken from
        // the app, so a read ended on the wire leaves the rest with the app.
        bool ends = false;
        std::size_t chunk = AppAccess::peek_in(*app, x->length - x->moved, ends_at, &ends);
        const Link &l = d->spec.link;
        Clock::time_point now = Clock::now();
        // Once a read is on the pipe, bytes the app writes later follow without a turnaround.
        Clock::time_point start =
            first ? link_start(l, x->submitted, d->in_free, now) : std::max(now, d->in_free);
        first = false;
        Clock::duration cost = link_bytes(l, l.in_bytes_per_sec, chunk);
        Clock::time_point end = start + cost;
        d->in_free = end;
        Clock::time_point due = wait_on_link(lock, d, p, x, end);
        now = Clock::now();
        bool whole = now >= due;
        std::size_t take = chunk;
        if (!whole) {
            d->in_free = now;
            take = link_moved(x->packet, chunk, now - start, cost);
        }
        if (!d->present) {
            x->moved += take;  // they reached the PC; the rest went with the device
            return complete_locked(x, gone_status(d));
        }
        app = d->spec.app;
        std::size_t got = 0;
        bool ended = false;
        if (app && whole) {
            // At least one take, so that a zero-length write ends the read.
            do
                got += AppAccess::take_in(*app, x->buffer + x->moved + got, take - got, ends_at,
                                          &ended);
            while (got < take && !ended && AppAccess::has_in(*app));
        } else if (app) {
            while (got < take && AppAccess::has_in(*app))
                got += AppAccess::take_in(*app, x->buffer + x->moved + got, take - got, ends_at,
                                          &ended);
        }
        x->moved += got;
        // Room in the app's queue for its writers; and a write-before-read app may now take
        // the OUT transfer that waits for it (no other app's writes wait on its reads).
        st().cv.notify_all();
        if (app && AppAccess::writes_wait_for_reads(*app) && !d->pipes[PIPE_OUT].queue.empty())
            d->pipes[PIPE_OUT].cv.notify_all();
        if (app && got > 0 && inline_move) {
            if (AppAccess::hears_in_reads(*app)) {
                p.read_due = true;
                p.cv.notify_all();
            }
        } else if (app && got > 0) {
            lock.unlock();
            AppAccess::in_read(*app);
            lock.lock();
        }
        if (!whole) return complete_locked(x, x->ending);
        if (ended || x->moved == x->length) return complete_locked(x, LIBUSB_TRANSFER_COMPLETED);
    }
}

// A direction of a link that costs no time: its reads move in the thread that makes them
// possible (the read's submission, or the app's write), as hardware would move them without the
// host's CPU, and not in the pipe's worker, whose wake-up would be the only cost left.
bool instant(const Link &l, int dir) {
    double rate = dir == PIPE_OUT ? l.out_bytes_per_sec : l.in_bytes_per_sec;
    return rate <= 0 && l.turnaround_us == 0;
}

// A read on an instant link that the app's queued bytes end (or fill) now: it never waits.
bool in_ends_now(libusb_device *d, const Xfer *x) {
    std::shared_ptr<App> app = d->spec.app;
    if (!app || !AppAccess::has_in(*app)) return false;
    bool ends = false;
    std::size_t left = x->length - x->moved;
    std::size_t chunk = AppAccess::peek_in(*app, left, x->per_write ? 0 : x->packet, &ends);
    return ends || chunk == left;
}

// One per device and direction, started by the first submission; ends once the device has
// left and every transfer it held has ended.
void pipe_worker(libusb_device *d, int dir) {
    Lock lock(st().mu);
    Pipe &p = d->pipes[dir];
    for (;;) {
        expire_locked(p);
        if (p.read_due) {
            p.read_due = false;
            std::shared_ptr<App> app = d->spec.app;
            if (app) {
                lock.unlock();
                AppAccess::in_read(*app);
                lock.lock();
            }
            continue;
        }
        if (p.queue.empty()) {
            if (!d->present) return;
            pipe_wait(lock, p, NEVER);
            continue;
        }
        Xfer *x = p.queue.front();
        // Moved by another thread now; or a read on an instant link waiting for the app's
        // write, which will move it.
        std::shared_ptr<App> app = d->spec.app;
        bool waits_for_app = dir == PIPE_IN && app && instant(d->spec.link, dir) && d->present &&
                             !x->faulted && !x->ending && x->moved == 0 && !AppAccess::has_in(*app);
        if (x->state == XferState::Active || waits_for_app) {
            pipe_wait(lock, p, NEVER);
            continue;
        }
        x->state = XferState::Active;
        if (dir == PIPE_OUT)
            run_out(lock, d, p, x);
        else
            run_in(lock, d, p, x);
    }
}

// One round of event handling by the thread that holds it: waits (until `deadline`) for an
// ended transfer, an interrupt or a device coming or going, then calls the callbacks of the
// transfers that had ended by then, in the order they ended.
void run_round_locked(Lock &lock, libusb_context *ctx, Clock::time_point deadline) {
    State &s = st();
    ctx->handling = true;
    std::uint64_t events = s.bus_events;
    while (ctx->done.empty() && !ctx->interrupted && s.bus_events == events &&
           Clock::now() < deadline)
        ctx->cv.wait_until(lock, deadline);
    ctx->interrupted = false;
    std::deque<Xfer *> ready;
    ready.swap(ctx->done);
    for (Xfer *x : ready) {
        x->state = XferState::Idle;  // the callback may resubmit or free it
        libusb_transfer *t = x->pub;
        std::uint8_t flags = t->flags;
        libusb_transfer_cb_fn cb = t->callback;
        lock.unlock();
        t_in_callback = true;
        if (cb) cb(t);
        t_in_callback = false;
        lock.lock();
        if (flags & LIBUSB_TRANSFER_FREE_TRANSFER) {
            auto it = s.transfers.find(t);
            if (it == s.transfers.end())
                misuse_locked("callback freed a transfer flagged LIBUSB_TRANSFER_FREE_TRANSFER");
            else if (it->second->state != XferState::Idle)
                misuse_locked("callback resubmitted a transfer flagged "
                              "LIBUSB_TRANSFER_FREE_TRANSFER");
            else
                free_locked(it->second.get(), true);
        }
    }
    ctx->handling = false;
    ctx->rounds++;
    ctx->cv.notify_all();
    s.cv.notify_all();
}

int handle_events(libusb_context *ctx, const timeval *tv, int *completed, const char *fn) {
    Lock lock(st().mu);
    State &s = st();
    if (!ctx) ctx = s.default_ctx;
    if (!context_ok_locked(ctx, fn)) return LIBUSB_ERROR_INVALID_PARAM;
    if (t_in_callback) return LIBUSB_ERROR_BUSY;
    Clock::time_point deadline = Clock::now();
    if (tv) deadline += std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    struct Count {
        int &n;
        ~Count() { n--; }  // runs while the lock is still held
    } count{++s.event_handlers};
    process_events_locked();
    while (ctx->handling) {
        // Another thread handles events: wait for its round to end, as libusb's event
        // waiters do, and let the caller look at what it finished.
        if (completed && *completed) return 0;
        std::uint64_t rounds = ctx->rounds;
        while (ctx->handling && ctx->rounds == rounds && !(completed && *completed)) {
            if (Clock::now() >= deadline) return 0;
            ctx->cv.wait_until(lock, deadline);
        }
        if (ctx->rounds != rounds) return 0;
    }
    if (completed && *completed) return 0;
    run_round_locked(lock, ctx, deadline);
    return 0;
}

timeval seconds(long s) {
    timeval tv;
    tv.tv_sec = s;
    tv.tv_usec = 0;
    return tv;
}

}  // namespace

namespace usbsim {
namespace detail {

int transfer_status(int error) {
    switch (error) {
    case 0:
        return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT:
        return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_PIPE:
        return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_OVERFLOW:
        return LIBUSB_TRANSFER_OVERFLOW;
    case LIBUSB_ERROR_NO_DEVICE:
        return LIBUSB_TRANSFER_NO_DEVICE;
    default:
        return LIBUSB_TRANSFER_ERROR;
    }
}

void app_wrote_locked(Lock &lock, const App *app) {
    st().cv.notify_all();
    // The lock is held throughout: a move here calls no app code back.
    for (libusb_device *d : st().present) {
        if (d->spec.app.get() != app) continue;
        Pipe &in = d->pipes[PIPE_IN];
        while (!t_in_callback && d->present && instant(d->spec.link, PIPE_IN) &&
               !in.queue.empty()) {
            Xfer *x = in.queue.front();
            if (x->state != XferState::Queued || x->faulted || x->ending || !in_ends_now(d, x))
                break;
            x->state = XferState::Active;
            run_in(lock, d, in, x, true);
        }
        // Only a pipe with work left is woken: bytes for a read that waits on them, or writes
        // a write-before-read app may now be holding.
        if (!in.queue.empty() && AppAccess::has_in(*d->spec.app)) in.cv.notify_all();
        if (AppAccess::writes_wait_for_reads(*d->spec.app) && !d->pipes[PIPE_OUT].queue.empty())
            d->pipes[PIPE_OUT].cv.notify_all();
    }
}

void dispatch_if_idle_locked(Lock &lock, libusb_context *ctx) {
    if (!ctx || t_in_callback || ctx->handling || ctx->done.empty()) return;
    run_round_locked(lock, ctx, Clock::now());
}

void stop_pipe_workers() {
    std::vector<std::thread> workers;
    {
        Lock lock(st().mu);
        for (auto &d : st().devices) {
            d->present = false;
            for (Pipe &p : d->pipes) {
                p.cv.notify_all();
                if (p.worker.joinable()) workers.push_back(std::move(p.worker));
            }
        }
        st().present.clear();
        wake_all_locked();
    }
    for (auto &w : workers)
        w.join();
}

void close_transfers_locked(libusb_device_handle *h) {
    bool pending = false;
    for (auto &e : st().transfers) {
        Xfer *x = e.second.get();
        if (x->state == XferState::Idle || x->handle != h) continue;
        pending = true;
        // As libusb does, the transfer lets go of the handle; its callback sees none.
        x->handle = nullptr;
        x->pub->dev_handle = nullptr;
    }
    if (pending && h->dev->present)
        misuse_locked("libusb_close: an asynchronous transfer is still in flight on the handle");
}

bool transfers_pending_locked(libusb_context *ctx) {
    for (auto &e : st().transfers)
        if (e.second->state != XferState::Idle && e.second->ctx == ctx) return true;
    return false;
}

void free_all_transfers_locked() {
    for (auto &e : st().transfers)
        std::free(e.second->pub);
    st().transfers.clear();
}

}  // namespace detail

void hold_completions(int id) {
    std::lock_guard<std::mutex> lock(st().mu);
    libusb_device *d = device_locked(id);
    if (d) d->hold_completions = true;
}

std::size_t held_completions(int id) {
    std::lock_guard<std::mutex> lock(st().mu);
    libusb_device *d = device_locked(id);
    return d ? d->held.size() : 0;
}

void release_completions(int id, Release order) {
    std::lock_guard<std::mutex> lock(st().mu);
    libusb_device *d = device_locked(id);
    if (!d) return;
    d->hold_completions = false;
    if (order == Release::Reversed) std::reverse(d->held.begin(), d->held.end());
    for (Xfer *x : d->held)
        x->ctx->done.push_back(x);
    d->held.clear();
    wake_all_locked();
}

int pending_transfers(int id, bool in) {
    std::lock_guard<std::mutex> lock(st().mu);
    libusb_device *d = device_locked(id);
    return d ? static_cast<int>(d->pipes[in ? PIPE_IN : PIPE_OUT].queue.size()) : 0;
}

int transfers() {
    std::lock_guard<std::mutex> lock(st().mu);
    return static_cast<int>(st().transfers.size());
}

int transfers_in_flight() {
    std::lock_guard<std::mutex> lock(st().mu);
    int n = 0;
    for (auto &e : st().transfers)
        n += e.second->state != XferState::Idle;
    return n;
}

int event_handlers() {
    std::lock_guard<std::mutex> lock(st().mu);
    return st().event_handlers;
}

}  // namespace usbsim

extern "C" {

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) return nullptr;
    std::size_t size = sizeof(libusb_transfer) +
                       sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(iso_packets);
    auto *t = static_cast<libusb_transfer *>(std::calloc(1, size));
    if (!t) return nullptr;
    t->num_iso_packets = iso_packets;
    std::unique_ptr<Xfer> x(new Xfer());
    x->pub = t;
    std::lock_guard<std::mutex> lock(st().mu);
    st().transfers[t] = std::move(x);
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *transfer) {
    if (!transfer) return;
    std::lock_guard<std::mutex> lock(st().mu);
    Xfer *x = xfer_locked(transfer, "libusb_free_transfer");
    if (!x) return;
    if (x->state != XferState::Idle) {
        misuse_locked("libusb_free_transfer: the transfer is still in flight");
        return;
    }
    free_locked(x, true);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *transfer) {
    Lock lock(st().mu);
    Xfer *x = xfer_locked(transfer, "libusb_submit_transfer");
    if (!x) return LIBUSB_ERROR_INVALID_PARAM;
    if (x->state != XferState::Idle) {
        misuse_locked("libusb_submit_transfer: the transfer is already in flight");
        return LIBUSB_ERROR_BUSY;
    }
    libusb_device_handle *h = transfer->dev_handle;
    if (!handle_ok_locked(h, "libusb_submit_transfer")) return LIBUSB_ERROR_INVALID_PARAM;
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK) return LIBUSB_ERROR_NOT_SUPPORTED;
    libusb_device *d = h->dev;
    int dir = (transfer->endpoint & LIBUSB_ENDPOINT_IN) ? PIPE_IN : PIPE_OUT;
    Call c = dir == PIPE_IN ? Call::BulkIn : Call::BulkOut;
    count_locked(c, d);
    process_events_locked();
    if (!d->present) return d->spec.gone_error;
    if (transfer->length < 0 || (transfer->length > 0 && !transfer->buffer))
        return LIBUSB_ERROR_INVALID_PARAM;
    const Endpoint *ep = bulk_endpoint(h, transfer->endpoint);
    if (!ep) return LIBUSB_ERROR_NOT_FOUND;
    x->ctx = h->ctx;
    x->handle = h;
    x->dev = d;
    x->submitted = Clock::now();
    x->has_deadline = transfer->timeout != 0;
    x->deadline = x->submitted + std::chrono::milliseconds(transfer->timeout);
    x->ending = 0;
    x->faulted = take_fault_locked(d->faults, c, -1, -1, &x->fault);
    x->dir = dir;
    x->buffer = transfer->buffer;
    x->length = static_cast<std::size_t>(transfer->length);
    x->packet = ep->max_packet;
    x->per_write = d->spec.in_reads == InReads::PerWrite;
    x->moved = 0;
    x->state = XferState::Queued;
    transfer->actual_length = 0;
    Pipe &p = d->pipes[dir];
    p.queue.push_back(x);
    if (!p.worker.joinable()) p.worker = std::thread(pipe_worker, d, dir);
    std::shared_ptr<App> app = d->spec.app;
    // A write goes through the worker unless its app allows otherwise: moving it here runs the
    // app's code inside the caller's submission, under whatever locks the caller holds.
    bool instant_in = dir == PIPE_IN && instant(d->spec.link, dir);
    bool head = p.queue.size() == 1 && !x->faulted;
    if (instant_in && head && !t_in_callback && in_ends_now(d, x)) {
        x->state = XferState::Active;
        run_in(lock, d, p, x, true);
    } else if (dir == PIPE_OUT && head && instant(d->spec.link, dir) && app &&
               AppAccess::takes_out_inline(*app) && !AppAccess::out_held(*app) && !d->out_busy) {
        x->state = XferState::Active;
        run_out(lock, d, p, x);
    }
    // A transfer moved here gives the worker nothing new, unless others were queued behind it
    // meanwhile (a write lets go of the lock while its app takes it). Nor does a read on an
    // instant link with nothing to take and no time-out: the app's write moves it or wakes the
    // worker.
    bool idle = x->state != XferState::Queued ? p.queue.empty()
                                              : instant_in && !x->faulted && !x->has_deadline &&
                                                    app && !AppAccess::has_in(*app);
    if (!idle) p.cv.notify_all();
    st().cv.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *transfer) {
    Lock lock(st().mu);
    Xfer *x = xfer_locked(transfer, "libusb_cancel_transfer");
    if (!x) return LIBUSB_ERROR_INVALID_PARAM;
    if (x->state == XferState::Queued) {
        x->moved = 0;
        complete_locked(x, LIBUSB_TRANSFER_CANCELLED);
        return 0;
    }
    if (x->state != XferState::Active || x->ending) return LIBUSB_ERROR_NOT_FOUND;
    x->ending = LIBUSB_TRANSFER_CANCELLED;
    x->dev->pipes[x->dir].cv.notify_all();
    st().cv.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv,
                                                       int *completed) {
    return handle_events(ctx, tv, completed, "libusb_handle_events_timeout_completed");
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv) {
    return handle_events(ctx, tv, nullptr, "libusb_handle_events_timeout");
}

int LIBUSB_CALL libusb_handle_events(libusb_context *ctx) {
    timeval tv = seconds(60);  // libusb's own default wait
    return handle_events(ctx, &tv, nullptr, "libusb_handle_events");
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed) {
    timeval tv = seconds(60);
    return handle_events(ctx, &tv, completed, "libusb_handle_events_completed");
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context *ctx) {
    std::lock_guard<std::mutex> lock(st().mu);
    if (!ctx) ctx = st().default_ctx;
    if (!context_ok_locked(ctx, "libusb_interrupt_event_handler")) return;
    ctx->interrupted = true;
    ctx->cv.notify_all();
    st().cv.notify_all();
}

}  // extern "C"
