// The command line read in the test process: which operation each command line reaches, with
// which port and listening address, and what it prints. A foreground run here finds a stop
// already requested, so it logs its start line and "bye" and returns at once.
#include "app/command_line.h"

#include "app/options.h"
#include "base/elevation.h"
#include "base/port_pins.h"
#include "base/run_state.h"
#include "platform/platform.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char *const USAGE =
    "Usage:\n"
    "  varcelle [-p port]                     run in foreground (default port 8088)\n"
    "  varcelle [-a] [-p port]                listen on all interfaces, not only 127.0.0.1\n"
    "  varcelle [-s serial=port]...           serve the phone of that USB serial number on that "
    "port (with any command that takes -p)\n"
    "  varcelle [-r port]...                  let the phone open connections to this port of "
    "127.0.0.1\n"
    "  varcelle --devices                     list USB devices and what varcelle makes of each\n"
    "  varcelle --version                     print the version\n"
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
        port_pins_clear();
        reverse_ports_clear();
        g_exit = 1;
    }
    void TearDown() override {
        g_exit = 0;
        g_listenPort = DEFAULT_LISTEN_PORT;
        g_listenAddr = "127.0.0.1";
        port_pins_clear();
        reverse_ports_clear();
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
        {{"-p", "09000"}, 9000, false},
        {{"foo", "-p", "9000", "bar", "-"}, 9000, false},  // other words anywhere are ignored
        {{"-p", "9000", "--", "-p", "9100", "-x"}, 9000, false},  // "--" ends the options
        {{"--", "-a"}, 8088, false},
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

// A foreground run whose libraries cannot start ends at once with exit code 1 and its line.
TEST_F(CommandLine, ForegroundRunThatCannotStartExitsWithOne) {
    struct Case {
        const char *library;
        void (*fail)();
        const char *line;
    } cases[] = {
        {"sockets", [] { net_inject_startup_failures(1); }, "[E] WSAStartup failed\n"},
        {"libusb", [] { usbsim::inject(usbsim::BUS, usbsim::Call::Init, LIBUSB_ERROR_NO_MEM, 1); },
         "[E] libusb_init failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library);
        SetUp();
        c.fail();
        outcome o = run({"-p", "9000"});
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, c.line);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(usbsim::contexts(), 0);
    }
}

// "-s SERIAL=PORT" pins phones and every "-r PORT" allows one port for connections from the
// phone, each as often as given: pinning a serial again moves it, allowing a port again does not
// add it twice.
TEST_F(CommandLine, PinsAndPortsForThePhoneAreTakenFromEveryOption) {
    struct Case {
        std::vector<std::string> args;
        int port;
        std::vector<std::pair<std::string, int>> pins;
        std::vector<int> allowed;
        const char *words;  // the allowed ports as they go on to the service's command line
    } cases[] = {
        {{}, 8088, {}, {}, ""},
        {{"-s", "R58M40ABCDE=9001"}, 8088, {{"R58M40ABCDE", 9001}}, {}, ""},
        {{"-sA=9001", "-p", "9000", "-s", "B=9002"}, 9000, {{"A", 9001}, {"B", 9002}}, {}, ""},
        {{"-s", "A=9001", "-s", "A=9005"}, 8088, {{"A", 9005}}, {}, ""},
        {{"-s", "id=x=9003"}, 8088, {{"id=x", 9003}}, {}, ""},  // up to the last "="
        {{"-as", "A=9001"}, 8088, {{"A", 9001}}, {}, ""},
        {{"-s", "A=9001", "--", "-s", "B=9002"}, 8088, {{"A", 9001}}, {}, ""},
        {{"-r", "5432"}, 8088, {}, {5432}, " -r 5432"},
        {{"-r5432", "-p", "9000", "-r", "6000"}, 9000, {}, {5432, 6000}, " -r 5432 -r 6000"},
        {{"-ar5432"}, 8088, {}, {5432}, " -r 5432"},
        {{"-r", "5432", "-r", "5432"}, 8088, {}, {5432}, " -r 5432"},
        {{"--", "-r", "5432"}, 8088, {}, {}, ""},
        {{"-s", "A=9001", "-r", "5432"}, 8088, {{"A", 9001}}, {5432}, " -r 5432"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        SetUp();
        outcome o = run(c.args);
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(g_listenPort, c.port);
        ASSERT_EQ(port_pin_count(), static_cast<int>(c.pins.size()));
        for (const auto &pin : c.pins)
            EXPECT_EQ(port_pin_find(pin.first.c_str()), pin.second) << pin.first;
        EXPECT_EQ(std::vector<int>(g_reversePorts, g_reversePorts + g_reversePortCount), c.allowed);
        for (int port : {5432, 6000})
            EXPECT_EQ(reverse_port_allowed(port),
                      std::count(c.allowed.begin(), c.allowed.end(), port));
        char words[64];
        reverse_port_words(words, sizeof words);
        EXPECT_STREQ(words, c.words);
    }
}

TEST_F(CommandLine, BadForegroundOptionsPrintTheUsageTextAndFail) {
    struct Case {
        std::vector<std::string> args;
        const char *diagnostic;  // on standard error, before the usage text
    } cases[] = {
        {{"-h"}, ""},
        {{"-ah"}, ""},
        {{"-p", "0"}, "varcelle: invalid port '0' (a number from 1 to 65535)\n"},
        {{"-p", "70000"}, "varcelle: invalid port '70000' (a number from 1 to 65535)\n"},
        {{"-p", "abc"}, "varcelle: invalid port 'abc' (a number from 1 to 65535)\n"},
        {{"-p", "0x10"}, "varcelle: invalid port '0x10' (a number from 1 to 65535)\n"},
        {{"-p", "-9000"}, "varcelle: invalid port '-9000' (a number from 1 to 65535)\n"},
        {{"-p", ""}, "varcelle: invalid port '' (a number from 1 to 65535)\n"},
        // A port word is a number and nothing else: no trailing letters, blanks or sign.
        {{"-p", "12345x"}, "varcelle: invalid port '12345x' (a number from 1 to 65535)\n"},
        {{"-p12345x"}, "varcelle: invalid port '12345x' (a number from 1 to 65535)\n"},
        {{"-p", " 9000"}, "varcelle: invalid port ' 9000' (a number from 1 to 65535)\n"},
        {{"-p", "+9000"}, "varcelle: invalid port '+9000' (a number from 1 to 65535)\n"},
        // Too large for an int: refused, never wrapped around to a valid port.
        {{"-p", "4294975384"}, "varcelle: invalid port '4294975384' (a number from 1 to 65535)\n"},
        {{"-p", "9000", "-p", "0"}, "varcelle: invalid port '0' (a number from 1 to 65535)\n"},
        {{"-x"}, "varcelle: invalid option -- 'x'\n"},
        {{"-p", "9000", "-q"}, "varcelle: invalid option -- 'q'\n"},
        {{"-p"}, "varcelle: option requires an argument -- 'p'\n"},
        {{"--bogus"}, "varcelle: unrecognized option '--bogus'\n"},
        // A service command is only one as the first word.
        {{"-p", "9000", "--start-service"}, "varcelle: unrecognized option '--start-service'\n"},
        // Without their VID:PID word these two are no commands either.
        {{"--install-driver"}, "varcelle: unrecognized option '--install-driver'\n"},
        {{"--attach-phone"}, "varcelle: unrecognized option '--attach-phone'\n"},
        {{"-s"}, "varcelle: option requires an argument -- 's'\n"},
        {{"-s", "R58M"},
         "varcelle: invalid pin 'R58M' (SERIAL=PORT, the port a number from 1 to "
         "65535)\n"},
        {{"-s", "=9000"},
         "varcelle: invalid pin '=9000' (SERIAL=PORT, the port a number from 1 "
         "to 65535)\n"},
        {{"-sR58M=0"},
         "varcelle: invalid pin 'R58M=0' (SERIAL=PORT, the port a number from 1 to "
         "65535)\n"},
        {{"-s", "R58M=9000x"},
         "varcelle: invalid pin 'R58M=9000x' (SERIAL=PORT, the port a "
         "number from 1 to 65535)\n"},
        // A pin is written into the service's command line: no blanks or quotes in it.
        {{"-s", "R58 M=9000"},
         "varcelle: cannot pin 'R58 M=9000' (a serial of printable "
         "characters without blanks or quotes, each port pinned once, 64 "
         "pins at most)\n"},
        {{"-s", "A=9000", "-s", "B=9000"},
         "varcelle: cannot pin 'B=9000' (a serial of printable "
         "characters without blanks or quotes, each port "
         "pinned once, 64 pins at most)\n"},
        {{"-r"}, "varcelle: option requires an argument -- 'r'\n"},
        {{"-r", "0"}, "varcelle: invalid port '0' (a number from 1 to 65535)\n"},
        {{"-r0"}, "varcelle: invalid port '0' (a number from 1 to 65535)\n"},
        {{"-r70000"}, "varcelle: invalid port '70000' (a number from 1 to 65535)\n"},
        {{"-rx"}, "varcelle: invalid port 'x' (a number from 1 to 65535)\n"},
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

// The options after a service command are read as those of a foreground run: the port and
// interfaces take effect, a bad one prints the usage text and the command does not run. The
// commands that run here change nothing: elsewhere they name systemd, and on Windows the stop
// and start commands find no service installed (the tests leave none behind); an install that
// ran would register this test program, so only refused installs are tried.
TEST_F(CommandLine, ServiceCommandsReadTheirOptionsAsAForegroundRunDoes) {
    const std::string ran = scm_present() ? "service Varcelle not installed\n"
                                          : "service commands are for Windows; on Linux varcelle "
                                            "runs under systemd with the unit in packaging/linux/ "
                                            "(see the README)\n";
    struct Case {
        std::vector<std::string> args;
        bool runs;
        int port;
        bool all_interfaces;
    } cases[] = {
        {{"--stop-service", "-p9000"}, true, 9000, false},
        {{"--stop-service", "-ap9000"}, true, 9000, true},
        {{"--start-service", "-p", "9000"}, true, 9000, false},
        {{"--start-service", "stray", "-p", "9000", "-p", "9100"}, true, 9100, false},
        {{"--stop-service", "--", "-a", "-p", "0"}, true, 8088, false},
        {{"--start-service"}, true, 8088, false},
        {{"--install-service", "-p", "70000"}, false, 0, false},
        {{"--install-service", "-p", "9000", "-p", "70000"}, false, 0, false},
        {{"--install-service", "-p", "12345x"}, false, 0, false},
        {{"--install-service", "-p"}, false, 0, false},
        {{"--run-service", "-p", "0"}, false, 0, false},
        {{"--start-service", "-h"}, false, 0, false},
        // A second command ends the options: the first runs alone.
        {{"--stop-service", "--start-service", "-p", "70000"}, true, 8088, false},
        {{"--uninstall-service", "-q"}, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        SetUp();
        outcome o = run(c.args);
        EXPECT_EQ(o.code, 1);
        if (!c.runs) {
            EXPECT_EQ(o.out, USAGE);
            if (c.args.back() == "-h")
                EXPECT_EQ(o.err, "");
            else
                EXPECT_EQ(o.err.rfind("varcelle: ", 0), 0u) << o.err;  // the parser's line
            continue;
        }
        EXPECT_EQ(o.out, ran);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(g_listenPort, c.port);
        EXPECT_STREQ(g_listenAddr, c.all_interfaces ? "0.0.0.0" : "127.0.0.1");
    }
}
