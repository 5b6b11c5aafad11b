// One channel: everything that belongs to one open phone, from its device handle to the threads
// of its connections, and the run that carries TCP clients over it until the phone goes away or
// a stop is requested.
//
// The connection multiplexer: the TCP listener of a channel, and per client a reader thread
// that turns its bytes into CMD_DATA frames. The phone's data goes to a client straight from the
// USB IN thread while its socket takes it at once; once some must wait, the client gets a writer
// thread for it, so that the USB IN thread never blocks on a client's socket. Every thread is
// joined by the channel before its run returns.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bridge/accessory_open.h"
#include "bridge/conn_table.h"
#include "bridge/credit.h"
#include "bridge/frame.h"
#include "bridge/listener.h"
#include "bridge/negotiation.h"
#include "bridge/usb_link.h"
#include "platform/platform.h"

// How often the accept loop looks at the stop request and ended connection threads when no
// client comes.
constexpr int ACCEPT_WAKE_MS = 50;

struct conn_thread;

struct channel {
    // The libusb context the device was opened in; its events carry the channel's transfers.
    libusb_context *ctx = nullptr;
    libusb_device_handle *dev = nullptr;
    int iface = -1;  // the claimed accessory interface, or -1 once released
    std::uint8_t ep_in = 0, ep_out = 0;
    int port = 0;  // where its clients connect: g_listenPort unless the poll loop chose another

    // The channel is down or ending: set by a failed transfer, by the end of the accept loop.
    std::atomic<int> dead{0};
    // The end has begun: held test points let go.
    std::atomic<int> ending{0};

    usb_link link;
    thread_t in_thread{};
    // The decoder's reassembly buffer; the USB IN thread's alone.
    std::uint8_t acc[FRAME_ACC_LEN];

    proto_state proto;     // the protocol version, negotiated when the channel starts
    credit_grants grants;  // version 2: the sender of the PC's grants

    conn_table conns;

    listener_set listeners{};

    std::mutex threads_mutex;            // guards `threads`
    std::vector<conn_thread *> threads;  // connection threads not yet joined
};

// Runs one channel over the opened accessory device `dev` (its interface claimed) and returns
// when it has ended: every thread it started has been joined and the device released and
// closed.
void run_channel(libusb_context *ctx, libusb_device_handle *dev, const accessory_iface &iface);

// The same in three steps, for tests that look into a running channel: channel_run returns as
// run_channel does, and the channel stays readable until channel_destroy.
channel *channel_create(libusb_context *ctx, libusb_device_handle *dev,
                        const accessory_iface &iface);
void channel_run(channel *ch);
void channel_destroy(channel *ch);

// 1 once the channel has been asked to end or has failed.
int channel_dead(const channel *ch);

// Thread functions of a connection: `slot` is its slot, whose use each of them holds. The reader
// starts with the connection, the writer when phone data is first held for the client.
typedef void (*conn_thread_fn)(channel *ch, int slot);
void tcp_reader(channel *ch, int slot);
void tcp_writer(channel *ch, int slot);
// The reader's loop on the connected socket `s` of connection `id`.
void tcp_reader_run(channel *ch, int slot, std::uint32_t id, sock_t s);
// Starts the writer of `slot` for the first bytes held for its client; it takes over the
// caller's use of the slot. When it cannot start, the connection ends.
void conn_start_writer(channel *ch, int slot);
// Applies one frame from the phone; the decoder's callback, `ctx` the channel, called by the USB
// IN thread. It waits for a client only while that client's backlog is full,
// CONN_BACKLOG_STALL_MS at most.
void dispatch_frame(void *ctx, std::uint32_t id, std::uint8_t cmd, const std::uint8_t *payload,
                    std::uint32_t len);

// Connection threads running in the process (every channel's), for tests and the benchmark.
int conn_thread_count();
// Starts a connection thread running `fn` on `slot` (it takes over a use of the slot the caller
// holds), owned by the channel. 0, or -1 when it could not start: then the caller still holds
// the use and says what failed.
int conn_thread_start(channel *ch, conn_thread_fn fn, int slot);
// Joins the connection threads that have ended, or all of them with `all`.
void conn_threads_join(channel *ch, bool all);

// Test seam: the next reader that receives bytes waits, before it sends them, until
// conn_inject_release_reader is called or its channel ends.
void conn_inject_hold_reader();
void conn_inject_release_reader();
int conn_held_readers();  // 1 while a reader waits there
// Lets a held reader of a channel that is ending go.
void conn_wake_held_readers();
// Test seam: the next `n` readers find no memory for their frames.
void conn_inject_frame_alloc_failures(int n);
