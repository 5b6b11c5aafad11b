/*
 * Answers the time and sleeps between passes, both steered by atomics the setters replace.
 */
#include "bridge/poll_clock.h"

#include <atomic>

#include "base/run_state.h"
#include "platform/platform.h"

static std::atomic<std::uint32_t (*)()> g_pollClock{nullptr};
static std::atomic<std::uint32_t> g_pollPauseMs{POLL_SLEEP_MS};

std::uint32_t poll_seconds() {
    // Loaded once, so the null test and the call use one pointer.
    std::uint32_t (*clock)() = g_pollClock.load();
    return clock != nullptr ? clock() : tick_ms() / 1000;
}

void poll_clock_set(std::uint32_t (*clock)()) { g_pollClock = clock; }

void poll_pause() {
    // In short steps, so that the pause never outlasts a stop request.
    const std::uint32_t step = 20;
    std::uint32_t start = tick_ms();
    std::uint32_t ms = g_pollPauseMs.load();
    while (!g_exit) {
        // Unsigned, so a tick wrap is harmless: 4294967290 to 10 gives 16.
        std::uint32_t gone = tick_ms() - start;
        if (gone >= ms) return;
        // Never underflows, as gone < ms here; 50 ms with 40 gone sleeps 10.
        sleep_ms(ms - gone < step ? ms - gone : step);
    }
}

void poll_pause_set(std::uint32_t ms) { g_pollPauseMs = ms; }
