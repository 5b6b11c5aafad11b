#include "base/elevation.h"

#include "bridge/globals.h"
#include "elevation_test_support.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// ---- the child modes ----------------------------------------------------------------------------

int child_hold(const char *dir) {
    std::string release = join_path(dir, "release");
    // Ends by itself in any case, so that a failed test leaves no process behind for long.
    wait_until([&] { return file_exists(release.c_str()) == 1; }, 120000);
    return touch(join_path(dir, "done")) == 0 ? 0 : 1;
}

// Captures the log lines written while it lives.
struct CapturedLog {
    CapturedLog() { testing::internal::CaptureStdout(); }
    std::string take() { return testing::internal::GetCapturedStdout(); }
};

struct Elevated : ::testing::Test {
    void SetUp() override { use_unattended_elevation(); }
    void TearDown() override {
        restore_elevation();
        g_elevatedWaitMs = ELEVATED_WAIT_MS;
    }
};

std::string expected_line(const char *format, unsigned long value) {
    char line[128];
    snprintf(line, sizeof line, format, value);
    return std::string("[E] ") + line + "\n";
}

}  // namespace

// ---- run_elevated
// --------------------------------------------------------------------------------

TEST_F(Elevated, ChildExitCodeDecidesTheResult) {
    struct Case {
        int code;
        int result;
        bool logged;
    } cases[] = {{0, 0, false}, {1, -1, true}, {42, -1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        char params[64];
        snprintf(params, sizeof params, "%s %d", CHILD_EXIT, c.code);
        CapturedLog log;
        int result = run_elevated(params);
        std::string out = log.take();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.logged ? expected_line("elevated operation failed (exit code %lu)",
                                                static_cast<unsigned long>(c.code))
                                : "");
    }
}

TEST_F(Elevated, ChildOutlivingTheWaitIsReportedAndLeftRunning) {
    std::string dir = make_scratch_dir();
    ASSERT_FALSE(dir.empty());
    const char *files[] = {"release", "done", nullptr};
    g_elevatedWaitMs = 300;  // the child holds until released, so it cannot end in time
    std::string params = std::string(CHILD_HOLD) + " " + dir;

    CapturedLog log;
    int result = run_elevated(params.c_str());
    std::string out = log.take();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(
        out, expected_line("elevated process did not finish in time (%lu)", elevated_wait_timeout));

    // Released only now: a child that was killed at the time-out never writes "done".
    ASSERT_EQ(touch(join_path(dir, "release")), 0);
    std::string done = join_path(dir, "done");
    EXPECT_TRUE(wait_until([&] { return file_exists(done.c_str()) == 1; }, 60000))
        << "the child did not go on after the wait ran out";
    EXPECT_TRUE(wait_until([] { return elevated_reap_leftovers() == 0; }, 60000))
        << "the ended child was not reaped";
    remove_scratch_dir(dir, files);
}

// One elevated copy at a time: a copy that outlived its wait is still at work, so the next
// elevation starts its child only once that copy has ended.
TEST_F(Elevated, NextElevationWaitsForTheCopyThatOutlivedItsWait) {
    std::string first = make_scratch_dir(), second = make_scratch_dir();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const char *files[] = {"release", "done", nullptr};
    ASSERT_EQ(touch(join_path(second, "release")), 0);  // the second child ends at once

    g_elevatedWaitMs = 300;
    CapturedLog log;
    EXPECT_EQ(run_elevated((std::string(CHILD_HOLD) + " " + first).c_str()), -1);
    g_elevatedWaitMs = ELEVATED_WAIT_MS;
    std::atomic<int> result{99};
    std::thread next(
        [&] { result = run_elevated((std::string(CHILD_HOLD) + " " + second).c_str()); });

    // Long enough for the second child to have started and ended, had it been started.
    sleep_ms(1500);
    EXPECT_EQ(result, 99) << "the next elevation did not wait";
    EXPECT_FALSE(file_exists(join_path(second, "done").c_str()));

    ASSERT_EQ(touch(join_path(first, "release")), 0);
    next.join();
    std::string out = log.take();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(file_exists(join_path(first, "done").c_str()));
    EXPECT_TRUE(file_exists(join_path(second, "done").c_str()));
    EXPECT_EQ(
        out, expected_line("elevated process did not finish in time (%lu)", elevated_wait_timeout) +
                 "[I] waiting for the earlier elevated process to finish\n");
    remove_scratch_dir(first, files);
    remove_scratch_dir(second, files);
}

TEST_F(Elevated, StopEndsTheWaitForAnEarlierCopyWithoutStartingAnother) {
    std::string first = make_scratch_dir(), second = make_scratch_dir();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const char *files[] = {"release", "done", nullptr};
    ASSERT_EQ(touch(join_path(second, "release")), 0);

    g_elevatedWaitMs = 300;
    CapturedLog log;
    EXPECT_EQ(run_elevated((std::string(CHILD_HOLD) + " " + first).c_str()), -1);
    g_exit = 1;
    EXPECT_EQ(run_elevated((std::string(CHILD_HOLD) + " " + second).c_str()), -1);
    g_exit = 0;
    std::string out = log.take();
    EXPECT_EQ(
        out, expected_line("elevated process did not finish in time (%lu)", elevated_wait_timeout) +
                 "[I] waiting for the earlier elevated process to finish\n" +
                 "[E] earlier elevated process still running, elevation skipped\n");

    ASSERT_EQ(touch(join_path(first, "release")), 0);
    EXPECT_TRUE(wait_until([] { return elevated_reap_leftovers() == 0; }, 60000));
    EXPECT_FALSE(file_exists(join_path(second, "done").c_str())) << "no second copy was started";
    remove_scratch_dir(first, files);
    remove_scratch_dir(second, files);
}

// ---- g_drvMutex protocol -----------------------------------------------------------------------

namespace {

// A background worker as the elevation workers are written: lock, check for a stop, act.
void protocol_worker(const std::function<void()> &operation) {
    std::lock_guard<std::mutex> lock(g_drvMutex);
    if (g_exit) return;
    operation();
}

}  // namespace

TEST(DrvMutex, WorkersFollowingTheProtocolNeverOverlap) {
    ASSERT_EQ(g_exit, 0);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int done = 0;  // plain on purpose: only the lock keeps the two workers' updates apart
    auto operation = [&] {
        if (inside.fetch_add(1) != 0) overlaps++;
        for (int i = 0; i < 50; ++i)
            std::this_thread::yield();
        ++done;
        inside.fetch_sub(1);
    };
    auto worker = [&] {
        for (int i = 0; i < 200; ++i)
            protocol_worker(operation);
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(done, 400);
}

TEST(DrvMutex, WorkerThatGetsTheLockAfterAStopDoesNothing) {
    ASSERT_EQ(g_exit, 0);
    for (int stop : {0, 1}) {
        SCOPED_TRACE(stop);
        std::atomic<int> started{0};
        std::atomic<int> ran{0};
        std::thread worker;
        {
            std::lock_guard<std::mutex> held(g_drvMutex);  // another worker's operation
            worker = std::thread([&] {
                started = 1;
                protocol_worker([&] { ran = 1; });
            });
            ASSERT_TRUE(wait_until([&] { return started == 1; }, 30000));
            g_exit = stop;  // requested while the worker waits for the lock
        }
        worker.join();
        g_exit = 0;
        EXPECT_EQ(ran, stop ? 0 : 1);
    }
}

// A test program with its own main: started with a child-mode argument it acts as the elevated
// child and never runs the tests.
int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], CHILD_EXIT) == 0) return atoi(argv[2]);
    if (argc == 3 && strcmp(argv[1], CHILD_HOLD) == 0) return child_hold(argv[2]);
    if (argc == 3 && strcmp(argv[1], CHILD_ELEVATE) == 0) return run_elevated(argv[2]) == 0 ? 0 : 1;
    if (argc == 3 && strcmp(argv[1], CHILD_INHERIT) == 0) return child_check_inheritance(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
