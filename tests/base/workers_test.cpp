// The count of background workers, which the program's end waits on.
#include "base/workers.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<int> g_release{0};

// Holds until released, as a worker waiting for its elevated copy does.
void *held_worker(void *) {
    while (!g_release)
        sleep_ms(5);
    return nullptr;
}

}  // namespace

TEST(Workers, WaitEndsWithTheLastWorkerOrAtItsBound) {
    ASSERT_EQ(workers_running(), 0);
    g_release = 0;
    ASSERT_EQ(worker_start(held_worker, nullptr), 0);
    ASSERT_EQ(worker_start(held_worker, nullptr), 0);
    EXPECT_EQ(workers_running(), 2);
    EXPECT_EQ(workers_wait(50), 2) << "the bound ends the wait for workers that still run";
    g_release = 1;
    EXPECT_EQ(workers_wait(60000), 0);
    EXPECT_EQ(workers_running(), 0);
}

TEST(Workers, WorkerThatCannotStartIsNotCounted) {
    ASSERT_EQ(workers_running(), 0);
    thread_inject_start_failures(1);
    EXPECT_EQ(worker_start(held_worker, nullptr), -1);
    thread_inject_start_failures(0);
    EXPECT_EQ(workers_running(), 0);
    EXPECT_EQ(workers_wait(0), 0);
}
