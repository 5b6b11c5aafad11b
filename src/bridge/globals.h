// Process-wide state of the bridge, shared by the channel, the poll loop and the entries.
#pragma once

#include <atomic>
#include <cstdint>

#include <libusb.h>

constexpr int DEFAULT_LISTEN_PORT = 8088;

extern int g_listenPort;  // set by the command line or the service before the run starts
// The address the channel listens on. Loopback by default, so that the phone app is reachable
// from this PC only; listening on every interface is an explicit choice of the user.
extern const char *g_listenAddr;

extern std::atomic<int> g_exit;  // a stop was requested

extern libusb_context *g_ctx;
