// The state of the run that is really process-wide: the stop request, the listen options that
// the command line or the service sets before the run starts, and the libusb context of the run.
// Every layer may read it; what belongs to one phone lives elsewhere.
#pragma once

#include <atomic>

#include <libusb.h>

constexpr int DEFAULT_LISTEN_PORT = 8088;

extern int g_listenPort;  // set by the command line or the service before the run starts
// The address the channel listens on. Loopback by default, so that the phone app is reachable
// from this PC only; listening on every interface is an explicit choice of the user.
extern const char *g_listenAddr;

// The ports of 127.0.0.1 that the phone app may open connections to (-r PORT, repeatable), set
// by the command line or the service before the run starts; none by default.
constexpr int REVERSE_PORTS_MAX = 64;
extern int g_reversePorts[REVERSE_PORTS_MAX];
extern int g_reversePortCount;
// Allows `port` (a valid port); 0, or -1 when REVERSE_PORTS_MAX are allowed already.
int reverse_port_allow(int port);
int reverse_port_allowed(int port);  // 1 or 0
void reverse_ports_clear();

extern std::atomic<int> g_exit;  // a stop was requested

// The poll loop's libusb context, from libusb_init to libusb_exit of the run; null otherwise.
// Only the run's thread sets and reads it; other code is handed a context or makes its own.
extern libusb_context *g_ctx;
