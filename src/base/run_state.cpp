/*
 * Holds the run's shared settings and the allowed reverse ports, of which the first
 * g_reversePortCount entries count.
 */
#include "base/run_state.h"

int g_listenPort = DEFAULT_LISTEN_PORT;
const char *g_listenAddr = "127.0.0.1";

int g_reversePorts[REVERSE_PORTS_MAX];
int g_reversePortCount = 0;

int reverse_port_allow(int port) {
    // Checked before the limit, so repeating a port takes no slot and succeeds even with a full
    // table.
    if (reverse_port_allowed(port)) return 0;
    if (g_reversePortCount == REVERSE_PORTS_MAX) return -1;
    g_reversePorts[g_reversePortCount++] = port;
    return 0;
}

int reverse_port_allowed(int port) {
    for (int i = 0; i < g_reversePortCount; i++)
        if (g_reversePorts[i] == port) return 1;
    return 0;
}

void reverse_ports_clear() { g_reversePortCount = 0; }

std::atomic<int> g_exit{0};

libusb_context *g_ctx = nullptr;
