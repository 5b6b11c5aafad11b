/*
 * Runs bridge_main on a second thread against a simulated USB bus and a hand-set clock, and lets a
 * test follow it from outside. SetUp puts the shared globals into a known state before run starts
 * the thread. Tests then wait on log lines, counted bus calls or frames seen by the phone app.
 * TearDown ends the thread, checks for leftovers and only then restores the globals.
 */
#include "poll_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/port_pins.h"
#include "bridge/attach_step.h"
#include "bridge/channel.h"
#include "base/run_state.h"
#include "bridge/poll_clock.h"
#include "bridge/poll_loop.h"
#include "driver/handled_devices.h"
#include "wdi_scripted.h"

// Atomic because the test thread sets it while the bridge thread reads it through test_clock.
static std::atomic<std::uint32_t> g_testSeconds{1000};

static std::uint32_t test_clock() { return g_testSeconds.load(); }

void PollLoopTest::set_seconds(std::uint32_t s) { g_testSeconds = s; }

void PollLoopTest::SetUp() {
    ASSERT_EQ(net_startup(), 0);  // for the test's own clients
    usbsim::reset();
    // Linux by default: provisioning only marks pairs and starts no install.
    wdi_scripted::reset();
    wdi_scripted::set_winusb_supported(0);
    driver_devices_reset();
    g_exit = 0;
    memset(g_tried, 0, sizeof g_tried);
    // Past the first scan's time, so that only the tests of the scan see one start.
    set_seconds(1000);
    g_lastWdiScanTick = 1000;
    poll_clock_set(test_clock);
    poll_pause_set(PAUSE_MS);
    port = free_port();
    ASSERT_GT(port, 0);
    g_listenPort = port;
}

void PollLoopTest::TearDown() {
    // A run the test has already stopped, or that returned by itself, is not stopped again.
    if (running()) {
        EXPECT_EQ(stop(), 0) << log.dump();
    }
    // Joins a run that returned by itself or outlasted stop's timeout; the latter blocks here
    // until it returns.
    if (runner_.joinable()) runner_.join();
    // Every channel joined its connection threads before it returned.
    EXPECT_EQ(conn_thread_count(), 0);
    EXPECT_EQ(usbsim::open_handles(), 0);
    EXPECT_EQ(usbsim::config_descriptors(), 0) << "a configuration descriptor was not freed";
    EXPECT_EQ(usbsim::device_lists(), 0) << "a device list was not freed";
    std::vector<std::string> misuse = usbsim::misuse();
    EXPECT_TRUE(misuse.empty()) << "libusb misused: " << (misuse.empty() ? "" : misuse[0]);
    usbsim::reset();
    wdi_scripted::reset();
    driver_devices_reset();
    poll_clock_set(nullptr);
    poll_pause_set(POLL_SLEEP_MS);
    g_exit = 0;
    g_listenPort = DEFAULT_LISTEN_PORT;
    port_pins_clear();
    net_cleanup();
}

void PollLoopTest::run() {
    // Set before the thread starts: set afterwards, it could overwrite the result of a run that
    // returned at once.
    result_ = RUNNING;
    runner_ = std::thread([this] { result_ = bridge_main(); });
    ASSERT_TRUE(
        log.wait_for(fmt("[I] varcelle started (listen :%d) - plug in your phone...", port)))
        << log.dump();
}

int PollLoopTest::stop(int timeout_ms) {
    on_sigint(2);
    usbsim::wait_until([this] { return result_.load() != RUNNING; }, timeout_ms);
    if (result_.load() == RUNNING) return -1;
    runner_.join();
    return result_.load();
}

bool PollLoopTest::wait_passes(int n, int timeout_ms) {
    // Counted from the moment of the call: after 7 listings, n = 3 waits for the tenth.
    int target = usbsim::calls(usbsim::Call::GetDeviceList) + n;
    return usbsim::wait_until([&] { return usbsim::calls(usbsim::Call::GetDeviceList) >= target; },
                              timeout_ms);
}

bool PollLoopTest::wait_listening(int nth) { return log.wait_for(listening_line(), nth, WAIT_MS); }

bool PollLoopTest::wait_channel_down(int nth) {
    return log.wait_for("[I] usb channel down, reconnecting...", nth, WAIT_MS);
}

std::uint32_t PollLoopTest::open_client(Client *c, const usbsim::FrameApp &app) {
    // Read before connecting, as the new connection takes the next id: a counter at 4 predicts 5.
    // Another client connecting meanwhile could take that id.
    std::uint32_t id = g_nextConnId.load() + 1;
    if (!c->connect(port)) return 0;
    // A successful connect does not show that the bridge has accepted the client; the open frame
    // does.
    bool told = usbsim::wait_until(
        [&] {
            for (const usbsim::Frame &f : app.frames())
                if (f.id == id && f.cmd == usbsim::SIM_CMD_OPEN) return true;
            return false;
        },
        WAIT_MS);
    return told ? id : 0;
}

std::string PollLoopTest::listening_line() const { return loopback_listening_line(port); }
