// The service's log file is rotated when it passes its limit. The program lives in a directory
// of its own, because the file is always the one beside the executable.
#include "base/log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string beside_exe(const char *name) {
    char dir[PATH_BUF];
    EXPECT_EQ(exe_dir(dir, sizeof dir), 0);
    return std::string(dir) + path_sep + name;
}

void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The numbers of the "line %d" messages in a log file, in file order.
std::vector<int> line_numbers(const std::string &text) {
    std::vector<int> numbers;
    std::regex line(R"(\[I\] line (\d+)\r?\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stoi((*it)[1]));
    return numbers;
}

struct Rotation : ::testing::Test {
    std::string log = beside_exe(LOG_FILE_NAME);
    std::string old = log + ".1";
    void SetUp() override { clean(); }
    void TearDown() override {
        close_service_log();
        g_logRotateBytes = LOG_ROTATE_BYTES;
        clean();
    }
    void clean() {
        remove((old + path_sep + "keep").c_str());
        remove_dir(old.c_str());
        remove(old.c_str());
        remove(log.c_str());
    }
};

}  // namespace

// One test: every case uses the one file name beside the executable.
TEST_F(Rotation, FileIsRenamedWhenItPassesItsLimitAtStartAndWhileRunning) {
    g_logRotateBytes = 2000;

    {
        SCOPED_TRACE("while running: the older lines move to .1, none is lost or split");
        ASSERT_NE(open_service_log(), nullptr);
        write_file(old, "stale\n");  // replaced by the first rotation
        for (int i = 0; i < 100; ++i)
            logI("line %d", i);
        close_service_log();

        std::string older = read_file(old), current = read_file(log);
        EXPECT_EQ(older.find("stale"), std::string::npos);
        EXPECT_LE(current.size(), 2000u + 64u) << "one line past the limit at most";
        EXPECT_GT(older.size(), 2000u);
        std::vector<int> a = line_numbers(older), b = line_numbers(current);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b.back(), 99);
        // .1 holds the run just before the current file, without a gap between them.
        EXPECT_EQ(a.back() + 1, b.front());
        for (size_t i = 1; i < a.size(); ++i)
            EXPECT_EQ(a[i], a[i - 1] + 1);
        for (size_t i = 1; i < b.size(); ++i)
            EXPECT_EQ(b[i], b[i - 1] + 1);
        EXPECT_EQ(std::count(older.begin(), older.end(), '\n'), static_cast<long>(a.size()));
        EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), static_cast<long>(b.size()));
    }
    clean();
    {
        SCOPED_TRACE(
            "at the start: a file already past the limit is rotated before the first line");
        std::string big(2500, 'x');
        write_file(log, big + "\n");
        write_file(old, "stale\n");
        ASSERT_NE(open_service_log(), nullptr);
        logI("line 1");
        close_service_log();
        EXPECT_EQ(read_file(old), big + "\n");
        EXPECT_EQ(line_numbers(read_file(log)), std::vector<int>{1});
    }
    clean();
    {
        SCOPED_TRACE("under the limit nothing moves");
        write_file(log, "earlier run\n");
        ASSERT_NE(open_service_log(), nullptr);
        logI("line 1");
        close_service_log();
        EXPECT_FALSE(file_exists(old.c_str()));
        std::string text = read_file(log);
        EXPECT_EQ(text.find("earlier run"), 0u);
        EXPECT_EQ(line_numbers(text), std::vector<int>{1});
    }
    clean();
    {
        SCOPED_TRACE("a .1 that cannot be replaced: the lines go on in the same file");
        ASSERT_EQ(make_dir(old.c_str()), 0);
        write_file(old + path_sep + "keep", "x");  // neither removed nor renamed over
        ASSERT_NE(open_service_log(), nullptr);
        for (int i = 0; i < 100; ++i)
            logI("line %d", i);
        close_service_log();
        std::vector<int> all(100);
        for (int i = 0; i < 100; ++i)
            all[i] = i;
        EXPECT_EQ(line_numbers(read_file(log)), all);
    }
}
