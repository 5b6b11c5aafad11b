// The channel's listening sockets: on the IPv4 address of the options (127.0.0.1, or every
// interface with -a) and, where the system has IPv6, on its IPv6 counterpart (::1, or every
// IPv6 address), so that a client that resolves "localhost" to ::1 first is served too.
#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/conn_table.h"
#include "platform/platform.h"

// Covers the connection limit, so that clients connecting together all wait to be accepted
// rather than being refused by the system.
constexpr int LISTEN_BACKLOG = CONN_MAX;
constexpr std::uint32_t LISTEN_RETRY_MS = 1000;  // between attempts while the port is held

struct listener_set {
    sock_t socks[2];
    int count;  // open sockets in socks
    // Set once a port that cannot be had was said, until it is had: one line per episode
    // rather than one a second. Each phone's listeners keep their own.
    int blocked_said;
};

// Opens the listeners on `port` and logs where it listens. A port that cannot be had,
// most often because another program holds it, is said once, with what it means; it is then
// tried again every LISTEN_RETRY_MS without a word, and said again when it is had at last.
// `stop(ctx)` is asked between attempts. 0 listening; -1 stopped, with nothing open.
int listener_open(listener_set *set, int port, int (*stop)(void *ctx), void *ctx);
// Waits up to timeout_ms for a client of any listener: 1 with the client in *client, 0 when
// none came (or it left before it was accepted), -1 when waiting failed (logged).
int listener_accept(listener_set *set, int timeout_ms, sock_t *client);
void listener_close(listener_set *set);

// Test seams: the pause between attempts (LISTEN_RETRY_MS to go back), and the attempts made.
void listener_retry_set(std::uint32_t ms);
int listener_attempts();
