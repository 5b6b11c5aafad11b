#include "bridge/usb_link.h"

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "bridge/channel.h"

enum { TX_IDLE = 0, TX_QUEUED, TX_SENT, TX_FAILED };

static std::atomic<std::uint32_t> g_inStartDelayMs{0};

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

// One bulk OUT transfer, made with the pipe marked busy and the link's mutex not held.
static int tx_transfer(channel *ch, tx_frame *f) {
    int sent = 0;
    int rc = libusb_bulk_transfer(ch->dev, ch->ep_out, f->data, f->len, &sent, USB_OUT_TIMEOUT_MS);
    if (rc == 0 && sent == f->len) return 1;
    // Part of a frame on the wire cannot be taken back: the phone's decoder is out of step now,
    // so the channel ends rather than going on.
    logE("bulk OUT failed: %d (sent %d/%d)", rc, sent, f->len);
    ch->dead = 1;
    return 0;
}

static void *usb_out_thread(void *arg) {
    auto *ch = static_cast<channel *>(arg);
    usb_link *l = &ch->link;
    std::unique_lock<std::mutex> lock(l->mutex);
    for (;;) {
        while (l->up && (l->head == nullptr || l->pipe_busy))
            l->wake.wait(lock);
        // Once the channel is dead, what is queued is given up without a transfer, so a
        // failure shows as one line and not as one time-out per frame.
        if (!l->up || ch->dead) break;
        tx_frame *f = l->head;
        l->head = f->next;
        if (l->head == nullptr) l->tail = nullptr;
        l->pipe_busy = 1;
        lock.unlock();
        int ok = tx_transfer(ch, f);
        lock.lock();
        l->pipe_busy = 0;
        tx_complete(f, ok);
    }
    l->up = 0;
    tx_fail_queued(l);
    return nullptr;
}

int usb_link_open(channel *ch) {
    usb_link *l = &ch->link;
    {
        std::lock_guard<std::mutex> lock(l->mutex);
        l->up = 1;
    }
    if (thread_start(&l->out_thread, usb_out_thread, ch) != 0) {
        logE("cannot spawn USB OUT thread");
        std::lock_guard<std::mutex> lock(l->mutex);
        l->up = 0;
        return -1;
    }
    return 0;
}

void usb_link_close(channel *ch) {
    usb_link *l = &ch->link;
    {
        std::lock_guard<std::mutex> lock(l->mutex);
        l->up = 0;
        l->wake.notify_one();
    }
    thread_join(l->out_thread);
    // A sender may still be in its own transfer; the device must not go away under it.
    std::unique_lock<std::mutex> lock(l->mutex);
    while (l->pipe_busy)
        l->pipe_idle.wait(lock);
    tx_fail_queued(l);
}

// Under the link's mutex: whether frames are taken now.
static int tx_open(channel *ch) { return ch->link.up && !ch->dead; }

// Under the link's mutex.
static void tx_enqueue(usb_link *l, tx_frame *f) {
    f->state = TX_QUEUED;
    f->next = nullptr;
    if (l->tail != nullptr)
        l->tail->next = f;
    else
        l->head = f;
    l->tail = f;
    // Whoever holds the pipe looks at the queue when its transfer is done.
    if (!l->pipe_busy) l->wake.notify_one();
}

int link_submit(channel *ch, tx_frame *f) {
    usb_link *l = &ch->link;
    std::unique_lock<std::mutex> lock(l->mutex);
    if (!tx_open(ch)) return -1;
    if (l->head != nullptr || l->pipe_busy) {
        tx_enqueue(l, f);
        return 0;
    }
    // Nothing ahead of it and the pipe idle: the sender makes its own transfer rather than
    // wake the USB OUT thread and wait to be woken in turn. Only its own: frames queued
    // meanwhile are the USB OUT thread's.
    f->state = TX_QUEUED;
    l->pipe_busy = 1;
    lock.unlock();
    int ok = tx_transfer(ch, f);
    lock.lock();
    l->pipe_busy = 0;
    tx_complete(f, ok);
    if (l->head != nullptr || ch->dead) l->wake.notify_one();
    l->pipe_idle.notify_all();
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
    tx_enqueue(&ch->link, f);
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

int link_post_close(channel *ch, std::uint32_t id) {
    usb_link *l = &ch->link;
    std::lock_guard<std::mutex> lock(l->mutex);
    if (!tx_open(ch)) return -1;
    tx_post *free_post = nullptr;
    for (tx_post &p : l->posts) {
        if (p.f.state != TX_QUEUED) {
            if (free_post == nullptr) free_post = &p;
        } else if (p.id == id) {
            return 0;
        }
    }
    if (free_post == nullptr) return -1;
    free_post->id = id;
    frame_put_header(free_post->header, id, CMD_CLOSE, 0);
    free_post->f.data = free_post->header;
    free_post->f.len = static_cast<int>(FRAME_HEADER_LEN);
    tx_enqueue(l, &free_post->f);
    return 0;
}

void usb_in_inject_start_delay(std::uint32_t ms) { g_inStartDelayMs = ms; }

void *usb_in_thread(void *arg) {
    auto *ch = static_cast<channel *>(arg);
    if (std::uint32_t ms = g_inStartDelayMs.exchange(0)) sleep_ms(ms);
    std::size_t fill = 0;
    // It reads on while the channel ends, until told to stop: a phone blocked writing to the PC
    // would take no more frames, and the link's end would wait out a transfer's time-out.
    while (!ch->in_stop) {
        int n = 0;
        int rc = libusb_bulk_transfer(ch->dev, ch->ep_in, ch->read_buf,
                                      static_cast<int>(USB_READ_LEN), &n, USB_IN_TIMEOUT_MS);
        // A time-out can end a read that had already taken bytes (a run of full packets with no
        // short one behind it); they are part of the stream and are kept.
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) {
            logE("bulk IN failed: %d", rc);
            break;
        }
        if (n <= 0) continue;
        fill = frame_append(ch->acc, fill, ch->read_buf, static_cast<std::size_t>(n));
        if (fill < FRAME_HEADER_LEN) continue;
        fill = frame_decode_max(ch->acc, fill, ch->proto.in_max, dispatch_frame, ch, nullptr);
    }
    ch->dead = 1;
    return nullptr;
}
