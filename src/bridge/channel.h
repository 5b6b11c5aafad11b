// The connection multiplexer: the TCP listener of a channel, and per client a reader thread
// that turns its bytes into CMD_DATA frames. The phone's data goes to a client straight from the
// USB IN thread while its socket takes it at once; once some must wait, the client gets a writer
// thread for it, so that the USB IN thread never blocks on a client's socket.
#pragma once

#include <cstdint>

#include "bridge/conn_table.h"

// How long the channel's end waits for connection threads to give back the sockets it has shut
// down. A woken thread returns at once; the bound only keeps a stuck one from holding up the
// poll loop (a late one can no longer send: its channel's generation has ended).
constexpr std::uint32_t CONN_DRAIN_MS = 2000;

// Runs one channel over the open accessory device and returns when it has ended; the device is
// then closed and g_dev null.
void run_channel();

// Thread functions of a connection; `arg` is its slot index, whose use each of them holds. The
// reader starts with the connection, the writer when phone data is first held for the client.
void *tcp_reader_thread(void *arg);
void *tcp_writer_thread(void *arg);
// Applies one frame from the phone; called by the USB IN thread. It waits for a client only while
// that client's backlog is full, CONN_BACKLOG_STALL_MS at most.
void dispatch_frame(std::uint32_t id, std::uint8_t cmd, const std::uint8_t *payload,
                    std::uint32_t len);

// Reader and writer threads still running; they are detached and may outlive their channel.
int conn_thread_count();
// Starts and detaches a connection thread running `fn` with the slot index as its argument (it
// takes over a use of the slot the caller holds); counted until it ends. 0, or -1 when it could
// not start: then the caller still holds the use and says what failed.
int conn_thread_start(thread_fn fn, int slot);
// Called by a connection thread as it ends.
void conn_thread_ended();

// Test seam: the next reader that receives bytes waits, before it sends them, until
// conn_inject_release_reader is called.
void conn_inject_hold_reader();
void conn_inject_release_reader();
int conn_held_readers();  // 1 while a reader waits there
