// The two ends of the channel on the bulk endpoints: the frame writer and the USB IN thread.
#include <cstring>

#include "bridge/channel.h"
#include "bridge/frame.h"
#include "bridge/globals.h"
#include "host/log.h"

std::mutex g_usbTxMutex;

int send_frame(std::uint8_t cmd, std::uint32_t id, const std::uint8_t *payload, std::uint32_t len) {
    if (len > FRAME_MAX_PAYLOAD) return -1;
    // Header and payload go out in one transfer, so the frame is built whole first.
    std::uint8_t frame[FRAME_HEADER_LEN + FRAME_MAX_PAYLOAD];
    frame_put_header(frame, id, cmd, len);
    if (len > 0) memcpy(frame + FRAME_HEADER_LEN, payload, len);
    if (g_usbDead) return -1;

    int total = static_cast<int>(FRAME_HEADER_LEN + len);
    int sent = 0;
    int rc;
    {
        std::lock_guard<std::mutex> lock(g_usbTxMutex);
        if (g_dev == nullptr) return -1;
        rc = libusb_bulk_transfer(g_dev, g_epOut, frame, total, &sent, USB_OUT_TIMEOUT_MS);
    }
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
