// The table of elevated children that outlived their wait, over stand-in children: which it
// keeps, which it forgets once ended, and what a full table does.
#include "platform/elevate_leftovers.h"

#include <gtest/gtest.h>

#include <set>

namespace {

std::set<elevated_child> g_running, g_released;

int fake_ended(elevated_child c) { return g_running.count(c) == 0 ? 1 : 0; }
void fake_release(elevated_child c) { g_released.insert(c); }

struct LeftoverTable : ::testing::Test {
    void SetUp() override {
        g_running.clear();
        g_released.clear();
    }
    // Keeps children 1..n, all running.
    void keep_running(int n) {
        for (elevated_child c = 1; c <= static_cast<elevated_child>(n); ++c) {
            g_running.insert(c);
            ASSERT_EQ(table.keep(c), 0);
        }
    }
    leftover_table table{{fake_ended, fake_release}};
};

}  // namespace

TEST_F(LeftoverTable, EndedChildrenAreForgottenAndTheRunningCounted) {
    keep_running(3);
    EXPECT_EQ(table.check(), 3);
    g_running.erase(2);
    EXPECT_EQ(table.check(), 2);
    g_running.clear();
    EXPECT_EQ(table.check(), 0);
    EXPECT_TRUE(g_released.empty()) << "ended children are not released twice";
}

// A full table makes room from the children that ended; only when all still run is the newest
// let go, so that the older ones, which the next elevation waits for first, stay watched.
TEST_F(LeftoverTable, FullTableMakesRoomFromEndedChildrenElseReleasesTheNewest) {
    keep_running(leftover_table::CAPACITY);
    const elevated_child newest = 100;
    g_running.insert(newest);
    EXPECT_EQ(table.keep(newest), -1);
    EXPECT_EQ(g_released, std::set<elevated_child>{newest});
    EXPECT_EQ(table.check(), leftover_table::CAPACITY);

    g_released.clear();
    g_running.erase(3);
    EXPECT_EQ(table.keep(newest), 0);
    EXPECT_TRUE(g_released.empty());
    EXPECT_EQ(table.check(), leftover_table::CAPACITY);
    g_running.clear();
    EXPECT_EQ(table.check(), 0);
}
