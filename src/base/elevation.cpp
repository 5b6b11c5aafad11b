#include "base/elevation.h"

#include <atomic>

#include "base/log.h"
#include "bridge/globals.h"
#include "platform/platform.h"

constexpr std::uint32_t LEFTOVER_POLL_MS = 1000;

std::uint32_t g_elevatedWaitMs = ELEVATED_WAIT_MS;
std::mutex g_drvMutex;

static std::atomic<int> g_adminAnswer{-1};  // the test seam's answer; -1: ask the system

void is_admin_inject(int answer) { g_adminAnswer = answer; }

int is_admin() {
    int answer = g_adminAnswer;
    return answer >= 0 ? answer : user_is_admin();
}

// One elevated copy at a time: a copy that outlived an earlier wait is still at work (or still
// waiting for its user), so the next one starts only once it has ended. A stop ends the wait.
static int wait_for_earlier_copy() {
    if (elevated_reap_leftovers() == 0) return 0;
    logI("waiting for the earlier elevated process to finish");
    while (elevated_reap_leftovers(LEFTOVER_POLL_MS) > 0) {
        if (g_exit) {
            logE("earlier elevated process still running, elevation skipped");
            return -1;
        }
    }
    return 0;
}

int run_elevated(const char *params) {
    if (wait_for_earlier_copy() != 0) return -1;
    char exe[PATH_BUF];
    // A path too long for the buffer fails here: re-launching a cut path would start another file.
    if (exe_path(exe, sizeof exe) != 0) {
        logE("cannot get the executable path for elevation");
        return -1;
    }
    unsigned long code = 0;
    switch (elevated_run(exe, params, g_elevatedWaitMs, &code)) {
    case ELEVATED_NO_PROCESS:
        return 0;
    case ELEVATED_LAUNCH_FAILED:
        logE("elevation cancelled or failed (error %lu)", code);
        return -1;
    case ELEVATED_NOT_FINISHED:
        logE("elevated process did not finish in time (%lu)", code);
        return -1;
    case ELEVATED_EXITED:
        if (code == 0) return 0;
        logE("elevated operation failed (exit code %lu)", code);
        return -1;
    }
    return -1;
}
