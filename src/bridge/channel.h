// The connection multiplexer: the TCP listener of a channel, the table of live connections,
// one reader thread per client, and dispatch of the phone's frames to the clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

constexpr int CONN_MAX = 64;
constexpr int LISTEN_BACKLOG = 8;

// One connection slot. A slot being torn down stays taken until its last user has given its
// socket back, so the handle value cannot be handed to a newer client while a copy is in use.
struct conn {
    std::uint32_t id;
    sock_t sock;
    int in_use;   // the slot is taken (live, or closing with users left)
    int closing;  // freed: no longer found by lookups; the socket is shut down
    int users;    // threads holding a copy of `sock` (a reader in its receive, a write)
};

extern conn g_conns[CONN_MAX];
extern std::mutex g_connMutex;                   // guards every field of every slot of g_conns
extern std::atomic<std::uint32_t> g_nextConnId;  // the last id drawn; the first client gets 2

// Runs one channel over the open accessory device and returns when it has ended; the device is
// then closed and g_dev null.
void run_channel();

// Ends the connection `id`: no lookup finds it any more, its socket is shut down (waking any
// thread blocked on it) and closed once no thread holds it. Does nothing for an unknown id.
void conn_free(std::uint32_t id);

// Looks up the live connection `id` and takes a use of its socket: the slot index, or -1 when no
// live slot holds the id. The socket stays open until conn_release.
int conn_acquire(std::uint32_t id, sock_t *sock);
// Gives a use back; 1 when the connection was freed meanwhile, else 0.
int conn_release(int slot);

// Slots taken (live connections and those whose socket is still held).
int conn_slots_taken();

// Reader threads still running; they are detached and may outlive their channel briefly.
int conn_reader_count();

void *tcp_reader_thread(void *arg);
void dispatch_frame(std::uint32_t id, std::uint8_t cmd, const std::uint8_t *payload,
                    std::uint32_t len);
