// The poll loop's sense of time: seconds since system start, and the pause between passes. Both
// go through here so that tests can drive the minute-long cooldowns and the half-minute scan
// period, and shorten the pause, without waiting.
#pragma once

#include <cstdint>

constexpr std::uint32_t POLL_SLEEP_MS = 1000;  // the pause after every pass

// The tick count in milliseconds divided by 1000, as an unsigned 32-bit value, so ages taken by
// unsigned subtraction survive the wrap. A test clock replaces it while set.
std::uint32_t poll_seconds();
// Test seam: `clock` answers poll_seconds() until it is set back to null.
void poll_clock_set(std::uint32_t (*clock)());

// The pause after every pass: POLL_SLEEP_MS unless a test has shortened it; a stop request
// ends it.
void poll_pause();
// Test seam: the pause lasts `ms` (POLL_SLEEP_MS to go back).
void poll_pause_set(std::uint32_t ms);
