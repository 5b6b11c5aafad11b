// The command line read in the test process: which operation each command line reaches, with
// which port and listening address, and what it prints. A foreground run here finds a stop
// already requested, so it logs its start line and "bye" and returns at once.
#include "app/command_line.h"

#include "app/options.h"
#include "base/elevation.h"
#include "bridge/globals.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char *const USAGE =
    "Usage:\n"
    "  varcelle [-p port]                     run in foreground (default port 8088)\n"
    "  varcelle [-a] [-p port]                listen on all interfaces, not only 127.0.0.1\n"
    "  varcelle --install-service [-p port]   install and start Windows service (auto-start on "
    "boot)\n"
    "  varcelle --uninstall-service           stop and remove Windows service\n"
    "  varcelle --start-service               start installed service\n"
    "  varcelle --stop-service                stop service (keep installed)\n"
    "  varcelle --run-service                 service entry (invoked by SCM, do not run "
    "manually)\n"
    "  varcelle --install-driver vid:pid      install WinUSB driver elevated (internal use)\n"
    "\n"
    "In service mode, logs are written to varcelle.log next to the exe\n";

std::string ran_on(int port) {
    return "[I] varcelle started (listen :" + std::to_string(port) +
           ") - plug in your phone...\n[I] bye\n";
}

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words)
        s += "[" + w + "]";
    return s;
}

struct outcome {
    int code;
    std::string out, err;
};

struct CommandLine : ::testing::Test {
    void SetUp() override {
        usbsim::reset();
        g_listenPort = DEFAULT_LISTEN_PORT;
        g_listenAddr = "127.0.0.1";
        g_exit = 1;
    }
    void TearDown() override {
        g_exit = 0;
        g_listenPort = DEFAULT_LISTEN_PORT;
        g_listenAddr = "127.0.0.1";
    }
    outcome run(std::vector<std::string> words) {
        words.insert(words.begin(), "varcelle");
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int code = bridge_console_main(static_cast<int>(words.size()), argv.data());
        std::string err = testing::internal::GetCapturedStderr();
        return {code, testing::internal::GetCapturedStdout(), err};
    }
};

}  // namespace

TEST_F(CommandLine, ForegroundRunsTakeTheirPortAndInterfaceFromTheOptions) {
    struct Case {
        std::vector<std::string> args;
        int port;
        bool all_interfaces;
    } cases[] = {
        {{}, 8088, false},
        {{"-p", "9000"}, 9000, false},
        {{"-p9000"}, 9000, false},
        {{"-p", "9000", "-p", "9100"}, 9100, false},
        {{"-p", "9000x"}, 9000, false},   // the leading digits count
        {{"-p", " +9000"}, 9000, false},  // leading blanks and a sign, as atoi reads them
        {{"foo", "-p", "9000", "bar", "-"}, 9000, false},  // other words anywhere are ignored
        {{"-p", "9000", "--", "-p", "9100", "-x"}, 9000, false},  // "--" ends the options
        {{"-a"}, 8088, true},
        {{"-a", "-p", "9000"}, 9000, true},
        {{"-ap9000"}, 9000, true},  // grouped, the value attached
        {{"-ap", "9000"}, 9000, true},
        {{"-p", "9000", "stray", "-a"}, 9000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        SetUp();
        outcome o = run(c.args);
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.out, ran_on(c.port));
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(g_listenPort, c.port);
        EXPECT_STREQ(g_listenAddr, c.all_interfaces ? "0.0.0.0" : "127.0.0.1");
    }
}

TEST_F(CommandLine, BadForegroundOptionsPrintTheUsageTextAndFail) {
    struct Case {
        std::vector<std::string> args;
        const char *diagnostic;  // on standard error, before the usage text
    } cases[] = {
        {{"-h"}, ""},
        {{"-ah"}, ""},
        {{"-p", "0"}, ""},
        {{"-p", "70000"}, ""},
        {{"-p", "abc"}, ""},
        {{"-p", "0x10"}, ""},
        {{"-p", "-9000"}, ""},
        // Too large for an int: refused, never wrapped around to a valid port.
        {{"-p", "4294975384"}, ""},
        {{"-p", "9000", "-p", "0"}, ""},  // the last one counts, and it is out of range
        {{"-x"}, "varcelle: invalid option -- 'x'\n"},
        {{"-p", "9000", "-q"}, "varcelle: invalid option -- 'q'\n"},
        {{"-p"}, "varcelle: option requires an argument -- 'p'\n"},
        {{"--bogus"}, "varcelle: unrecognized option '--bogus'\n"},
        // A service command is only one as the first word.
        {{"-p", "9000", "--start-service"}, "varcelle: unrecognized option '--start-service'\n"},
        // Without their VID:PID word these two are no commands either.
        {{"--install-driver"}, "varcelle: unrecognized option '--install-driver'\n"},
        {{"--attach-phone"}, "varcelle: unrecognized option '--attach-phone'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        SetUp();
        outcome o = run(c.args);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, USAGE);
        EXPECT_EQ(o.err, c.diagnostic);
    }
}

TEST_F(CommandLine, ElevatedCommandsWithoutAUsablePairPrintTheirUsageLine) {
    struct Case {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"--install-driver", "18d1"}, "usage: varcelle --install-driver vid:pid\n"},
        {{"--install-driver", "0:4ee2"}, "usage: varcelle --install-driver vid:pid\n"},
        {{"--install-driver", "18d1:0"}, "usage: varcelle --install-driver vid:pid\n"},
        {{"--install-driver", "xyz:4ee2"}, "usage: varcelle --install-driver vid:pid\n"},
        // More than 16 bits would name another device once cut down.
        {{"--install-driver", "118d1:4ee2"}, "usage: varcelle --install-driver vid:pid\n"},
        {{"--install-driver", "18d1:ffffffffffffffffffff"},
         "usage: varcelle --install-driver vid:pid\n"},
        {{"--install-driver", "18d1-4ee2"}, "usage: varcelle --install-driver vid:pid\n"},
        {{"--attach-phone", "18D1"}, "usage: varcelle --attach-phone vid:pid\n"},
        {{"--attach-phone", ":4EE2"}, "usage: varcelle --attach-phone vid:pid\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        SetUp();
        outcome o = run(c.args);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, c.line);
        EXPECT_EQ(o.err, "");
    }
}

// A good pair reaches the handshake, on the phone of that pair, with no port scan and the words
// after the pair ignored; its outcome is the exit code.
TEST_F(CommandLine, AttachPhoneWithAGoodPairRunsTheHandshakeOnThatPhone) {
    is_admin_inject(1);                                // the elevated copy holds the rights
    int ph = usbsim::plug_phone(usbsim::PhoneSpec{});  // 04E8:6860
    outcome o = run({"--attach-phone", "04e8:6860", "-p", "0"});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_GE(usbsim::wait_phone_accessory(ph, 10000), 0) << "the phone was not switched";
    EXPECT_EQ(g_listenPort, 8088);

    usbsim::reset();
    o = run({"--attach-phone", "04e8:6860"});  // no such phone any more
    is_admin_inject(-1);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out.find("usage"), std::string::npos) << o.out;
}

TEST_F(CommandLine, ServiceCommandsTakeTheValidPortsAndIgnoreTheRest) {
    // The port scan before a service command: the last valid "-p" wins, an invalid value is
    // passed over (its word examined next), and a "-p" at the end is ignored.
    struct Case {
        std::vector<std::string> args;
        int port;
    } cases[] = {
        {{"-p", "70000"}, 8088},       {{"-p", "9000", "-p", "70000"}, 9000},
        {{"-p", "-p", "9100"}, 9100},  {{"stray", "-p", "9000", "more", "-p"}, 9000},
        {{"-p", "abc", "9100"}, 8088},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        g_listenPort = DEFAULT_LISTEN_PORT;
        std::vector<std::string> args = {"varcelle", "--install-service"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &w : args)
            argv.push_back(&w[0]);
        scan_port_words(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(g_listenPort, c.port);
    }
}
