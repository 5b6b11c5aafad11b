// A channel's two ends on the bulk endpoints: one queue of frames to the phone, served by the
// USB OUT thread (a sender that finds the pipe idle and nothing queued makes its own transfer),
// and the USB IN thread, which reads the phone's byte stream and hands each decoded frame to the
// channel's dispatch.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "bridge/frame.h"
#include "platform/platform.h"

struct channel;

constexpr std::size_t USB_READ_LEN = 65536;  // one bulk IN read
constexpr unsigned USB_OUT_TIMEOUT_MS = 3000;
// A read that times out is simply made again; the bound is how long the channel's end waits
// for the USB IN thread to see that it is to stop.
constexpr unsigned USB_IN_TIMEOUT_MS = 200;
constexpr std::size_t FRAME_BUF_LEN = FRAME_HEADER_LEN + FRAME_MAX_PAYLOAD;

// A frame on its way to the phone, owned by its sender until link_wait has returned (or, for a
// posted frame, until it is no longer queued).
struct tx_frame {
    std::uint8_t *data = nullptr;  // header and payload
    int len = 0;
    int state = 0;                 // guarded by the link's mutex
    std::condition_variable done;  // its sender waits here
    tx_frame *next = nullptr;
};

// CLOSE frames the USB IN thread hands over without waiting. A post is free when its frame is
// not queued.
constexpr int TX_POST_MAX = 64;
struct tx_post {
    tx_frame f;
    std::uint32_t id = 0;
    std::uint8_t header[FRAME_HEADER_LEN] = {};
};

// The OUT side of one channel.
struct usb_link {
    // Guards everything below. Never held during a transfer, so no thread that takes it waits
    // on the USB pipe.
    std::mutex mutex;
    tx_frame *head = nullptr, *tail = nullptr;
    std::condition_variable wake;       // the USB OUT thread waits here for frames
    std::condition_variable pipe_idle;  // the link's end waits here for a sender's transfer
    int up = 0;                         // frames are taken
    int pipe_busy = 0;  // a transfer is being made, by the USB OUT thread or a sender
    tx_post posts[TX_POST_MAX];
    thread_t out_thread{};
};

// Starts the link of `ch` and its USB OUT thread. 0, or -1 after logging that the thread could
// not start (the link stays down).
int usb_link_open(channel *ch);
// Ends the link: queued frames fail, and the USB OUT thread ends after the transfer it is
// making. Waits for it, and for a transfer a sender is making, so nothing is in flight after.
void usb_link_close(channel *ch);

// Sends `f` (data and len set) after every frame submitted before it: queued for the USB OUT
// thread, or, with nothing ahead of it and the pipe idle, transferred at once on the caller's
// thread. 0, or -1 when the link is down or the channel dead: then nothing is sent and nothing
// logged. Not for the USB IN thread, which must never wait on the pipe.
int link_submit(channel *ch, tx_frame *f);
// Waits until a submitted frame has gone out (0) or failed (-1). A failed or short transfer has
// been logged once, by whoever made it, and has ended the channel.
int link_wait(channel *ch, tx_frame *f);
// Queues `f` behind every frame submitted before it and returns at once: its sender never
// waits for it. -1 when the link is down, the channel dead, or `f` is still queued.
int link_post(channel *ch, tx_frame *f);
// Builds one frame and sends it, waiting for the transfer: 0 when all of it went out, -1
// otherwise; a failed or short transfer logs, ends the channel and is never retried.
int send_frame(channel *ch, std::uint8_t cmd, std::uint32_t id, const std::uint8_t *payload,
               std::uint32_t len);
// Queues a CLOSE for `id` without waiting, for the USB IN thread, which must never wait on the
// OUT pipe. A CLOSE already queued for the id stands for this one; when too many are waiting,
// it is dropped (-1): it only answers data for an id the PC does not hold.
int link_post_close(channel *ch, std::uint32_t id);

// The channel's reader of the bulk IN endpoint; `arg` is the channel. It reads until the
// channel asks it to stop (usb_in_stop) or a read fails.
void *usb_in_thread(void *arg);

// Test seam: the next USB IN thread waits `ms` before it starts reading.
void usb_in_inject_start_delay(std::uint32_t ms);
