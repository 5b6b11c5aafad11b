/*
 * Hands out a set number of injected start failures, each to one caller even across threads.
 */
#include "platform/net_inject.h"

#include <atomic>

#include "platform/platform.h"

static std::atomic<int> g_startupFailures{0};

void net_inject_startup_failures(int count) { g_startupFailures = count; }

bool net_take_injected_startup_failure() {
    int left = g_startupFailures.load();
    while (left > 0)
        if (g_startupFailures.compare_exchange_weak(left, left - 1)) return true;
    return false;
}
