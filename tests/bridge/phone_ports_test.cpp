// Which port a phone gets, and the name it is known by.
#include "bridge/phone_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/port_pins.h"
#include "base/run_state.h"
#include "usbsim/usbsim.h"

namespace {

struct PhonePorts : ::testing::Test {
    void TearDown() override {
        port_pins_clear();
        g_listenPort = DEFAULT_LISTEN_PORT;
    }
};

}  // namespace

// Phones come in the order of the keys; each gets the port of the first time it came.
TEST_F(PhonePorts, FirstPhoneTakesTheListenPortPinsTheirsAndOthersTheNextFreeOnes) {
    struct Case {
        const char *name;
        int listen;
        std::vector<std::pair<std::string, int>> pins;
        std::vector<std::pair<std::string, int>> phones;  // key, the port it is given
    } cases[] = {
        {"in order, and again", 9000, {}, {{"A", 9000}, {"B", 9001}, {"A", 9000}, {"C", 9002}}},
        {"a pin is skipped by the others",
         9000,
         {{"P", 9001}},
         {{"A", 9000}, {"B", 9002}, {"P", 9001}}},
        {"a pin on the listen port", 9000, {{"P", 9000}}, {{"A", 9001}, {"P", 9000}}},
        {"a pin below the listen port", 9000, {{"P", 80}}, {{"P", 80}, {"A", 9000}}},
        {"none left at the top", 65534, {}, {{"A", 65534}, {"B", 65535}, {"C", -1}, {"A", 65534}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        port_pins_clear();
        g_listenPort = c.listen;
        for (const auto &pin : c.pins)
            ASSERT_EQ(port_pin_add(pin.first.c_str(), pin.second), 0);
        phone_ports book;
        for (const auto &phone : c.phones)
            EXPECT_EQ(phone_port_for(&book, phone.first.c_str()), phone.second) << phone.first;
    }
}

// The serial number read from the device, made printable; without one, the bus and the ports
// from the root hub down.
TEST_F(PhonePorts, PhoneIsKnownByItsSerialElseByWhereItIsPlugged) {
    struct Case {
        std::string serial;
        std::uint8_t bus;
        std::vector<std::uint8_t> ports;
        const char *key;
        int is_serial;
    } cases[] = {
        {"R58M40ABCDE", 1, {2}, "R58M40ABCDE", 1},
        {std::string("AB C\x01\xC3\xA9"), 1, {}, "AB?C???", 1},
        {"", 3, {2, 4, 1}, "3-2.4.1", 0},
        {"", 2, {}, "2", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        usbsim::reset();
        usbsim::DeviceSpec d;
        d.vid = 0x18D1;
        d.pid = 0x2D00;
        d.bus = c.bus;
        d.serial = c.serial;
        d.ports = c.ports;
        usbsim::plug(d);
        libusb_context *ctx = nullptr;
        ASSERT_EQ(libusb_init(&ctx), 0);
        libusb_device **list = nullptr;
        ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
        libusb_device_descriptor desc;
        ASSERT_EQ(libusb_get_device_descriptor(list[0], &desc), 0);
        libusb_device_handle *h = nullptr;
        ASSERT_EQ(libusb_open(list[0], &h), 0);
        char key[PHONE_KEY_MAX];
        EXPECT_EQ(phone_key(list[0], h, &desc, key, sizeof key), c.is_serial);
        EXPECT_STREQ(key, c.key);
        libusb_close(h);
        libusb_free_device_list(list, 1);
        libusb_exit(ctx);
        EXPECT_TRUE(usbsim::misuse().empty());
    }
    usbsim::reset();
}
