/*
 * Checks the list of VID:PID pairs already dealt with: adding a pair, looking it up, keeping the
 * order and refusing more than 32. The list is global, so the fixture empties it before and after
 * each test, and the tests read its count and entries directly as well as calling the functions.
 */
#include "driver/handled_devices.h"

#include <gtest/gtest.h>

namespace {

class HandledDevices : public ::testing::Test {
  protected:
    void SetUp() override { driver_devices_reset(); }
    void TearDown() override { driver_devices_reset(); }

    // n distinct pairs of one vendor, PIDs 0x1000, 0x1001, ...
    static void mark_n(int n) {
        for (int i = 0; i < n; i++)
            driver_pid_mark(0x04E8, static_cast<std::uint16_t>(0x1000 + i));
    }
};

// The lookup must be bounded by the count, not by the array contents: otherwise 0:0 would match an
// unused, zeroed entry.
TEST_F(HandledDevices, EmptyListMarksNothingNotEvenTheZeroedEntries) {
    EXPECT_EQ(g_driver_device_count, 0);
    EXPECT_EQ(driver_pid_marked(0, 0), 0);
    EXPECT_EQ(driver_pid_marked(0x18D1, 0x4EE7), 0);
}

TEST_F(HandledDevices, MarkingTwiceStoresThePairOnce) {
    driver_pid_mark(0x18D1, 0x4EE7);
    driver_pid_mark(0x18D1, 0x4EE7);
    EXPECT_EQ(g_driver_device_count, 1);
    EXPECT_EQ(g_driver_devices[0].vid, 0x18D1);
    EXPECT_EQ(g_driver_devices[0].pid, 0x4EE7);
    EXPECT_EQ(driver_pid_marked(0x18D1, 0x4EE7), 1);
}

TEST_F(HandledDevices, PairsDifferingInOneHalfAreDistinctAndKeptInMarkingOrder) {
    driver_pid_mark(0x12D1, 0x107E);
    driver_pid_mark(0x12D1, 0x107F);  // PID differs
    driver_pid_mark(0x339B, 0x107E);  // VID differs
    ASSERT_EQ(g_driver_device_count, 3);
    EXPECT_EQ(g_driver_devices[0].pid, 0x107E);
    EXPECT_EQ(g_driver_devices[1].pid, 0x107F);
    EXPECT_EQ(g_driver_devices[2].vid, 0x339B);
    EXPECT_EQ(driver_pid_marked(0x12D1, 0x107F), 1);
    EXPECT_EQ(driver_pid_marked(0x339B, 0x107E), 1);
    EXPECT_EQ(driver_pid_marked(0x339B, 0x107F), 0);  // halves of two entries make no pair
}

TEST_F(HandledDevices, ThirtySecondPairIsStoredAndTheThirtyThirdIsRefusedWithOneLine) {
    // Leaves one slot free, so the next new pair lands at index 31 and the one after it is the
    // first to be refused.
    mark_n(31);
    ASSERT_EQ(g_driver_device_count, 31);

    testing::internal::CaptureStdout();
    EXPECT_EQ(driver_pid_mark(0x2717, 0xFF40), 0);
    EXPECT_EQ(g_driver_device_count, 32);
    EXPECT_EQ(driver_pid_marked(0x2717, 0xFF40), 1);

    // All three calls fail, but only the first prints. Neither another pair nor a repeat of the
    // first one brings a second line.
    EXPECT_EQ(driver_pid_mark(0x2717, 0xFF48), -1);
    EXPECT_EQ(driver_pid_mark(0x2717, 0xFF49), -1);
    EXPECT_EQ(driver_pid_mark(0x2717, 0xFF48), -1);
    EXPECT_EQ(g_driver_device_count, 32);
    EXPECT_EQ(driver_pid_marked(0x2717, 0xFF48), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[E] handled-device list full (32 pairs): no driver action for 2717:FF48 or later "
              "new pairs\n");

    // Marking a stored pair on a full list succeeds and changes nothing.
    EXPECT_EQ(driver_pid_mark(0x04E8, 0x1000), 0);
    EXPECT_EQ(g_driver_device_count, 32);
    EXPECT_EQ(driver_pid_marked(0x04E8, 0x1000), 1);
    // The refused pairs must not have overwritten the last entry.
    EXPECT_EQ(g_driver_devices[31].vid, 0x2717);
    EXPECT_EQ(g_driver_devices[31].pid, 0xFF40);
}

}  // namespace
