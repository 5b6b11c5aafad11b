// POSIX administrator check and elevated start: effective user id 0, and a re-launch through a
// launcher such as pkexec, which asks the user through the desktop's authentication agent.
#include "platform/platform.h"
#include "platform/elevate_leftovers.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

const char *g_elevationLauncher = "/usr/bin/pkexec";
const unsigned long elevated_wait_timeout = ETIMEDOUT;

namespace {

// pkexec's own statuses: 126 the user dismissed the dialog, 127 not authorised or it could not
// run the command. The elevated operations exit with 0 or 1 only, so these always mean pkexec.
constexpr int LAUNCHER_DISMISSED = 126;
constexpr int LAUNCHER_REFUSED = 127;

constexpr std::size_t PARAMS_BUF = 256;
constexpr int MAX_ARGS = 16;
constexpr std::uint32_t POLL_MS = 50;

}  // namespace

int user_is_admin() { return geteuid() == 0 ? 1 : 0; }

int elevated_child_ended(elevated_child child) {
    pid_t pid = static_cast<pid_t>(child);
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD: no longer ours to wait for (reaped elsewhere), so nothing is left to do.
    return r == pid || (r < 0 && errno == ECHILD) ? 1 : 0;
}

// A child the table cannot hold is reaped at process exit; it stays a zombie until then.
void elevated_child_release(elevated_child) {}

elevated_outcome elevated_run(const char *file, const char *params, std::uint32_t wait_ms,
                              const std::atomic<int> *stop, unsigned long *code) {
    elevated_reap_leftovers();

    // The launcher runs the executable with the parameters as separate arguments. The
    // parameter strings are built by the program, so splitting on blanks is all they need.
    char words[PARAMS_BUF];
    std::size_t len = strlen(params);
    if (len >= sizeof words) {
        *code = E2BIG;
        return ELEVATED_LAUNCH_FAILED;
    }
    memcpy(words, params, len + 1);
    char *argv[MAX_ARGS + 1];
    int argc = 0;
    argv[argc++] = const_cast<char *>(g_elevationLauncher);
    argv[argc++] = const_cast<char *>(file);
    char *save = nullptr;
    for (char *w = strtok_r(words, " \t", &save); w != nullptr;
         w = strtok_r(nullptr, " \t", &save)) {
        if (argc == MAX_ARGS) {
            *code = E2BIG;
            return ELEVATED_LAUNCH_FAILED;
        }
        argv[argc++] = w;
    }
    argv[argc] = nullptr;

    // The child starts with SIGPIPE at its default and no blocked signals, whatever this process
    // set up for its sockets; the files it must not see are opened close-on-exec.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int err = posix_spawn(&pid, g_elevationLauncher, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {  // also a launcher that cannot be executed
        *code = static_cast<unsigned long>(err);
        return ELEVATED_LAUNCH_FAILED;
    }

    // Polled rather than blocking in waitpid, so that the wait has a limit.
    std::uint32_t start = tick_ms();
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            *code = static_cast<unsigned long>(errno);
            return ELEVATED_NOT_FINISHED;
        }
        if (stop != nullptr && *stop) {
            elevated_leftovers().keep(static_cast<elevated_child>(pid));
            return ELEVATED_STOPPED;
        }
        std::uint32_t waited = tick_ms() - start;
        if (waited >= wait_ms) {
            elevated_leftovers().keep(static_cast<elevated_child>(pid));
            *code = elevated_wait_timeout;
            return ELEVATED_NOT_FINISHED;
        }
        std::uint32_t left = wait_ms - waited;
        sleep_ms(left < POLL_MS ? left : POLL_MS);
    }

    if (!WIFEXITED(status)) {  // ended by a signal: there is no exit code to read
        *code = 1;
        return ELEVATED_EXITED;
    }
    int exit_code = WEXITSTATUS(status);
    *code = static_cast<unsigned long>(exit_code);
    if (exit_code == LAUNCHER_DISMISSED || exit_code == LAUNCHER_REFUSED)
        return ELEVATED_LAUNCH_FAILED;
    return ELEVATED_EXITED;
}
