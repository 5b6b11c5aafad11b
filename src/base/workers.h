// The process's background workers: the driver installs and the elevated handshakes, which run
// detached beside the poll loop and may wait minutes for an elevated copy. They are counted from
// start to end, so that the program's end can wait for them before its static state goes away.
// A worker ends promptly once g_exit is set (it skips its work, or stops waiting for its copy).
#pragma once

#include <cstdint>

#include "platform/platform.h"

// How long the program's end waits for its workers after a stop.
constexpr std::uint32_t WORKERS_EXIT_WAIT_MS = 5000;

// Starts fn(arg) on a detached thread, counted until fn returns. 0, or -1 when the thread
// cannot start (nothing is counted then).
int worker_start(thread_fn fn, void *arg);

// Workers started and not yet ended.
int workers_running();

// Waits until no worker runs, at most `wait_ms`. Returns how many still run.
int workers_wait(std::uint32_t wait_ms);

// The end of a run, once g_exit is set: waits for the workers (WORKERS_EXIT_WAIT_MS at most) and
// returns `code`. A worker that still runs then (an install in this process cannot be
// interrupted) would find static state destroyed under it, so the process ends at once with
// `code` instead, after one logged line, without running static destructors.
int workers_end_run(int code);
