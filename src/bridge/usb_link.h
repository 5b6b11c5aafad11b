// A channel's two ends on the bulk endpoints, each kept busy with queued (asynchronous) libusb
// transfers, so that the pipe never idles between two of them:
// - OUT: frames to the phone, each one transfer, at most USB_OUT_XFERS of them in flight and the
//   rest queued; they go out and are reported to their senders in the order they were sent.
// - IN: USB_IN_READS reads always waiting on the phone; the USB IN thread hands their bytes to
//   the decoder in the order the reads were made, whatever order they complete in, and each
//   decoded frame to the channel's dispatch.
// The USB IN thread handles the libusb events while it waits for its reads, as libusb's own
// synchronous calls do: a read that completes is taken on by the thread that handled it, with no
// hand-off, and each OUT completion there puts the next queued frame on the pipe. While the USB
// IN thread is not there to do it (before it starts, after it ends, while it waits on a client)
// the link's event thread handles them instead. Callbacks touch their own channel alone (several
// channels may share one libusb context) and never wait.
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "bridge/conn_table.h"
#include "bridge/frame.h"
#include "platform/platform.h"

struct channel;

constexpr std::size_t USB_READ_LEN = 65536;  // one bulk IN read
constexpr int USB_IN_READS = 4;              // reads in flight
constexpr int USB_OUT_XFERS = 8;             // frames in flight to the phone
constexpr unsigned USB_OUT_TIMEOUT_MS = 3000;
// A read that has taken whole packets with no short one behind them waits for more; the oldest
// read is cut off after this long without a completion, so that such bytes reach the decoder.
constexpr unsigned USB_IN_TIMEOUT_MS = 200;
// The longest round of the event thread. A stop or an unplug ends a round at once; this only
// bounds a round whose wake-up another thread of the same libusb context took.
constexpr unsigned USB_EVENT_WAIT_MS = 1000;
constexpr std::size_t FRAME_BUF_LEN = FRAME_HEADER_LEN + FRAME_MAX_PAYLOAD;

// A frame on its way to the phone, owned by its sender until link_wait has returned (or, for a
// posted frame, until it is no longer queued): its transfer reads `data` in place.
struct tx_frame {
    std::uint8_t *data = nullptr;  // header and payload
    int len = 0;
    int state = 0;                 // guarded by the link's mutex
    std::condition_variable done;  // its sender waits here
    tx_frame *next = nullptr;
};

// Small frames handed over without waiting: the accept loop's OPEN, the USB IN thread's CLOSE
// and the credit thread's CREDIT. A post is free when its frame is not queued; there are enough
// for an OPEN, a CLOSE and a CREDIT of every connection, with room for CREDITs on the wire.
constexpr int TX_POST_MAX = 3 * CONN_MAX + USB_OUT_XFERS;
struct tx_post {
    tx_frame f;
    std::uint8_t cmd = 0;
    std::uint32_t id = 0;
    std::uint8_t buf[FRAME_HEADER_LEN + FRAME_CREDIT_LEN] = {};
};

// One transfer of a channel; its callback finds the channel through it.
struct usb_xfer {
    libusb_transfer *t = nullptr;
    channel *ch = nullptr;
    tx_frame *frame = nullptr;  // OUT: the frame it carries
    // Guarded by its direction's mutex:
    int ended = 1;  // not in flight: its callback has run, or it was never submitted
    int ok = 0;     // OUT: it carried its whole frame
    int cut = 0;    // IN: cancelled by the USB IN thread to hand over what it holds
};

// The IN reads: a ring in the order they were submitted, the oldest first.
struct usb_reads {
    std::mutex mutex;  // guards the fields below and the reads' `ended`
    usb_xfer xfers[USB_IN_READS];
    int first = 0;                                 // the oldest read
    int in_flight = 0;                             // submitted, callback not yet run
    int stop = 0;                                  // the channel ends: the USB IN thread leaves
    std::uint8_t buf[USB_IN_READS][USB_READ_LEN];  // the USB IN thread's, between two reads
};

// Both directions of one channel.
struct usb_link {
    // Guards the OUT fields below. Never held while waiting on the pipe.
    std::mutex mutex;
    tx_frame *head = nullptr, *tail = nullptr;  // frames waiting for a transfer
    // Transfers in flight, a ring in submission order, the oldest at `out_first`.
    usb_xfer out[USB_OUT_XFERS];
    int out_first = 0, out_count = 0;
    std::condition_variable out_idle;  // the link's end waits here for the last callback
    int up = 0;                        // frames are taken
    int failed = 0;                    // a transfer failed and said so: the others stay quiet
    tx_post posts[TX_POST_MAX];

    usb_reads in;

    // Who handles the events, under `mutex`: the USB IN thread while `in_events`, else the
    // event thread, which waits on `events_turn` meanwhile. It leaves at `events_stop`, and sets
    // `events_done` once it has left.
    int in_events = 0;
    std::condition_variable events_turn;
    std::atomic<int> events_stop{0};
    int events_done = 0;
    std::condition_variable events_left;
    std::atomic<int> events_failed{0};  // event handling failed and said so
    thread_t events_thread{};
};

// Allocates the channel's transfers and starts its event thread. 0, or -1 after logging what
// failed (the link stays down and holds nothing).
int usb_link_open(channel *ch);
// Ends the OUT side: queued frames fail, transfers in flight are cancelled, and it returns once
// their callbacks have run.
void usb_link_close(channel *ch);
// After usb_link_close and the USB IN thread's end: the event thread ends and is joined, and
// the transfers are freed.
void usb_link_free(channel *ch);

// Sends `f` (data and len set) after every frame submitted before it, without waiting. 0, or -1
// when the link is down or the channel dead: then nothing is sent and nothing logged.
int link_submit(channel *ch, tx_frame *f);
// Waits until a submitted frame has gone out (0) or failed (-1). A failed or short transfer has
// been logged once and has ended the channel.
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
// Queues the OPEN of connection `id` without waiting. -1 when the link is down, the channel
// dead, or the pipe already holds TX_POST_MAX such frames.
int link_post_open(channel *ch, std::uint32_t id);
// Queues a CREDIT of `amount` for `id` without waiting; a CREDIT for the id that is not on the
// wire yet takes the amount on top. -1 when the link is down, the channel dead, or no post is
// free.
int link_post_credit(channel *ch, std::uint32_t id, std::uint32_t amount);

// The channel's reader of the bulk IN endpoint; `arg` is the channel. It reads until the
// channel asks it to stop (usb_in_stop) or a read fails, and leaves no read in flight.
void *usb_in_thread(void *arg);
// Tells the USB IN thread to end.
void usb_in_stop(channel *ch);
// For the USB IN thread around a wait on a client: the event thread handles the link's events
// meanwhile, so that frames to the phone keep going out; then the USB IN thread takes them back.
void usb_events_release(channel *ch);
void usb_events_take(channel *ch);

// Test seam: the next USB IN thread waits `ms` before it starts reading.
void usb_in_inject_start_delay(std::uint32_t ms);
