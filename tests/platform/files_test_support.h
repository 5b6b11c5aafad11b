// Shared by the platform-specific file tests: a fresh scratch directory per test.
#pragma once

#include <string>

#include "base/test_support.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

// A fresh empty directory under the temporary directory; its entries are removed afterwards
// by the test that made them, and the directory itself by the fixture.
struct ScratchDir : ::testing::Test {
    void SetUp() override {
        dir = make_scratch_dir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { EXPECT_EQ(remove_dir(dir.c_str()), 0) << "left entries in " << dir; }
    std::string path(const char *name) const { return dir + path_sep + name; }
    std::string dir;
};
