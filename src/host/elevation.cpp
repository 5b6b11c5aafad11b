/*
 * Starts an elevated copy of the running executable, waits for it within g_elevatedWaitMs and
 * folds the outcome into 0 for success or -1.
 */
#include "host/elevation.h"

#include "host/log.h"
#include "platform/platform.h"

std::uint32_t g_elevatedWaitMs = ELEVATED_WAIT_MS;
std::mutex g_drvMutex;

int is_admin() { return user_is_admin(); }

int run_elevated(const char *params) {
    char exe[PATH_BUF];
    // A path too long for the buffer fails here: re-launching a cut path would start another file.
    if (exe_path(exe, sizeof exe) != 0) {
        logE("cannot get the executable path for elevation");
        return -1;
    }
    unsigned long code = 0;
    switch (elevated_run(exe, params, g_elevatedWaitMs, &code)) {
    // No process came back, so there is no exit code to read; a start that was accepted counts as
    // success.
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
