/*
 * Holds the process-wide state behind thread starts: a mutex-guarded plan of which starts are to
 * fail, and an atomic count of threads not yet joined.
 */
#include "platform/thread_inject.h"

#include <atomic>
#include <mutex>

#include "platform/platform.h"

static std::mutex g_injectMutex;  // guards the two counts
static int g_injectedFailures = 0, g_startsBeforeFailures = 0;

void thread_inject_start_failures(int count, int after) {
    std::lock_guard<std::mutex> lock(g_injectMutex);
    g_injectedFailures = count;
    g_startsBeforeFailures = count > 0 ? after : 0;
}

// Called once per start, and uses up the plan: with count 2 and after 1, the first start goes
// ahead, the next two fail and later ones go ahead.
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

// A detached thread stays counted: nobody waits for it.
static std::atomic<int> g_unjoinedThreads{0};

void thread_note_started() { g_unjoinedThreads++; }
void thread_note_joined() { g_unjoinedThreads--; }
int thread_unjoined_count() { return g_unjoinedThreads.load(); }
