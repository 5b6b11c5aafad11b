/*
 * Checks the format of log lines, their time stamp, that lines from several threads stay whole,
 * and how the service log is opened, appended to and replaced by standard output. The tests steer
 * the output through the global g_logFp: while it is null, lines go to standard output without a
 * stamp, and while it holds a file they go there with one. The whole process shares that pointer,
 * so the fixture sets it back to null, which the console test asserts before it logs.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// Routes the log into a temporary file for one test and restores console logging after it.
class FileLog : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = tmpfile();
        ASSERT_NE(file_, nullptr);
        g_logFp = file_;
    }
    void TearDown() override {
        // Cleared before the file is closed, so that no later log call writes to a closed stream.
        g_logFp = nullptr;
        fclose(file_);
    }
    std::string contents() {
        // The log writes through this same stream, and C requires a flush or a reposition between
        // writing and reading.
        fflush(file_);
        rewind(file_);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            s.append(buf, n);
        return s;
    }
    FILE *file_ = nullptr;
};

// Returns the lines without their newlines. For "a\nb\n" start ends at 4, the size; for "a\nb" it
// ends at 2 of 3, so the unfinished "b" fails the check instead of being dropped silently.
std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> lines;
    size_t start = 0, nl;
    while ((nl = s.find('\n', start)) != std::string::npos) {
        lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, s.size()) << "text after the last newline";
    return lines;
}

std::string log_path_beside_exe() {
    char path[PATH_BUF];
    EXPECT_EQ(exe_path(path, sizeof path), 0);
    std::string p(path);
    // The + 1 keeps the separator. Without one, npos + 1 wraps to 0 and the bare file name is
    // left.
    return p.substr(0, p.rfind(path_sep) + 1) + LOG_FILE_NAME;
}

}  // namespace

TEST(Log, ConsoleLineIsLevelLetterThenMessage) {
    ASSERT_EQ(g_logFp, nullptr);
    testing::internal::CaptureStdout();
    logI("bye");
    logE("bulk OUT failed: %d (sent %d/%d)", -7, 0, 11);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[I] bye\n[E] bulk OUT failed: -7 (sent 0/11)\n");
}

TEST_F(FileLog, FileLineCarriesTheLocalTimeStamp) {
    local_time before, after;
    local_time_now(&before);
    logI("conn %u: opened", 2u);
    local_time_now(&after);

    std::smatch m;
    std::string text = contents();
    std::regex line(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) \[I\] conn 2: opened\n$)");
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    // The stamp is the time of the call: between the readings taken around it.
    auto stamp = [](unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
        // Orders times without counting real seconds: 13 and 32 exceed the highest month and day,
        // so a later time gives a larger number. 31 January gives 63 for month and day, 1 February
        // 65. The ull is needed because the result for a present-day year is beyond 32 bits.
        return ((((y * 13ull + mo) * 32 + d) * 24 + h) * 60 + mi) * 60 + s;
    };
    unsigned long long got = stamp(std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]),
                                   std::stoul(m[4]), std::stoul(m[5]), std::stoul(m[6]));
    // Both bounds are inclusive, since all three readings usually fall within the same second.
    EXPECT_GE(got, stamp(before.year, before.month, before.day, before.hour, before.minute,
                         before.second));
    EXPECT_LE(got,
              stamp(after.year, after.month, after.day, after.hour, after.minute, after.second));
}

TEST_F(FileLog, LinesFromManyThreadsNeverMix) {
    constexpr int kThreads = 6, kLines = 400;
    struct Arg {
        int id;
    };
    std::vector<thread_t> threads(kThreads);
    // Sized before the first thread starts, so the addresses handed to the threads stay valid.
    std::vector<Arg> args(kThreads);
    for (int i = 0; i < kThreads; i++) {
        args[i].id = i;
        ASSERT_EQ(thread_start(
                      &threads[i],
                      [](void *p) -> void * {
                          int id = static_cast<Arg *>(p)->id;
                          // Each thread pads with its own letter, so a piece of another thread's
                          // line shows up as a wrong letter.
                          std::string pad(200, static_cast<char>('a' + id));
                          for (int n = 0; n < kLines; n++)
                              logE("t%d n%d %s", id, n, pad.c_str());
                          return nullptr;
                      },
                      &args[i]),
                  0);
    }
    // All writers must have ended before contents() moves the position of the shared stream.
    for (auto &t : threads)
        ASSERT_EQ(thread_join(t), 0);

    std::vector<std::string> lines = split_lines(contents());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    // One digit is enough for the id while kThreads is at most 10.
    std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[E\] t(\d) n(\d+) ([a-z]+)$)");
    for (const std::string &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        int id = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[id]++) << "lines of one thread keep their order";
        EXPECT_EQ(m[3].str(), std::string(200, static_cast<char>('a' + id)));
    }
}

// One test, because both halves use the one file name beside the executable.
TEST(Log, ServiceLogIsAppendedBesideTheExecutableOrFallsBackToStandardOutput) {
    std::string path = log_path_beside_exe();
    remove(path.c_str());
    remove_dir(path.c_str());  // left by an interrupted earlier run

    ASSERT_NE(open_service_log(), nullptr);
    ASSERT_NE(g_logFp, nullptr);
    logI("first run");
    close_service_log();

    // A second service start appends; the earlier lines stay.
    ASSERT_NE(open_service_log(), nullptr);
    logI("second run");
    close_service_log();

    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    // Removed before the match is checked, because make_dir below needs the same name.
    remove(path.c_str());
    std::regex two(R"(^[0-9: -]{19} \[I\] first run\r?\n[0-9: -]{19} \[I\] second run\r?\n$)");
    EXPECT_TRUE(std::regex_match(std::string(buf, n), two)) << buf;

    // A directory where the file should be makes the open fail on every platform.
    ASSERT_EQ(make_dir(path.c_str()), 0);
    EXPECT_EQ(open_service_log(), nullptr);
    EXPECT_EQ(g_logFp, nullptr);
    testing::internal::CaptureStdout();
    logI("still running");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[I] still running\n");
    remove_dir(path.c_str());
}
