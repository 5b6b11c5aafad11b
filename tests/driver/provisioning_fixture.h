// The fixture of the provisioning and scan tests: a fresh scripted driver database, an empty
// handled-device list, administrator rights, a temporary directory of the test's own (the driver
// directory is made under it) and a tap on the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "bridge/log_tap.h"
#include "platform/platform.h"
#include "wdi_scripted.h"

wdi_scripted::Record rec(std::uint16_t vid, std::uint16_t pid, int composite, const char *desc,
                         const char *driver, const char *hwid, const char *compat = nullptr);

struct ProvisioningFixture : ::testing::Test {
    void SetUp() override;
    // Waits for the install workers, checks that every list was destroyed, and removes what
    // the packages left in the driver directory.
    void TearDown() override;

    // Waits until every queued worker has ended.
    static bool workers_done();

    std::string scratch_;     // the test's temporary directory
    std::string driver_dir_;  // the driver directory inside it
    std::string saved_temp_;
    LogTap log_;
};
