// Administrator check and the elevated re-launch: an operation that needs administrator rights
// and lacks them runs this same executable again with rights, with a parameter string that
// names that one operation, and learns the outcome from the child's exit code alone.
#pragma once

#include <cstdint>
#include <mutex>

constexpr std::uint32_t ELEVATED_WAIT_MS = 180000;
// How long run_elevated waits for the elevated child. Tests shorten it; the program never does.
extern std::uint32_t g_elevatedWaitMs;

// Non-zero when the calling thread acts with administrator rights. Any failure counts as no.
int is_admin();
// Test seam: is_admin answers `answer` from now on; -1 gives back the real answer.
void is_admin_inject(int answer);

// Runs the running executable elevated with `params` (one operation, without the executable
// path) and blocks until it ends or the wait runs out. 0 when it exited with 0, or when the
// system started it without handing back a process to wait for; -1 otherwise, with one
// logged error line. A child that outlives the wait is left running, and the next call waits
// for it to end before it starts another (giving up with -1 when g_exit is set meanwhile).
int run_elevated(const char *params);

// Lets one background elevation worker act at a time, so that at most one consent prompt,
// elevated child or in-process driver install exists. It guards no data. A worker
// (driver_install_thread, elevated_attach_thread) follows this protocol:
//   1. lock g_drvMutex (std::lock_guard);
//   2. read g_exit: when it is set, a stop was requested while waiting, so skip the work;
//   3. otherwise do the work (is_admin and the in-process install, or run_elevated);
//   4. unlock;
//   5. free the worker's argument block.
// The lock may be held for the whole wait of run_elevated plus the time a prompt stays open.
// The poll loop's thread never takes it, and the command-line paths that elevate run in
// short-lived processes and do not take it either.
extern std::mutex g_drvMutex;
