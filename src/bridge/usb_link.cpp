#include "bridge/usb_link.h"

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "bridge/channel.h"
#include "bridge/globals.h"
#include "platform/platform.h"

std::mutex g_usbTxMutex;
std::uint8_t acc[FRAME_ACC_LEN];

enum { TX_IDLE = 0, TX_QUEUED, TX_SENT, TX_FAILED };

// CLOSE frames the USB IN thread hands over without waiting. A post is free when its frame is
// not queued.
constexpr int TX_POST_MAX = 64;
struct tx_post {
    tx_frame f;
    std::uint32_t id;
    std::uint8_t header[FRAME_HEADER_LEN];
};

// All guarded by g_usbTxMutex.
static tx_frame *g_txHead = nullptr, *g_txTail = nullptr;
static std::condition_variable g_txWake;  // the USB OUT thread waits here for frames
static std::uint32_t g_linkGen = 0;
static int g_linkUp = 0;  // the current generation takes frames
static libusb_device_handle *g_linkDev = nullptr;
static int g_pipeBusy = 0;  // a transfer is being made, by the USB OUT thread or a sender
static std::condition_variable g_pipeIdle;  // the link's end waits here for a sender's transfer
static tx_post g_posts[TX_POST_MAX];

static thread_t g_outThread;
static std::atomic<std::uint32_t> g_inStartDelayMs{0};

// Under g_usbTxMutex.
static void tx_complete(tx_frame *f, int ok) {
    f->state = ok ? TX_SENT : TX_FAILED;
    f->done.notify_one();
}

// Under g_usbTxMutex: the queued frames fail without a transfer.
static void tx_fail_queued() {
    while (g_txHead != nullptr) {
        tx_frame *f = g_txHead;
        g_txHead = f->next;
        tx_complete(f, 0);
    }
    g_txTail = nullptr;
}

// One bulk OUT transfer, made with the pipe marked busy and g_usbTxMutex not held.
static int tx_transfer(libusb_device_handle *dev, tx_frame *f) {
    int sent = 0;
    int rc = libusb_bulk_transfer(dev, g_epOut, f->data, f->len, &sent, USB_OUT_TIMEOUT_MS);
    if (rc == 0 && sent == f->len) return 1;
    // Part of a frame on the wire cannot be taken back: the phone's decoder is out of step now,
    // so the channel ends rather than going on.
    logE("bulk OUT failed: %d (sent %d/%d)", rc, sent, f->len);
    g_usbDead = 1;
    return 0;
}

static void *usb_out_thread(void *arg) {
    auto *dev = static_cast<libusb_device_handle *>(arg);
    std::unique_lock<std::mutex> lock(g_usbTxMutex);
    for (;;) {
        while (g_linkUp && (g_txHead == nullptr || g_pipeBusy))
            g_txWake.wait(lock);
        // Once the channel is dead, what is queued is given up without a transfer, so a
        // failure shows as one line and not as one time-out per frame.
        if (!g_linkUp || g_usbDead) break;
        tx_frame *f = g_txHead;
        g_txHead = f->next;
        if (g_txHead == nullptr) g_txTail = nullptr;
        g_pipeBusy = 1;
        lock.unlock();
        int ok = tx_transfer(dev, f);
        lock.lock();
        g_pipeBusy = 0;
        tx_complete(f, ok);
    }
    g_linkUp = 0;
    tx_fail_queued();
    return nullptr;
}

int usb_link_open(libusb_device_handle *dev, std::uint32_t *gen) {
    {
        std::lock_guard<std::mutex> lock(g_usbTxMutex);
        g_linkGen++;
        g_linkUp = 1;
        g_linkDev = dev;
        *gen = g_linkGen;
    }
    if (thread_start(&g_outThread, usb_out_thread, dev) != 0) {
        logE("cannot spawn USB OUT thread");
        std::lock_guard<std::mutex> lock(g_usbTxMutex);
        g_linkUp = 0;
        return -1;
    }
    return 0;
}

void usb_link_close() {
    {
        std::lock_guard<std::mutex> lock(g_usbTxMutex);
        g_linkUp = 0;
        g_txWake.notify_one();
    }
    thread_join(g_outThread);
    // A sender may still be in its own transfer; the device must not go away under it.
    std::unique_lock<std::mutex> lock(g_usbTxMutex);
    while (g_pipeBusy)
        g_pipeIdle.wait(lock);
    g_linkDev = nullptr;
}

std::uint32_t usb_link_generation() {
    std::lock_guard<std::mutex> lock(g_usbTxMutex);
    return g_linkGen;
}

// Under g_usbTxMutex: whether generation `gen` takes frames now.
static int tx_open_for(std::uint32_t gen) { return g_linkUp && !g_usbDead && gen == g_linkGen; }

// Under g_usbTxMutex.
static void tx_enqueue(tx_frame *f) {
    f->state = TX_QUEUED;
    f->next = nullptr;
    if (g_txTail != nullptr)
        g_txTail->next = f;
    else
        g_txHead = f;
    g_txTail = f;
    // Whoever holds the pipe looks at the queue when its transfer is done.
    if (!g_pipeBusy) g_txWake.notify_one();
}

int link_submit(std::uint32_t gen, tx_frame *f) {
    std::unique_lock<std::mutex> lock(g_usbTxMutex);
    if (!tx_open_for(gen)) return -1;
    if (g_txHead != nullptr || g_pipeBusy) {
        tx_enqueue(f);
        return 0;
    }
    // Nothing ahead of it and the pipe idle: the sender makes its own transfer rather than
    // wake the USB OUT thread and wait to be woken in turn. Only its own: frames queued
    // meanwhile are the USB OUT thread's.
    f->state = TX_QUEUED;
    g_pipeBusy = 1;
    libusb_device_handle *dev = g_linkDev;
    lock.unlock();
    int ok = tx_transfer(dev, f);
    lock.lock();
    g_pipeBusy = 0;
    tx_complete(f, ok);
    if (g_txHead != nullptr || g_usbDead) g_txWake.notify_one();
    g_pipeIdle.notify_all();
    return 0;
}

int link_wait(tx_frame *f) {
    std::unique_lock<std::mutex> lock(g_usbTxMutex);
    while (f->state == TX_QUEUED)
        f->done.wait(lock);
    int ok = f->state == TX_SENT;
    f->state = TX_IDLE;
    return ok ? 0 : -1;
}

int link_send(std::uint32_t gen, std::uint8_t cmd, std::uint32_t id, const std::uint8_t *payload,
              std::uint32_t len) {
    if (len > FRAME_MAX_PAYLOAD) return -1;
    // Header and payload go out in one transfer, so the frame is built whole first.
    std::uint8_t buf[FRAME_BUF_LEN];
    frame_put_header(buf, id, cmd, len);
    if (len > 0) memcpy(buf + FRAME_HEADER_LEN, payload, len);
    tx_frame f;
    f.data = buf;
    f.len = static_cast<int>(FRAME_HEADER_LEN + len);
    if (link_submit(gen, &f) != 0) return -1;
    return link_wait(&f);
}

int send_frame(std::uint8_t cmd, std::uint32_t id, const std::uint8_t *payload, std::uint32_t len) {
    return link_send(usb_link_generation(), cmd, id, payload, len);
}

int link_post_close(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(g_usbTxMutex);
    if (!tx_open_for(g_linkGen)) return -1;
    tx_post *free_post = nullptr;
    for (tx_post &p : g_posts) {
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
    tx_enqueue(&free_post->f);
    return 0;
}

void usb_in_inject_start_delay(std::uint32_t ms) { g_inStartDelayMs = ms; }

// One read of the bulk IN endpoint. Only one USB IN thread runs at a time (the channel waits for
// it before another can start), so the buffer need not live on its stack.
static std::uint8_t g_usbReadBuf[USB_READ_LEN];

void *usb_in_thread(void *arg) {
    // The device is handed over by the channel: no lock is taken here that a sender could hold.
    auto *dev = static_cast<libusb_device_handle *>(arg);
    if (std::uint32_t ms = g_inStartDelayMs.exchange(0)) sleep_ms(ms);
    std::size_t fill = 0;
    while (!g_usbDead && !g_exit) {
        int n = 0;
        int rc = libusb_bulk_transfer(dev, g_epIn, g_usbReadBuf, static_cast<int>(USB_READ_LEN), &n,
                                      USB_IN_TIMEOUT_MS);
        // A time-out can end a read that had already taken bytes (a run of full packets with no
        // short one behind it); they are part of the stream and are kept.
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) {
            logE("bulk IN failed: %d", rc);
            break;
        }
        if (n <= 0) continue;
        fill = frame_append(acc, fill, g_usbReadBuf, static_cast<std::size_t>(n));
        if (fill < FRAME_HEADER_LEN) continue;
        fill = frame_decode(acc, fill, dispatch_frame, nullptr);
    }
    g_usbDead = 1;
    return nullptr;
}
