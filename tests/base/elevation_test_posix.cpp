// Elevation on POSIX: the effective user id, and the launcher (pkexec) with its refusals.
#include "base/elevation.h"

#include "elevation_test_support.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Exercises the fork and exec side of run_elevated by pointing g_elevationLauncher at small shell
// scripts that play the launcher's part, and checks is_admin in forked children. The launcher read
// at start-up is kept here, before a test can replace it, and restore_elevation puts it back.
// Scripts share one scratch directory, which is removed after the last test. Several tests start
// this same program again in a child mode, so a check made inside the child comes back as its exit
// code.
const char *const g_programLauncher = g_elevationLauncher;
std::string g_launcherDir;

// Writes an executable shell script; "" on failure.
std::string write_script(const char *name, const char *body, mode_t mode = 0755) {
    // Made by the first script written and reused by later ones, so a run that needs no script
    // leaves no directory to remove.
    if (g_launcherDir.empty()) g_launcherDir = make_scratch_dir();
    if (g_launcherDir.empty()) return "";
    std::string path = join_path(g_launcherDir, name);
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return "";
    fprintf(f, "#!/bin/sh\n%s\n", body);
    fclose(f);
    // fopen creates the file without execute permission, so the mode is set here; passing 0644
    // gives a script that exists but cannot be run.
    if (chmod(path.c_str(), mode) != 0) return "";
    return path;
}

// Stands in for pkexec: runs its arguments directly, as pkexec does once the user agreed.
const std::string &direct_launcher() {
    // exec replaces the shell, so the child's exit code or fatal signal reaches the caller
    // unchanged, and "$@" keeps each argument whole. The string is static because
    // g_elevationLauncher only borrows its characters.
    static const std::string path = write_script("direct", "exec \"$@\"");
    return path;
}

// Removes the scripts once all tests have run.
struct ScriptCleanup : ::testing::Environment {
    void TearDown() override {
        if (g_launcherDir.empty()) return;
        // Names each script that write_script is asked for in this file; a new script needs its
        // name here too.
        const char *files[] = {"direct", "plain",    "dismissed", "refused",
                               "killed", "recorder", nullptr};
        remove_scratch_dir(g_launcherDir, files);
    }
};
::testing::Environment *const g_scriptCleanup =
    ::testing::AddGlobalTestEnvironment(new ScriptCleanup);

}  // namespace

// Runs in the elevated child and answers by exit code: 1 when SIGPIPE is ignored, handled or
// blocked, 2 when the parent's descriptor number is still open, 0 when neither was inherited.
int child_check_inheritance(const char *arg) {
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    if (sa.sa_handler != SIG_DFL || sigismember(&blocked, SIGPIPE)) return 1;
    // F_GETFD changes nothing; only EBADF proves that the number is not an open descriptor here.
    if (fcntl(atoi(arg), F_GETFD) != -1 || errno != EBADF) return 2;
    return 0;
}

void use_unattended_elevation() {
    ASSERT_FALSE(direct_launcher().empty());
    g_elevationLauncher = direct_launcher().c_str();
}

void restore_elevation() { g_elevationLauncher = g_programLauncher; }

TEST(IsAdmin, EffectiveUserIdZeroIsAdministrator) {
    if (geteuid() != 0) GTEST_SKIP() << "meaningful when the tests run as root";
    EXPECT_NE(is_admin(), 0);
}

// A forked child changes its identity and reports is_admin through its exit code.
TEST(IsAdmin, DroppedPrivilegesAreNotAdministrator) {
    if (geteuid() != 0) GTEST_SKIP() << "meaningful when the tests run as root";
    const uid_t nobody = 65534;
    struct Case {
        const char *name;
        int full_drop;  // 1: real and effective ids; 0: effective only, real stays root
        int expected;
    } cases[] = {{"setuid to nobody", 1, 0}, {"seteuid to nobody", 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The group goes first, since after giving up user id 0 the process may no longer
            // change it. In the effective-only case the real id stays 0, so the expected 0 shows
            // that is_admin goes by the effective id.
            int ok = c.full_drop ? (setgid(nobody) == 0 && setuid(nobody) == 0)
                                 : (setegid(nobody) == 0 && seteuid(nobody) == 0);
            // _exit keeps the fork from flushing output buffers copied from the parent or running
            // its exit handlers. 99 marks a failed drop, so it cannot pass for the expected 0.
            _exit(ok ? is_admin() : 99);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected);
    }
}

// Every way the launcher can fail to run the child is one failed-launch line and -1.
TEST(RunElevatedPosix, LauncherThatCannotRunTheChildIsAFailedLaunch) {
    const std::string too_long = "--install-driver " + std::string(300, 'x');
    struct Case {
        const char *name;
        std::string launcher;
        std::string params;
        // Either the errno of a launch that failed or the launcher's own exit code: 126 and 127
        // count as a failed launch, not as the child's result.
        unsigned long error;
    } cases[] = {
        {"missing", "/nonexistent-varcelle-dir/pkexec", "--elev-test-exit 0", ENOENT},
        {"not executable", write_script("plain", "exit 0", 0644), "--elev-test-exit 0", EACCES},
        {"dialog dismissed", write_script("dismissed", "exit 126"), "--elev-test-exit 0", 126},
        {"not authorised", write_script("refused", "exit 127"), "--elev-test-exit 0", 127},
        {"parameters too long", direct_launcher(), too_long, E2BIG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // write_script returns "" on failure, which would otherwise test a missing launcher under
        // the wrong name.
        ASSERT_GT(c.launcher.size(), 1u);
        g_elevationLauncher = c.launcher.c_str();
        testing::internal::CaptureStdout();
        int result = run_elevated(c.params.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        restore_elevation();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out,
                  "[E] elevation cancelled or failed (error " + std::to_string(c.error) + ")\n");
    }
}

// A child ended by a signal has no exit code; it counts as the unreadable code 1.
TEST(RunElevatedPosix, ChildEndedBySignalFailsWithCodeOne) {
    // $$ is the script's own process id, and SIGKILL cannot be caught, so the launcher ends
    // without an exit code.
    std::string launcher = write_script("killed", "kill -KILL $$");
    ASSERT_FALSE(launcher.empty());
    g_elevationLauncher = launcher.c_str();
    testing::internal::CaptureStdout();
    int result = run_elevated("--elev-test-exit 0");
    std::string out = testing::internal::GetCapturedStdout();
    restore_elevation();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "[E] elevated operation failed (exit code 1)\n");
}

// An executable whose path does not fit the path buffer would be re-launched under a cut path,
// that is another file: the call fails cleanly instead, before any launch.
TEST(RunElevatedPosix, ExecutablePathLongerThanTheBufferFailsCleanly) {
    std::string base = make_scratch_dir();
    ASSERT_FALSE(base.empty());
    std::vector<std::string> dirs;
    std::string dir = base;
    // Each round adds a 60-character name, short enough for the file system, until the directory
    // alone exceeds PATH_BUF; the copy's path is longer still.
    while (dir.size() <= PATH_BUF) {
        dir = join_path(dir, std::string(60, 'd').c_str());
        ASSERT_EQ(make_dir(dir.c_str()), 0);
        dirs.push_back(dir);
    }
    char exe[PATH_BUF];
    ASSERT_EQ(exe_path(exe, sizeof exe), 0);
    std::string copy = join_path(dir, "elevation_test");
    {
        std::ifstream in(exe, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
        ASSERT_TRUE(in && out);
    }
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);

    // The inner quotes keep the child mode and its 0 together as one argument, because main
    // accepts CHILD_ELEVATE only with argc equal to 3.
    std::string command = copy + " " + CHILD_ELEVATE + " \"" + CHILD_EXIT + " 0\"";
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, child)) > 0)
        out.append(buf, n);
    int status = pclose(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "[E] cannot get the executable path for elevation\n");

    remove(copy.c_str());
    // Deepest first, as a directory must be empty before it can be removed.
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
        remove_dir(d->c_str());
    remove_dir(base.c_str());
}

// The launcher gets the executable's full path, then the parameter string word by word.
TEST(RunElevatedPosix, LauncherGetsTheExecutableAndTheParametersAsWords) {
    std::string dir = make_scratch_dir();
    ASSERT_FALSE(dir.empty());
    std::string args = join_path(dir, "args");
    // Writes one argument per line and never starts the executable, so the 0 expected below is the
    // script's own exit code.
    std::string body = "for a in \"$@\"; do echo \"$a\"; done > " + args;
    std::string launcher = write_script("recorder", body.c_str());
    ASSERT_FALSE(launcher.empty());
    g_elevationLauncher = launcher.c_str();
    // The double space is deliberate: splitting must not yield an empty word, which would show as
    // a blank line in the recorded arguments.
    int result = run_elevated("--install-driver  18D1:4EE7");
    restore_elevation();
    EXPECT_EQ(result, 0);

    char exe[PATH_BUF];
    ASSERT_EQ(exe_path(exe, sizeof exe), 0);
    std::string seen;
    FILE *f = fopen(args.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        seen.append(buf, n);
    fclose(f);
    EXPECT_EQ(seen, std::string(exe) + "\n--install-driver\n18D1:4EE7\n");
    const char *files[] = {"args", nullptr};
    remove_scratch_dir(dir, files);
}

// The elevated child gets neither the log file nor the SIGPIPE setting made for the sockets.
TEST(RunElevatedPosix, ChildInheritsNeitherTheLogFileNorIgnoredSigpipe) {
    std::string dir = make_scratch_dir();
    ASSERT_FALSE(dir.empty());
    FILE *log = file_open_append(join_path(dir, "log").c_str());
    ASSERT_NE(log, nullptr);
    struct sigaction ignore {
    }, saved{};
    // Ignored signals and the signal mask both survive exec, so each is set here to show that
    // run_elevated clears both for the child.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    sigset_t pipe_only, saved_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_mask);

    use_unattended_elevation();
    std::string params = std::string(CHILD_INHERIT) + " " + std::to_string(fileno(log));
    testing::internal::CaptureStdout();
    int result = run_elevated(params.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    restore_elevation();

    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGPIPE, &saved, nullptr);
    // Closed only after the run: an earlier close would make the child's descriptor check pass
    // without proving anything.
    fclose(log);
    EXPECT_EQ(result, 0) << out;
    const char *files[] = {"log", nullptr};
    remove_scratch_dir(dir, files);
}
