#include "platform/thread_inject.h"

#include <atomic>

#include "platform/platform.h"

static std::atomic<int> g_injectedStartFailures{0};

void thread_inject_start_failures(int count) { g_injectedStartFailures = count; }

bool thread_take_injected_failure() {
    int n = g_injectedStartFailures.load();
    while (n > 0) {
        if (g_injectedStartFailures.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}
