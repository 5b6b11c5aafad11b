// The real varcelle program run as a process, as its users run it: its exit code, standard
// output and standard error for each kind of command line. Without a phone a foreground run
// waits until it is interrupted, and never opens its port.
#include "app/command_line.h"
#include "base/print_sink.h"
#include "base/test_support.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned RUN_TIMEOUT_MS = 60000;  // Wine may start cold

std::string program() { return built_program_path(VARCELLE_PROGRAM); }

// The usage text as print_usage writes it for this program word (its bytes are pinned by the
// command line's own tests).
std::string usage_text(const std::string &word) {
    testing::internal::CaptureStdout();
    print_usage(word.c_str());
    return testing::internal::GetCapturedStdout();
}

std::string start_line(int port) {
    return "[I] varcelle started (listen :" + std::to_string(port) + ") - plug in your phone...\n";
}

std::string join(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args)
        s += "[" + a + "]";
    return s;
}

}  // namespace

TEST(VarcelleProgram, ForegroundRunStopsOnAnInterruptWithByeAndExitCodeZero) {
    int p1 = free_tcp_port(), p2 = free_tcp_port();
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    struct Case {
        std::vector<std::string> args;
        int port;
    } cases[] = {
        {{}, 8088},
        {{"-p", std::to_string(p1)}, p1},
        {{"-p" + std::to_string(p1)}, p1},
        {{"-p", std::to_string(p1), "-p", std::to_string(p2)}, p2},
        {{"stray", "-p", std::to_string(p1), "words"}, p1},
        {{"-a", "-p", std::to_string(p1)}, p1},  // the start line does not change with -a
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        program_result r =
            run_program_interrupted(program(), c.args, "plug in your phone", RUN_TIMEOUT_MS);
        ASSERT_EQ(r.stop_failure, "");
        ASSERT_TRUE(r.finished) << r.out;
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, start_line(c.port) + "[I] bye\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(VarcelleProgram, MalformedCommandLinesPrintUsageAndExitWithOne) {
    const std::string usage = usage_text(program());
    struct Case {
        std::vector<std::string> args;
        std::string out;
        bool diagnostic;  // a line of the option parser on standard error
    } cases[] = {
        {{"-h"}, usage, false},
        {{"-p", "0"}, usage, true},
        {{"-p", "70000"}, usage, true},
        {{"-p", "abc"}, usage, true},
        {{"-y"}, usage, true},
        {{"-p"}, usage, true},
        {{"-p", "9000", "--start-service"}, usage, true},
        {{"-p", "12345x"}, usage, true},
        {{"--start-service", "-p", "70000"}, usage, true},
        {{"--install-driver"}, usage, true},
        {{"--install-driver", "18d1"},
         "usage: " + program() + " --install-driver vid:pid\n",
         false},
        {{"--install-driver", "0:4ee2"},
         "usage: " + program() + " --install-driver vid:pid\n",
         false},
        {{"--attach-phone", "18D1"}, "usage: " + program() + " --attach-phone vid:pid\n", false},
        {{"--attach-phone", "18D1:0"}, "usage: " + program() + " --attach-phone vid:pid\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        program_result r = run_program(program(), c.args, RUN_TIMEOUT_MS);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, c.out);
        if (c.diagnostic)
            EXPECT_NE(r.err.find(program() + ": "), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

// The two commands that only report: the version as project() sets it, and the listing of the
// USB devices, header first (what follows depends on the machine), both with exit code 0.
TEST(VarcelleProgram, VersionAndDevicesReportAndExitWithZero) {
    program_result version = run_program(program(), {"--version", "-p", "0"}, RUN_TIMEOUT_MS);
    ASSERT_TRUE(version.finished);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "varcelle " VARCELLE_PROJECT_VERSION "\n");
    EXPECT_EQ(version.err, "");

    program_result devices = run_program(program(), {"--devices"}, RUN_TIMEOUT_MS);
    ASSERT_TRUE(devices.finished);
    EXPECT_EQ(devices.exit_code, 0) << devices.out;
    EXPECT_EQ(devices.out.rfind("BUS-ADR  PORTS    VID:PID    OPEN       DEVICE", 0), 0u)
        << devices.out;
    EXPECT_EQ(devices.err, "");
}

// A good pair reaches its operation, with no port scan and the words after it ignored. No such
// device is present here, so both fail: exit code 1, with the operation's own log lines and
// nothing of the command line's.
TEST(VarcelleProgram, ElevatedCommandsWithAGoodPairReachTheirOperation) {
    for (const char *command : {"--install-driver", "--attach-phone"}) {
        SCOPED_TRACE(command);
        program_result r =
            run_program(program(), {command, "18d1:4ee2", "-p", "0"}, RUN_TIMEOUT_MS);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out.compare(0, 1, "["), 0) << r.out;
        EXPECT_EQ(r.out.find("sage"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// Without the service installed (every service test removes what it installed): on Windows the
// commands reach the SCM and find nothing; elsewhere each says where the service lives instead.
TEST(VarcelleProgram, ServiceCommandsAnswerWithoutAnInstalledService) {
    const std::string not_installed = "service Varcelle not installed\n";
    const std::string elsewhere = "service commands are for Windows; on Linux varcelle runs under "
                                  "systemd with the unit in packaging/linux/ (see the README)\n";
    const bool windows = scm_present() != 0;
    struct Case {
        std::vector<std::string> args;
        std::string windows_out;
    } cases[] = {
        {{"--start-service", "-p", "9000"}, not_installed},
        {{"--uninstall-service"}, not_installed},
        {{"--run-service"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        program_result r = run_program(program(), c.args, RUN_TIMEOUT_MS);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, windows ? c.windows_out : elsewhere);
        if (windows && c.args[0] == "--run-service")
            EXPECT_EQ(r.err, "this entry must be started by the Service Control Manager;\nrun '" +
                                 program() + "' directly for foreground mode\n");
        else
            EXPECT_EQ(r.err, "");
    }
    if (!windows) {
        program_result r = run_program(program(), {"--install-service", "-a"}, RUN_TIMEOUT_MS);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, elsewhere);
    }
}
