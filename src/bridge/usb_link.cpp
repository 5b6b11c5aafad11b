// The two ends of the channel on the bulk endpoints: the frame writer and the USB IN thread.
#include <condition_variable>
#include <cstring>

#include "bridge/channel.h"
#include "bridge/frame.h"
#include "bridge/globals.h"
#include "host/log.h"

std::mutex g_usbTxMutex;

// Frames go out in the order their senders arrive. A plain mutex lets the thread that has just
// released it take it again before a woken waiter runs, and under load a few connections then
// starve the others. The sender holding the pipe also makes the transfers queued behind it
// (still one per frame, in order), so the link does not stand idle while each waiting thread is
// woken; after a few it passes the pipe on, so that its own connection is not held up.
struct tx_request {
    std::uint8_t *frame;
    int total;
    int rc, sent, skipped;
    int done;  // the transfer has been made for this sender
    int turn;  // this sender now holds the pipe
    std::condition_variable cv;
    tx_request *next;
};
constexpr int TX_SERVE_MAX = 8;    // transfers made for others before the pipe is passed on
static std::mutex g_txQueueMutex;  // guards the queue and g_txBusy
static tx_request *g_txHead = nullptr, *g_txTail = nullptr;
static int g_txBusy = 0;  // some sender holds the pipe

// One bulk OUT transfer; the caller holds the pipe.
static void tx_transfer(tx_request *r) {
    std::lock_guard<std::mutex> lock(g_usbTxMutex);
    // Frames queued behind a failed transfer must not each wait out a time-out of their own.
    if (g_dev == nullptr || g_usbDead) {
        r->skipped = 1;
        return;
    }
    r->rc = libusb_bulk_transfer(g_dev, g_epOut, r->frame, r->total, &r->sent, USB_OUT_TIMEOUT_MS);
    if (r->rc != 0 || r->sent != r->total) g_usbDead = 1;
}

// Waits for the pipe, or for another sender to have made this transfer.
static void tx_enter(tx_request *me) {
    std::unique_lock<std::mutex> lock(g_txQueueMutex);
    if (!g_txBusy) {
        g_txBusy = 1;
        me->turn = 1;
        return;
    }
    if (g_txTail != nullptr)
        g_txTail->next = me;
    else
        g_txHead = me;
    g_txTail = me;
    while (!me->done && !me->turn)
        me->cv.wait(lock);
}

// Under g_txQueueMutex.
static tx_request *tx_pop() {
    tx_request *w = g_txHead;
    if (w != nullptr) {
        g_txHead = w->next;
        if (g_txHead == nullptr) g_txTail = nullptr;
    }
    return w;
}

// Holding the pipe: makes this sender's transfer, then some of those queued behind it.
static void tx_serve(tx_request *me) {
    tx_transfer(me);
    for (int served = 0;; served++) {
        tx_request *w;
        {
            std::lock_guard<std::mutex> lock(g_txQueueMutex);
            w = tx_pop();
            if (w == nullptr) {
                g_txBusy = 0;
                return;
            }
            if (served == TX_SERVE_MAX) {
                w->turn = 1;  // the pipe passes on; g_txBusy stays set
                w->cv.notify_one();
                return;
            }
        }
        tx_transfer(w);
        std::lock_guard<std::mutex> lock(g_txQueueMutex);
        w->done = 1;  // w lives on its sender's stack until it sees this
        w->cv.notify_one();
    }
}

int send_frame(std::uint8_t cmd, std::uint32_t id, const std::uint8_t *payload, std::uint32_t len) {
    if (len > FRAME_MAX_PAYLOAD) return -1;
    // Header and payload go out in one transfer, so the frame is built whole first.
    std::uint8_t frame[FRAME_HEADER_LEN + FRAME_MAX_PAYLOAD];
    frame_put_header(frame, id, cmd, len);
    if (len > 0) memcpy(frame + FRAME_HEADER_LEN, payload, len);
    if (g_usbDead) return -1;

    tx_request me{frame, static_cast<int>(FRAME_HEADER_LEN + len), 0, 0, 0, 0, 0, {}, nullptr};
    tx_enter(&me);
    if (me.turn) tx_serve(&me);
    if (me.skipped) return -1;
    if (me.rc == 0 && me.sent == me.total) return 0;
    // Part of a frame on the wire cannot be taken back: the phone's decoder is out of step now,
    // so the channel ends rather than going on.
    logE("bulk OUT failed: %d (sent %d/%d)", me.rc, me.sent, me.total);
    g_usbDead = 1;
    return -1;
}

// One read of the bulk IN endpoint. Only one USB IN thread runs at a time (the channel waits for
// it before another can start), so the buffer need not live on its stack.
static std::uint8_t g_usbReadBuf[USB_READ_LEN];

void *usb_in_thread(void *) {
    libusb_device_handle *dev;
    {
        // The device stays open until this thread has ended; the lock only orders the read
        // against the channel's end of an earlier channel.
        std::lock_guard<std::mutex> lock(g_usbTxMutex);
        dev = g_dev;
    }
    std::size_t fill = 0;
    while (!g_usbDead && !g_exit && dev != nullptr) {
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
