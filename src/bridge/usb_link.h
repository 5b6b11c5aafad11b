// The channel's two ends on the bulk endpoints: one queue of frames to the phone, served by the
// USB OUT thread (a sender that finds the pipe idle and nothing queued makes its own transfer),
// and the USB IN thread, which reads the phone's byte stream and hands each decoded frame to
// dispatch_frame.
//
// Each channel is one generation of the link. A frame is queued only for the generation its
// sender belongs to, so a thread of an ended channel that wakes late cannot reach the next
// phone.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "bridge/frame.h"

constexpr std::size_t USB_READ_LEN = 65536;  // one bulk IN read
constexpr unsigned USB_OUT_TIMEOUT_MS = 3000;
constexpr unsigned USB_IN_TIMEOUT_MS = 1000;
constexpr std::size_t FRAME_BUF_LEN = FRAME_HEADER_LEN + FRAME_MAX_PAYLOAD;

// Guards the queue of frames for the USB OUT thread, the link's generation and state, and
// g_dev. Never held during a transfer, so no thread that takes it waits on the USB pipe.
extern std::mutex g_usbTxMutex;

// Reassembly buffer of the decoder; used by the USB IN thread alone.
extern std::uint8_t acc[FRAME_ACC_LEN];

// A frame on its way to the phone, owned by its sender until link_wait has returned.
struct tx_frame {
    std::uint8_t *data = nullptr;  // header and payload
    int len = 0;
    int state = 0;                 // guarded by g_usbTxMutex
    std::condition_variable done;  // its sender waits here
    tx_frame *next = nullptr;
};

// Starts a new generation of the link over `dev` and its USB OUT thread; its number in *gen.
// 0, or -1 after logging that the thread could not start (the link stays down).
int usb_link_open(libusb_device_handle *dev, std::uint32_t *gen);
// Ends the generation: queued frames fail, and the USB OUT thread ends after the transfer it is
// making. Waits for it, and for a transfer a sender is making, so nothing is in flight after.
void usb_link_close();
// The generation of the running channel (that of the last channel when none runs).
std::uint32_t usb_link_generation();

// Sends `f` (data and len set) after every frame submitted before it: queued for the USB OUT
// thread, or, with nothing ahead of it and the pipe idle, transferred at once on the caller's
// thread. 0, or -1 when the link is down, dead or of another generation: then nothing is sent
// and nothing logged. Not for the USB IN thread, which must never wait on the pipe.
int link_submit(std::uint32_t gen, tx_frame *f);
// Waits until a submitted frame has gone out (0) or failed (-1). A failed or short transfer has
// been logged once, by the USB OUT thread, and has ended the channel.
int link_wait(tx_frame *f);
// Builds one frame and sends it on generation `gen`, waiting for the transfer: 0 or -1.
int link_send(std::uint32_t gen, std::uint8_t cmd, std::uint32_t id, const std::uint8_t *payload,
              std::uint32_t len);
// Queues a CLOSE for `id` without waiting, for the USB IN thread, which must never wait on the
// OUT pipe. A CLOSE already queued for the id stands for this one; when too many are waiting,
// it is dropped (-1): it only answers data for an id the PC does not hold.
int link_post_close(std::uint32_t id);

// Writes one frame on the running channel and waits for its transfer. 0 when all of it went
// out, -1 otherwise; a failed or short transfer logs, marks the channel dead and is never
// retried.
int send_frame(std::uint8_t cmd, std::uint32_t id, const std::uint8_t *payload, std::uint32_t len);

// The channel's reader of the bulk IN endpoint; `arg` is the open device handle.
void *usb_in_thread(void *arg);

// Test seam: the next USB IN thread waits `ms` before it starts reading.
void usb_in_inject_start_delay(std::uint32_t ms);
