#include "platform/thread_inject.h"

#include <mutex>

#include "platform/platform.h"

static std::mutex g_injectMutex;  // guards the two counts
static int g_injectedFailures = 0, g_startsBeforeFailures = 0;

void thread_inject_start_failures(int count, int after) {
    std::lock_guard<std::mutex> lock(g_injectMutex);
    g_injectedFailures = count;
    g_startsBeforeFailures = count > 0 ? after : 0;
}

bool thread_take_injected_failure() {
    std::lock_guard<std::mutex> lock(g_injectMutex);
    if (g_injectedFailures <= 0) return false;
    if (g_startsBeforeFailures > 0) {
        g_startsBeforeFailures--;
        return false;
    }
    g_injectedFailures--;
    return true;
}
