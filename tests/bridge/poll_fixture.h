// The whole bridge run (bridge_main on a thread of its own) over the simulated bus, with a test
// clock for the poll loop's seconds, a short pause between passes, and real loopback clients.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "channel_fixture.h"
#include "log_tap.h"

class PollLoopTest : public ::testing::Test {
  protected:
    static constexpr std::uint32_t PAUSE_MS = 20;  // between passes, instead of a second

    void SetUp() override;
    void TearDown() override;

    // Starts bridge_main and waits for its start line.
    void run();
    // Stops the run as an interrupt does and waits for bridge_main to return; its result, or
    // -1 when it did not return within timeout_ms.
    int stop(int timeout_ms = WAIT_MS);
    bool running() const { return runner_.joinable() && result_.load() == RUNNING; }

    // The poll loop's clock, in seconds.
    static void set_seconds(std::uint32_t s);

    // Waits until the poll loop has listed the devices `n` more times.
    bool wait_passes(int n, int timeout_ms = WAIT_MS);
    // Waits until the channel listens for the `nth` time in this test.
    bool wait_listening(int nth = 1);
    // Waits until the `nth` channel of this test has ended.
    bool wait_channel_down(int nth = 1);

    // Connects a client and waits until the phone app has been told (CMD_OPEN); its id, or 0.
    std::uint32_t open_client(Client *c, const usbsim::FrameApp &app);

    std::string listening_line() const;

    LogTap log;
    int port = 0;

  private:
    static constexpr int RUNNING = -2;
    std::thread runner_;
    std::atomic<int> result_{RUNNING};
};
