// Shared by the platform-specific file tests: a fresh scratch directory per test.
#pragma once

#include <string>

#include "platform/platform.h"

#include <gtest/gtest.h>

// A fresh empty directory under the temporary directory; its entries are removed afterwards
// by the test that made them, and the directory itself by the fixture.
struct ScratchDir : ::testing::Test {
    void SetUp() override {
        char tmp[PATH_BUF];
        ASSERT_EQ(temp_dir(tmp, sizeof tmp), 0);
        static unsigned serial = 0;
        dir = std::string(tmp) + "varcelle-files-" + std::to_string(tick_ms()) + "-" +
              std::to_string(serial++);
        ASSERT_EQ(make_dir(dir.c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(remove_dir(dir.c_str()), 0) << "left entries in " << dir; }
    std::string path(const char *name) const { return dir + path_sep + name; }
    std::string dir;
};
