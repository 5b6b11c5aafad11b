/*
 * Defines the bridge's process-wide state with its values at start.
 */
#include "bridge/globals.h"

int g_listenPort = DEFAULT_LISTEN_PORT;
const char *g_listenAddr = "127.0.0.1";

std::atomic<int> g_exit{0};

libusb_context *g_ctx = nullptr;
