// The accessory handshake over the simulated phone: the AOA requests and their failures, the
// access-denied branch with its elevated handshake, and the "--attach-phone" command.
//
// The elevated copy that run_elevated starts is this test program itself (see main): it plugs a
// simulated 12D1:107E phone into its own bus and runs the command for the pair it was given.
#include "discovery/accessory_handshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/elevation.h"
#include "bridge/globals.h"
#include "bridge/log_tap.h"
#include "discovery/accessory_identity.h"
#include "driver/handled_devices.h"
#include "driver/winusb_provisioning.h"
#include "platform/platform.h"
#include "usbsim/sim_fixture.h"
#include "wdi_scripted.h"
#include "without_admin.h"

using namespace usbsim;

namespace {

constexpr std::uint16_t SAMSUNG = 0x04E8, GALAXY = 0x6860;

// What the driver database says about the charge-only phone: the driver service bound to it,
// or nothing listed.
void script_driver(const char *driver) {
    if (driver == nullptr) {
        wdi_scripted::set_records({});
        return;
    }
    wdi_scripted::Record r;
    r.vid = 0x12D1;
    r.pid = 0x107E;
    r.desc = "HUAWEI Mobile";
    r.driver = driver;
    r.hardware_id = "USB\\VID_12D1&PID_107E&REV_0299";
    wdi_scripted::set_records({r});
}

typedef std::vector<std::string> Lines;

std::string probe_line(std::uint16_t vid, std::uint16_t pid) {
    char line[64];
    snprintf(line, sizeof line, "[I] probe device %04X:%04X (class=00)", vid, pid);
    return line;
}

const char *const ELEVATION_NOTICE =
    "[I] charge-only phone needs one elevated AOA handshake (UAC)...";

PhoneSpec phone(std::uint16_t vid = SAMSUNG, std::uint16_t pid = GALAXY, int protocol = 2) {
    PhoneSpec p;
    p.vid = vid;
    p.pid = pid;
    p.aoa_protocol = protocol;
    return p;
}

std::vector<int> request_codes(int ph) {
    std::vector<int> codes;
    for (const ControlRequest &r : phone_requests(ph))
        codes.push_back(r.bRequest);
    return codes;
}

// AOA requests by number, for expected sequences.
const int GP = AOA_GET_PROTOCOL, SS = AOA_SEND_STRING, ST = AOA_START, AU = AOA_SET_AUDIO_MODE;

struct Handshake : SimTest {
    const char *programLauncher = g_elevationLauncher;

    void SetUp() override {
        SimTest::SetUp();
        driver_devices_reset();
        wdi_scripted::reset();
        g_attachRequested = 0;
        g_attachBus = g_attachAddr = 0;
        // The elevated copy runs unattended: POSIX starts it through env, which runs it as is;
        // Windows (Wine) starts it without a consent prompt.
        g_elevationLauncher = "/usr/bin/env";
    }
    void TearDown() override {
        g_elevationLauncher = programLauncher;
        EXPECT_EQ(open_handles(), 0) << "a handshake left a device open";
        SimTest::TearDown();
    }

    int attach(int id) {
        libusb_device *d = find(id);
        if (d == nullptr) return -100;
        int r = try_attach(d);
        libusb_unref_device(d);
        return r;
    }

    // Elevated handshakes run on detached workers, one at a time under g_drvMutex. Once the
    // expected notices are logged, taking the lock waits for the last worker to finish.
    void expect_elevations(LogTap &tap, int n) {
        EXPECT_TRUE(tap.wait_for(ELEVATION_NOTICE, n, 60000)) << tap.dump();
        std::lock_guard<std::mutex> lock(g_drvMutex);
        EXPECT_EQ(tap.count(ELEVATION_NOTICE), n) << tap.dump();
    }
};

}  // namespace

// ---- the requests ------------------------------------------------------------------------------

TEST_F(Handshake, ProtocolVersionDecidesWhatFollowsTheVersionRequest) {
    std::vector<int> strings6 = {SS, SS, SS, SS, SS, SS};
    auto seq = [&](std::vector<int> head, std::vector<int> tail) {
        head.insert(head.end(), strings6.begin(), strings6.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        int protocol;  // the phone's answer; -1 stalls
        int result;
        std::vector<int> requests;
    } cases[] = {
        {1, 1, seq({GP}, {ST})}, {2, 1, seq({GP}, {AU, ST})}, {0, -1, {GP}},
        {3, -1, {GP}},           {0x0101, -1, {GP}},  // both bytes count: 257, not 1
        {-1, -1, {GP}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.protocol);
        LogTap tap;
        int ph = plug_phone(phone(SAMSUNG, GALAXY, c.protocol));
        EXPECT_EQ(attach(ph), c.result);
        EXPECT_EQ(request_codes(ph), c.requests);
        if (c.result == 1) {
            std::string found = "[I] AOA-capable device found (protocol " +
                                std::to_string(c.protocol) + "), attaching...";
            EXPECT_EQ(tap.lines(), (Lines{found, "[I] attach sent, device will re-enumerate"}));
            EXPECT_GT(wait_phone_accessory(ph, 10000), 0);
        } else {
            EXPECT_EQ(tap.lines(), Lines()) << "no log line, no driver check";
            EXPECT_TRUE(present(ph));
        }
    }
}

TEST_F(Handshake, AudioIsTurnedOffBetweenTheLastStringAndTheStartOnProtocolTwo) {
    int ph = plug_phone(phone(SAMSUNG, GALAXY, 2));
    ASSERT_EQ(attach(ph), 1);
    std::vector<ControlRequest> reqs = phone_requests(ph);
    ASSERT_EQ(reqs.size(), 9u);
    EXPECT_EQ(reqs[7].bRequest, AOA_SET_AUDIO_MODE);
    EXPECT_EQ(reqs[7].bmRequestType, 0x40);
    EXPECT_EQ(reqs[7].wValue, 0) << "audio off";
    EXPECT_EQ(reqs[7].wLength, 0);
    EXPECT_EQ(phone_audio_mode(ph), 0);
}

TEST_F(Handshake, StringsGoOutInOrderWithTheirIndexAndLengthWithTheZeroByte) {
    int ph = plug_phone(phone(SAMSUNG, GALAXY, 1));
    ASSERT_EQ(attach(ph), 1);
    std::vector<SentString> ss = phone_strings(ph);
    ASSERT_EQ(ss.size(), static_cast<std::size_t>(AOA_STRING_COUNT));
    for (int i = 0; i < AOA_STRING_COUNT; i++) {
        SCOPED_TRACE(i);
        const char *text = aoa_identity[i];
        EXPECT_EQ(ss[i].index, i);
        EXPECT_EQ(ss[i].bytes, Bytes(text, text + strlen(text) + 1));
        EXPECT_EQ(ss[i].length, static_cast<int>(strlen(text)) + 1);
    }
    EXPECT_EQ(ss[AOA_STRING_VERSION].length, 4) << "\"1.0\" and its zero byte";
    // "DorvantaUSB" and two three-byte characters.
    EXPECT_EQ(ss[AOA_STRING_DESCRIPTION].length, 11 + 6 + 1);
    EXPECT_EQ(std::string(aoa_identity[AOA_STRING_MODEL]), "Varcelle");
    EXPECT_EQ(std::string(aoa_identity[AOA_STRING_SERIAL]), "VARCELLE0001");

    std::vector<ControlRequest> reqs = phone_requests(ph);
    ASSERT_EQ(reqs.size(), 8u);
    EXPECT_EQ(reqs[0].bmRequestType, 0xC0);
    EXPECT_EQ(reqs[0].wLength, 2);
    for (const ControlRequest &r : reqs) {
        EXPECT_EQ(r.wValue, 0);
        if (r.bRequest != AOA_SEND_STRING) {
            EXPECT_EQ(r.wIndex, 0);
        }
        if (r.bRequest != AOA_GET_PROTOCOL) {
            EXPECT_EQ(r.bmRequestType, 0x40);
        }
    }
}

// A stall is the phone refusing; nothing a driver can change. Every other failure of a request
// gets a driver check, after the device is closed.
TEST_F(Handshake, AFailedRequestStopsTheHandshakeAndOnlyAStallSkipsTheDriverCheck) {
    struct Case {
        const char *name;
        int request, index;
        int fault;       // what the request gives: an error, or a short count
        bool no_answer;  // the phone leaves the request unanswered instead
        std::string line;
        bool driver_check;
    };
    std::vector<Case> cases = {
        {"protocol stalled", GP, -1, LIBUSB_ERROR_PIPE, false, "", false},
        {"protocol short", GP, -1, 1, false, "", false},
        {"protocol i/o", GP, -1, LIBUSB_ERROR_IO, false,
         "[E] GET_PROTOCOL failed: LIBUSB_ERROR_IO (-1)", true},
        {"protocol denied", GP, -1, LIBUSB_ERROR_ACCESS, false,
         "[E] GET_PROTOCOL failed: LIBUSB_ERROR_ACCESS (-3)", true},
        {"protocol unanswered", GP, -1, 0, true,
         "[E] GET_PROTOCOL failed: LIBUSB_ERROR_TIMEOUT (-7)", true},
        {"string 3 i/o", SS, 3, LIBUSB_ERROR_IO, false,
         "[E] send string 3 failed: LIBUSB_ERROR_IO (-1)", true},
        {"string 3 denied", SS, 3, LIBUSB_ERROR_ACCESS, false,
         "[E] send string 3 failed: LIBUSB_ERROR_ACCESS (-3)", true},
        {"string 3 short", SS, 3, 2, false, "[E] send string 3 failed: LIBUSB_ERROR_IO (-1)", true},
        {"start stalled", ST, -1, LIBUSB_ERROR_PIPE, false,
         "[E] start accessory failed: LIBUSB_ERROR_PIPE (-9)", false},
        {"start i/o", ST, -1, LIBUSB_ERROR_IO, false,
         "[E] start accessory failed: LIBUSB_ERROR_IO (-1)", true},
    };
    for (int i = 0; i < AOA_STRING_COUNT; i++)
        cases.push_back({"string stalled", SS, i, LIBUSB_ERROR_PIPE, false,
                         "[E] send string " + std::to_string(i) + " failed: LIBUSB_ERROR_PIPE (-9)",
                         false});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index));
        LogTap tap;
        int ph = plug_phone(phone());
        if (c.no_answer)
            phone_answer(ph, c.request, c.index, ControlAnswer::NoAnswer);
        else
            inject_control(ph, c.request, c.index, c.fault);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(attach(ph), -1);
        if (c.no_answer) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000))
                << "each request waits 2000 ms";
        }

        Lines expected;
        if (c.request != GP)
            expected.push_back("[I] AOA-capable device found (protocol 2), attaching...");
        if (!c.line.empty()) expected.push_back(c.line);
        if (c.driver_check) expected.push_back(probe_line(SAMSUNG, GALAXY));
        EXPECT_EQ(tap.lines(), expected);

        // Nothing after the failed request: no later string, no start.
        std::vector<ControlRequest> reqs = phone_requests(ph);
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().bRequest, c.request);
        if (c.request == SS) {
            EXPECT_EQ(reqs.back().wIndex, c.index);
            EXPECT_EQ(reqs.size(), static_cast<std::size_t>(2 + c.index));
        }
        EXPECT_TRUE(present(ph)) << "still in normal mode";
    }
}

TEST_F(Handshake, ARefusedAudioRequestDoesNotStopTheStart) {
    LogTap tap;
    int ph = plug_phone(phone(SAMSUNG, GALAXY, 2));
    phone_answer(ph, AOA_SET_AUDIO_MODE, -1, ControlAnswer::Stall);
    EXPECT_EQ(attach(ph), 1);
    EXPECT_EQ(request_codes(ph).back(), ST);
    EXPECT_EQ(tap.count_prefix("[E]"), 0);
    EXPECT_GT(wait_phone_accessory(ph, 10000), 0);
}

// ---- devices that are not opened, or cannot be ------------------------------------------------

TEST_F(Handshake, ADeviceInAccessoryModeIsLeftAloneWithoutBeingOpened) {
    for (std::uint16_t pid : {0x2D00, 0x2D01, 0x2D04, 0x2D05}) {
        SCOPED_TRACE(pid);
        LogTap tap;
        PhoneSpec p;
        p.accessory_pid = pid;
        int id = plug_accessory(p);
        EXPECT_EQ(attach(id), 0);
        EXPECT_EQ(calls(id, Call::Open), 0);
        EXPECT_TRUE(phone_requests(id).empty());
        EXPECT_EQ(tap.lines(), Lines());
    }
    // The audio-only products carry no accessory interface: they are not in accessory mode.
    for (std::uint16_t pid : {0x2D02, 0x2D03}) {
        DeviceSpec d;
        d.vid = 0x18D1;
        d.pid = pid;
        int id = plug(d);
        EXPECT_EQ(attach(id), -1);
        EXPECT_EQ(calls(id, Call::Open), 1) << pid;
    }
}

TEST_F(Handshake, AnUnreadableDescriptorDoesNotStopTheHandshake) {
    int ph = plug_phone(phone());
    inject(ph, Call::GetDeviceDescriptor, LIBUSB_ERROR_IO, 1);
    EXPECT_EQ(attach(ph), 1);
    EXPECT_GT(wait_phone_accessory(ph, 10000), 0);
}

TEST_F(Handshake, AFailedOpenGetsADriverCheckAndNoElevationExceptForTheChargeOnlyPhone) {
    script_driver("WinUSB");
    struct Case {
        std::uint16_t vid, pid;
        int error;
    } cases[] = {
        {SAMSUNG, GALAXY, LIBUSB_ERROR_IO},
        {SAMSUNG, GALAXY, LIBUSB_ERROR_ACCESS},
        {0x12D1, 0x1234, LIBUSB_ERROR_ACCESS},  // Huawei, but not the charge-only product
        {0x12D1, 0x107E, LIBUSB_ERROR_IO},      // the charge-only phone, but not denied
        {0x12D1, 0x107E, LIBUSB_ERROR_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pid) + " " + std::to_string(c.error));
        LogTap tap;
        int ph = plug_phone(phone(c.vid, c.pid));
        inject(ph, Call::Open, c.error);
        EXPECT_EQ(attach(ph), -1);
        EXPECT_TRUE(phone_requests(ph).empty());
        Lines lines = tap.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], probe_line(c.vid, c.pid));
        EXPECT_EQ(tap.count(ELEVATION_NOTICE), 0);
        EXPECT_EQ(g_attachRequested, 0);
        unplug_phone(ph);
    }
}

// Where no driver can be installed (Linux), the user is told how to get access instead.
TEST_F(Handshake, ADeniedOpenWithoutDriverInstallsNamesTheUdevRule) {
    wdi_scripted::set_winusb_supported(0);
    LogTap tap;
    int ph = plug_phone(phone(0x2717, 0xFF40));
    inject(ph, Call::Open, LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(attach(ph), -1);
    EXPECT_EQ(tap.count("[E] usb device 2717:FF40: this user has no access; the udev rule "
                        "70-varcelle.rules shipped with varcelle grants it"),
              1)
        << tap.dump();
}

TEST_F(Handshake, ChargeOnlyPhoneWhoseDescriptorCannotBeReadIsNotElevated) {
    script_driver("WinUSB");
    LogTap tap;
    int ph = plug_phone(phone(0x12D1, 0x107E));
    inject(ph, Call::Open, LIBUSB_ERROR_ACCESS);
    inject(ph, Call::GetDeviceDescriptor, LIBUSB_ERROR_IO);
    EXPECT_EQ(attach(ph), -1);
    EXPECT_EQ(tap.lines(), (Lines{"[E] maybe_install_winusb: cannot read device descriptor"}));
    EXPECT_EQ(g_attachRequested, 0);
}

// ---- the elevated handshake
// ----------------------------------------------------------------------

TEST_F(Handshake, DeniedChargeOnlyPhoneIsElevatedOncePerPositionAndOnlyWithAUsableDriver) {
    LogTap tap;
    PhoneSpec spec = phone(0x12D1, 0x107E);
    int first = plug_phone(spec);
    inject(first, Call::Open, LIBUSB_ERROR_ACCESS);
    // Its driver question is settled, so the driver check beside each denied open queues nothing.
    driver_pid_mark(0x12D1, 0x107E);

    // Without a usable driver nothing is asked for, and nothing remembered: the next call asks
    // the driver database again.
    script_driver("HwUsbDev");
    EXPECT_EQ(attach(first), -1);
    EXPECT_EQ(g_attachRequested, 0);

    script_driver("WinUSB");
    EXPECT_EQ(attach(first), -1);
    EXPECT_EQ(g_attachRequested, 1);
    EXPECT_EQ(g_attachBus, 1);
    EXPECT_EQ(g_attachAddr, address(first));
    expect_elevations(tap, 1);
    // The same position again, also after the elevated copy has finished: not asked again.
    EXPECT_EQ(attach(first), -1);
    EXPECT_EQ(attach(first), -1);

    // The phone at another position is asked for, and replaces the remembered one, so the first
    // position may be asked for again.
    int second = plug_phone(spec);
    inject(second, Call::Open, LIBUSB_ERROR_ACCESS);
    ASSERT_NE(address(second), address(first));
    EXPECT_EQ(attach(second), -1);
    EXPECT_EQ(g_attachAddr, address(second));
    EXPECT_EQ(attach(first), -1);
    EXPECT_EQ(g_attachAddr, address(first));
    expect_elevations(tap, 3);
    EXPECT_EQ(tap.count_prefix("[E] elevated"), 0) << "the elevated copies succeeded\n"
                                                   << tap.dump();
    EXPECT_TRUE(phone_requests(first).empty()) << "this process never talked to the phone";
}

TEST_F(Handshake, ElevatedHandshakeThatCannotStartIsLoggedAndNotRetriedAtThatPosition) {
    script_driver("WinUSB");
    LogTap tap;
    int ph = plug_phone(phone(0x12D1, 0x107E));
    inject(ph, Call::Open, LIBUSB_ERROR_ACCESS);
    thread_inject_start_failures(1);
    EXPECT_EQ(attach(ph), -1);
    EXPECT_EQ(attach(ph), -1);
    thread_inject_start_failures(0);
    EXPECT_EQ(tap.count("[E] cannot spawn elevated AOA handshake thread"), 1) << tap.dump();
    EXPECT_EQ(tap.count(ELEVATION_NOTICE), 0);
}

// The worker called directly: the elevated copy is this program, whose own bus holds a
// 12D1:107E phone and nothing else.
TEST_F(Handshake, ElevatedWorkerRunsTheCommandElevatedAndReportsOnlyFailure) {
    if (!is_admin()) GTEST_SKIP() << "the elevated copy needs administrator rights";
    {
        LogTap tap;
        EXPECT_EQ(elevated_attach_thread(elevated_attach_arg(0x12D1, 0x107E)), nullptr);
        EXPECT_EQ(tap.lines(), (Lines{ELEVATION_NOTICE}));
    }
    {
        LogTap tap;
        elevated_attach_thread(elevated_attach_arg(0x1234, 0xABCD));
        EXPECT_EQ(tap.lines(),
                  (Lines{ELEVATION_NOTICE, "[E] elevated operation failed (exit code 1)",
                         "[E] elevated AOA handshake failed or was cancelled (-1)"}));
    }
}

TEST_F(Handshake, ElevatedWorkerThatGetsTheLockAfterAStopDoesNothing) {
    LogTap tap;
    std::thread worker;
    {
        std::lock_guard<std::mutex> held(g_drvMutex);  // another worker's operation
        worker = std::thread([] { elevated_attach_thread(elevated_attach_arg(0x12D1, 0x107E)); });
        g_exit = 1;
    }
    worker.join();
    g_exit = 0;
    EXPECT_EQ(tap.lines(), Lines());
}

// ---- the --attach-phone command -----------------------------------------------------------------

TEST_F(Handshake, CommandWithoutRightsRefusesBeforeTouchingUsb) {
    int ph = plug_phone(phone());
    LogTap tap;
    int code = -1;
    ASSERT_EQ(run_without_admin([&] { code = attach_phone_command(SAMSUNG, GALAXY); }), 0);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(tap.lines(), (Lines{"[E] --attach-phone requires administrator rights"}));
    EXPECT_EQ(calls(Call::Init), 1) << "only the test's own context";
    EXPECT_TRUE(phone_requests(ph).empty());
}

struct AttachCommand : Handshake {
    void SetUp() override {
        Handshake::SetUp();
        if (!is_admin()) GTEST_SKIP() << "the command needs administrator rights";
    }
    void TearDown() override {
        EXPECT_EQ(g_ctx, nullptr);
        EXPECT_EQ(contexts(), 1) << "the command's own context was not ended";
        EXPECT_EQ(device_lists(), 0);
        Handshake::TearDown();
    }
};

TEST_F(AttachCommand, OnlyTheFirstMatchingDeviceGetsTheHandshake) {
    int other = plug_phone(phone(0x2717, 0xFF48));
    int first = plug_phone(phone());
    int second = plug_phone(phone());
    LogTap tap;
    EXPECT_EQ(attach_phone_command(SAMSUNG, GALAXY), 0);
    EXPECT_EQ(request_codes(first).back(), ST);
    EXPECT_TRUE(phone_requests(second).empty());
    EXPECT_TRUE(phone_requests(other).empty());
    EXPECT_EQ(driver_pid_marked(SAMSUNG, GALAXY), 1) << "marked before the handshake";
    EXPECT_EQ(tap.count_prefix("[E]"), 0);
}

TEST_F(AttachCommand, NoHandshakeCompletedIsOneLineAndExitCodeOne) {
    struct Case {
        const char *name;
        std::uint16_t vid, pid;
    } cases[] = {
        {"no such device", 0x12D1, 0x107E},
        {"accessory mode already", 0x18D1, 0x2D01},
        {"the phone stalls", 0x22B8, 0x2E82},
        {"listing fails", SAMSUNG, GALAXY},
    };
    PhoneSpec acc;
    acc.accessory_pid = 0x2D01;
    plug_accessory(acc);
    plug_phone(phone(0x22B8, 0x2E82, -1));
    plug_phone(phone());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "listing fails")
            inject(BUS, Call::GetDeviceList, LIBUSB_ERROR_NO_MEM, 1);
        LogTap tap;
        EXPECT_EQ(attach_phone_command(c.vid, c.pid), 1);
        char line[64];
        snprintf(line, sizeof line, "[E] no AOA handshake completed for %04X:%04X", c.vid, c.pid);
        EXPECT_EQ(tap.lines(), (Lines{line}));
    }
}

// The command runs in a short-lived elevated copy: a failed handshake there must not start a
// driver install that the process would not live to finish.
TEST_F(AttachCommand, AFailedHandshakeQueuesNoDriverInstall) {
    int ph = plug_phone(phone(0x18D1, 0x4EE7));
    inject_control(ph, AOA_GET_PROTOCOL, -1, LIBUSB_ERROR_IO);
    LogTap tap;
    EXPECT_EQ(attach_phone_command(0x18D1, 0x4EE7), 1);
    EXPECT_EQ(tap.count("[I] Android device 18D1:4EE7 needs a usable WinUSB interface"), 1)
        << tap.dump();
    EXPECT_EQ(wdi_scripted::calls(wdi_scripted::Call::CreateList), 0);
    EXPECT_EQ(driver_install_threads_running(), 0);
    EXPECT_EQ(tap.count("[E] no AOA handshake completed for 18D1:4EE7"), 1);
}

TEST_F(AttachCommand, LibusbThatCannotStartEndsTheCommand) {
    inject(BUS, Call::Init, LIBUSB_ERROR_NO_MEM, 1);
    LogTap tap;
    EXPECT_EQ(attach_phone_command(SAMSUNG, GALAXY), 1);
    EXPECT_EQ(tap.lines(), (Lines{"[E] libusb_init failed: LIBUSB_ERROR_NO_MEM (-11)"}));
}

// The command is the elevated copy: a denied open there cannot be helped by asking again.
TEST_F(AttachCommand, DeniedChargeOnlyPhoneInsideTheCommandIsNotElevatedAgain) {
    script_driver("WinUSB");
    int ph = plug_phone(phone(0x12D1, 0x107E));
    inject(ph, Call::Open, LIBUSB_ERROR_ACCESS);
    LogTap tap;
    EXPECT_EQ(attach_phone_command(0x12D1, 0x107E), 1);
    EXPECT_EQ(g_attachRequested, 0);
    EXPECT_EQ(tap.count(ELEVATION_NOTICE), 0);
    EXPECT_EQ(tap.count("[E] no AOA handshake completed for 12D1:107E"), 1) << tap.dump();
}

// Started by run_elevated as the elevated copy, this program plays the elevated process: its
// bus is its own, and holds the charge-only phone.
int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "--attach-phone") == 0) {
        unsigned vid = 0, pid = 0;
        if (sscanf(argv[2], "%x:%x", &vid, &pid) != 2) return 2;
        plug_phone(phone(0x12D1, 0x107E));
        return attach_phone_command(static_cast<std::uint16_t>(vid),
                                    static_cast<std::uint16_t>(pid));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
