// The two ends of the channel on the bulk endpoints: the frame writer and the USB IN thread.
#include <condition_variable>
#include <cstring>

#include "bridge/channel.h"
#include "bridge/frame.h"
#include "bridge/globals.h"
#include "host/log.h"

std::mutex g_usbTxMutex;

// Senders take turns at the bulk OUT pipe in the order they arrive. A plain mutex lets the
// thread that has just released it take it again before a woken waiter runs, and under load a
// few connections then starve the others.
struct tx_waiter {
    std::condition_variable cv;
    tx_waiter *next;
    int turn;
};
static std::mutex g_txQueueMutex; // guards the queue below
static tx_waiter *g_txHead = nullptr, *g_txTail = nullptr;
static int g_txBusy = 0; // a sender has the turn

static void tx_turn_take() {
    std::unique_lock<std::mutex> lock(g_txQueueMutex);
    if (!g_txBusy) {
        g_txBusy = 1;
        return;
    }
    tx_waiter me{{}, nullptr, 0};
    if (g_txTail != nullptr)
        g_txTail->next = &me;
    else
        g_txHead = &me;
    g_txTail = &me;
    while (!me.turn)
        me.cv.wait(lock);
}

static void tx_turn_give() {
    std::lock_guard<std::mutex> lock(g_txQueueMutex);
    tx_waiter *w = g_txHead;
    if (w == nullptr) {
        g_txBusy = 0;
        return;
    }
    g_txHead = w->next;
    if (g_txHead == nullptr) g_txTail = nullptr;
    w->turn = 1; // the turn passes straight on: g_txBusy stays set
    w->cv.notify_one();
}

int send_frame(std::uint8_t cmd, std::uint32_t id, const std::uint8_t *payload, std::uint32_t len) {
    if (len > FRAME_MAX_PAYLOAD) return -1;
    // Header and payload go out in one transfer, so the frame is built whole first.
    std::uint8_t frame[FRAME_HEADER_LEN + FRAME_MAX_PAYLOAD];
    frame_put_header(frame, id, cmd, len);
    if (len > 0) memcpy(frame + FRAME_HEADER_LEN, payload, len);
    if (g_usbDead) return -1;

    int total = static_cast<int>(FRAME_HEADER_LEN + len);
    int sent = 0;
    int rc = 0;
    int skipped = 0;
    tx_turn_take();
    {
        std::lock_guard<std::mutex> lock(g_usbTxMutex);
        // Looked at again after the wait: frames queued behind a failed transfer must not each
        // wait out a time-out of their own.
        if (g_dev == nullptr || g_usbDead)
            skipped = 1;
        else
            rc = libusb_bulk_transfer(g_dev, g_epOut, frame, total, &sent, USB_OUT_TIMEOUT_MS);
    }
    tx_turn_give();
    if (skipped) return -1;
    if (rc == 0 && sent == total) return 0;
    // Part of a frame on the wire cannot be taken back: the phone's decoder is out of step now,
    // so the channel ends rather than going on.
    logE("bulk OUT failed: %d (sent %d/%d)", rc, sent, total);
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
