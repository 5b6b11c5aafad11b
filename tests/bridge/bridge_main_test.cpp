// The start and the end of the bridge's run: the libraries it starts and gives back, the start
// line and "bye", the service's RUNNING report, and the stop by an interrupt.
#include "bridge/poll_loop.h"

#include "base/run_state.h"
#include "log_tap.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

// The run works on globals, so each test starts with a fresh simulated bus and a cleared g_exit,
// and puts the port and the default SIGINT action back afterwards.
struct BridgeMain : ::testing::Test {
    void SetUp() override {
        usbsim::reset();
        g_exit = 0;
        g_listenPort = 9123;
    }
    void TearDown() override {
        g_exit = 0;
        g_listenPort = DEFAULT_LISTEN_PORT;
        signal(SIGINT, SIG_DFL);
        EXPECT_TRUE(usbsim::misuse().empty());
    }
};

// The port in this text must match the one SetUp puts in g_listenPort.
const char *const START = "[I] varcelle started (listen :9123) - plug in your phone...";

}  // namespace

TEST_F(BridgeMain, StopBeforeTheFirstPassLogsTheStartAndByeAndGivesLibusbBack) {
    LogTap log;
    g_exit = 1;
    EXPECT_EQ(bridge_main(), 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{START, "[I] bye"}));
    EXPECT_EQ(usbsim::log_level(), LIBUSB_LOG_LEVEL_ERROR);
    EXPECT_EQ(usbsim::contexts(), 0) << "the context was not destroyed";
    EXPECT_EQ(g_ctx, nullptr);
}

TEST_F(BridgeMain, LibusbThatCannotStartEndsTheRunWithOne) {
    // Fails one Init call; it is injected on the bus because no device is involved yet.
    usbsim::inject(usbsim::BUS, usbsim::Call::Init, LIBUSB_ERROR_NO_MEM, 1);
    LogTap log;
    EXPECT_EQ(bridge_main(), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[E] libusb_init failed"});
    EXPECT_EQ(usbsim::contexts(), 0);
}

TEST_F(BridgeMain, InterruptInTheForegroundEndsTheRun) {
    LogTap log;
    std::atomic<int> result{-1};
    // bridge_main blocks until it is stopped, so it runs on its own thread. The interrupt waits
    // for the start line, since SIGINT under its default action would end the test process.
    std::thread run([&] { result = bridge_main(); });
    ASSERT_TRUE(log.wait_for(START, 1, 30000));
    raise(SIGINT);
    EXPECT_TRUE(log.wait_for("[I] bye", 1, 30000)) << log.dump();
    run.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_exit, 1);
}
