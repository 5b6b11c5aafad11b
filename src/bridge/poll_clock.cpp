#include "bridge/poll_clock.h"

#include <atomic>

#include "platform/platform.h"

static std::atomic<std::uint32_t (*)()> g_pollClock{nullptr};
static std::atomic<std::uint32_t> g_pollPauseMs{POLL_SLEEP_MS};

std::uint32_t poll_seconds() {
    std::uint32_t (*clock)() = g_pollClock.load();
    return clock != nullptr ? clock() : tick_ms() / 1000;
}

void poll_clock_set(std::uint32_t (*clock)()) { g_pollClock = clock; }

void poll_pause() { sleep_ms(g_pollPauseMs.load()); }

void poll_pause_set(std::uint32_t ms) { g_pollPauseMs = ms; }
