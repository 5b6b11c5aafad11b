// Helpers shared by the simulator's own tests: a fresh bus per test and the libusb steps a
// host program takes to reach a device.
#pragma once

#include "usbsim.h"

#include <gtest/gtest.h>

struct SimTest : ::testing::Test {
    libusb_context *ctx = nullptr;
    std::size_t expected_misuse = 0;  // a test that misuses libusb on purpose says how often
    void SetUp() override {
        usbsim::reset();
        ASSERT_EQ(libusb_init(&ctx), 0);
    }
    void TearDown() override {
        libusb_exit(ctx);
        std::vector<std::string> m = usbsim::misuse();
        EXPECT_EQ(m.size(), expected_misuse) << (m.empty() ? "" : m.front());
        usbsim::reset();
    }

    // The device at the given bus position, referenced once; null when it is not listed.
    libusb_device *find(int id) {
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device *found = nullptr;
        for (ssize_t i = 0; i < n; i++)
            if (libusb_get_device_address(list[i]) == usbsim::address(id))
                found = libusb_ref_device(list[i]);
        libusb_free_device_list(list, 1);
        return found;
    }

    // Opens the device and releases the reference find() took; null on failure.
    libusb_device_handle *open(int id) {
        libusb_device *d = find(id);
        if (!d) return nullptr;
        libusb_device_handle *h = nullptr;
        int r = libusb_open(d, &h);
        libusb_unref_device(d);
        return r == 0 ? h : nullptr;
    }
};
