// The table of connections: one slot per TCP client, with the phone's data waiting to be
// written to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

constexpr int CONN_MAX = 64;

// The most phone data held for one client. The phone's stream is one pipe for every connection
// and has no flow control, so the USB IN thread never blocks on a client's socket: the client's
// writer thread does. Memory is taken in chunks only as a backlog builds up.
constexpr std::size_t CONN_BACKLOG_MAX = 4u << 20;
// How long a full backlog may stay full. Meanwhile the USB IN thread waits for room, which slows
// the phone to a slow client's pace; a client that makes no room in that time has stopped
// reading, and its connection is closed alone.
constexpr unsigned CONN_BACKLOG_STALL_MS = 1000;
// After the phone's close, once its data is written and the send side shut down, how long the
// client's own bytes are still received and dropped before its socket is closed. Closing a
// socket with unread bytes in it resets the connection, and a reset can throw away what the
// client had not read yet.
constexpr std::uint32_t CONN_LINGER_MS = 2000;

// How a connection came to its end; it decides what its reader still logs and sends.
enum conn_end {
    CONN_END_NONE,      // live, or closed by its client or the phone: "tcp closed" and a CLOSE
    CONN_END_REPORTED,  // a failure that logged its own line: a CLOSE only
    CONN_END_CHANNEL,   // the channel ended: nothing
};

// One connection slot. A slot being torn down stays taken until its last user has given its
// socket back, so the handle value cannot be handed to a newer client while a copy is in use.
struct conn {
    std::uint32_t id;
    sock_t sock;
    int in_use;   // the slot is taken (live, or closing with users left)
    int closing;  // no longer found by lookups
    int shut;     // the socket is shut down, which wakes a thread blocked on it
    int users;    // holders of `sock`: its reader and writer for their lives, a dispatch
    conn_end end;
    int lingering;               // the send side is shut down; the client's bytes are dropped
    std::uint32_t linger_since;  // tick_ms() when it began
    // Version 2: the credit windows and the half-closes of the connection.
    int v2;
    std::uint32_t send_credit;  // bytes the PC may still send the phone
    std::uint32_t recv_credit;  // bytes the phone may still send: granted, not yet received
    std::uint32_t owed;         // bytes the client took since the last grant
    int shut_sent;              // the client ended its input and the phone was told
    int shut_recv;              // the phone sent SHUT
    int out_done;               // ... and its data is written, the client's send side shut down
    int phone_closed;           // the phone sent CLOSE
    int port;                   // opened by the phone: the port of 127.0.0.1 it asked for
};

// The credit of a new version 2 connection: what the PC may send, and what the phone may.
struct conn_credit {
    std::uint32_t send;
    std::uint32_t recv;
};

// Chunks of a backlog. A chunk is given back once its last byte has been written, except the
// last one, which waits empty for the next bytes.
constexpr std::size_t BACKLOG_CHUNK = 64 * 1024;
struct backlog_chunk {
    backlog_chunk *next;
    std::size_t fill;
    std::uint8_t data[BACKLOG_CHUNK];
};

// The phone's data for one slot. Lock order: the table's mutex, then a backlog's mutex.
struct conn_backlog {
    std::mutex mutex;              // guards the fields below
    std::condition_variable wake;  // the writer waits here for bytes or its end
    std::condition_variable room;  // the USB IN thread waits here for room
    backlog_chunk *head = nullptr, *tail = nullptr;
    std::size_t taken = 0;  // bytes of head already written
    std::size_t bytes = 0;  // held, not yet written
    int finish = 0;         // the phone closed: shut the socket down once all is written
    int stop = 0;           // the connection ended: the writer leaves, the bytes are dropped
    int writer = 0;         // bytes have been held, so a writer was asked for
    int half = 0;           // `finish` came from the phone's SHUT: only the send side ends
    int ready = 1;          // the socket is connected; until then bytes are only held
};

// The connections of one channel.
struct conn_table {
    conn conns[CONN_MAX] = {};
    std::mutex mutex;  // guards every field of every slot of conns
    conn_backlog backlogs[CONN_MAX];
    std::atomic<std::size_t> backlog_bytes{0};
    // A slot's reader waits here, under `mutex`, for credit or for its connection's end.
    std::condition_variable wake[CONN_MAX];
};

extern std::atomic<std::uint32_t> g_nextConnId;  // the last id drawn; the first client gets 2

// Takes the free slot with the lowest index for a new live connection, with one use (its
// reader's) taken in advance; the slot, or -1 when the table is full.
int conn_take_slot(conn_table *t, std::uint32_t id, sock_t sock);
// The same for a connection of version 2, starting with `credit`. A slot taken with `ready` 0
// holds the phone's data until conn_set_ready (its socket is still connecting).
int conn_take_slot_v2(conn_table *t, std::uint32_t id, sock_t sock, conn_credit credit, int ready);
// The port a connection opened by the phone asked for; 0 for the PC's own.
int conn_port(conn_table *t, int slot);
void conn_set_port(conn_table *t, int slot, int port);
// The socket of `slot` is connected: held data may be written now.
void conn_set_ready(conn_table *t, int slot);

// Ends the connection `id`: no lookup finds it any more, its socket is shut down (waking any
// thread blocked on it) and closed once no thread holds it. Does nothing for an unknown id.
void conn_free(conn_table *t, std::uint32_t id);
// The same for a slot whose use the caller holds; also a socket still being written to after
// the phone's close is shut down. What ended the connection: CONN_END_NONE when it was live
// until now or the phone closed it.
conn_end conn_free_slot(conn_table *t, int slot);
// Marks the live connection of `slot` ended by a failure the caller reports, and frees it as
// conn_free does. 1 when it was live (the caller logs its line), 0 when someone else had
// ended it already (nothing more to say).
int conn_fail(conn_table *t, int slot);
// The phone closed `id`: lookups no longer find it; once the phone's data held for it has been
// written, its socket's send side is shut down and it lingers (CONN_LINGER_MS at most) until the
// client closes too. 1 when a live slot held the id.
int conn_close_from_phone(conn_table *t, std::uint32_t id);
// The phone sent SHUT for `id`: once its data held for the client is written, the client's
// send side is shut down, and the connection goes on in the other direction. 1 when a live
// slot held the id and had not been shut before.
int conn_shut_from_phone(conn_table *t, std::uint32_t id);
// At the channel's end: every connection ends without a frame or a line.
void conn_free_all(conn_table *t);

// Looks up the live connection `id` and takes a use of its socket: the slot index, or -1 when no
// live slot holds the id. The socket stays open until conn_release.
int conn_acquire(conn_table *t, std::uint32_t id, sock_t *sock);
// Gives a use back; 1 when the connection was freed meanwhile, else 0.
int conn_release(conn_table *t, int slot);
// Under the table's mutex: the slot of the live connection `id`, or -1.
int conn_find_live_locked(conn_table *t, std::uint32_t id);
// 1 when a slot, live or closing, holds `id`.
int conn_known(conn_table *t, std::uint32_t id);
// 1 while the connection of `slot` (a use of it held) is live.
int conn_live(conn_table *t, int slot);
// The id and socket of a slot whose use the caller holds.
void conn_get(conn_table *t, int slot, std::uint32_t *id, sock_t *sock);

// 1 when the connection of `slot` speaks version 2; 1 when the phone closed it.
int conn_is_v2(conn_table *t, int slot);
int conn_phone_closed(conn_table *t, int slot);

// Slots taken (live connections and those whose socket is still held).
int conn_slots_taken(conn_table *t);

// The backlog of phone data of each slot, written to the client by its writer thread.
enum backlog_result { BACKLOG_TAKEN, BACKLOG_FULL, BACKLOG_CLOSED, BACKLOG_START_WRITER };
// Appends `len` bytes for the client of `slot` (a use of it held; `s` its socket), waiting at
// most CONN_BACKLOG_STALL_MS for room. When nothing is held, what the socket takes at once is
// written to it here and only the rest is held. BACKLOG_FULL when there was none (or no memory is
// left for them), BACKLOG_CLOSED when the connection has ended and the bytes are dropped,
// BACKLOG_START_WRITER when they are the first held for this client: the caller starts its
// writer, handing it its use of the slot.
backlog_result backlog_push(conn_table *t, int slot, sock_t s, const std::uint8_t *data,
                            std::uint32_t len);
// 1 when pushing `len` more bytes for `slot` would wait for room now.
int backlog_would_wait(conn_table *t, int slot, std::uint32_t len);
// The same, telling in *written how many bytes went to the socket at once.
backlog_result backlog_push_counted(conn_table *t, int slot, sock_t s, const std::uint8_t *data,
                                    std::uint32_t len, std::size_t *written);
// For the writer of `slot`: waits for bytes and points at the oldest ones. The count, or 0 when
// the writer is to leave: the connection ended, or the phone closed it and all is written (then
// the socket's send side has been shut down).
std::size_t backlog_peek(conn_table *t, int slot, const std::uint8_t **data);
// For the writer: `n` bytes of the last peek have been written.
void backlog_consume(conn_table *t, int slot, std::size_t n);
// Bytes held in every backlog of the table (for tests and the benchmark).
std::size_t conn_backlog_bytes(conn_table *t);
// Ends, with a full shutdown, every connection that has lingered CONN_LINGER_MS; its reader
// then wakes and gives the socket back. Called now and then by the channel.
void conn_linger_sweep(conn_table *t);
// At the channel's end: frees what the table's backlogs still hold.
void conn_table_clear(conn_table *t);
