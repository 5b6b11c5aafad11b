// Which interface and endpoints of an accessory-mode phone the bridge takes: the first setting
// of class and subclass 0xFF with a bulk pair, and in it the first bulk IN and the first bulk OUT.
#include "bridge/accessory_open.h"

#include "base/run_state.h"
#include "bridge/log_tap.h"
#include "bridge/usb_link.h"
#include "usbsim/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace usbsim;

namespace {

// Builds an interface with one alternate setting, numbered 0. The interface's own number is not
// set here; the cases below expect it to equal the position in the device's list, so the second
// entry is interface 1.
Interface setting(std::uint8_t cls, std::uint8_t subcls, std::vector<Endpoint> eps) {
    AltSetting a;
    a.number = 0;
    a.cls = cls;
    a.subcls = subcls;
    a.endpoints = std::move(eps);
    Interface i;
    i.alts = {a};
    return i;
}

// Class and subclass both 0xFF, the only pair the bridge may take; the cases vary the endpoints
// and what stands before it.
Interface accessory(std::vector<Endpoint> eps) { return setting(0xFF, 0xFF, std::move(eps)); }

using AccessoryOpen = SimTest;

}  // namespace

// Each case plugs a device of its own, lets accessory_open choose from its descriptors, and
// compares the interface number and both endpoint addresses. The endpoint numbers differ within a
// case, so that taking the wrong interface or a later endpoint shows up as a wrong address.
TEST_F(AccessoryOpen, FirstQualifyingInterfaceAndItsFirstBulkEndpointsAreTaken) {
    struct Case {
        const char *why;
        std::vector<Interface> interfaces;
        int iface;  // -1: none qualifies
        std::uint8_t ep_in, ep_out;
    } cases[] = {
        {"two bulk IN endpoints: the first in descriptor order",
         {accessory({bulk_in(0x83), bulk_in(0x81), bulk_out(0x02)})},
         0,
         0x83,
         0x02},
        {"two bulk OUT endpoints: the first in descriptor order",
         {accessory({bulk_out(0x04), bulk_in(0x81), bulk_out(0x01)})},
         0,
         0x81,
         0x04},
        {"an interrupt IN endpoint before the bulk one is passed over",
         {accessory({interrupt_in(0x84), bulk_in(0x81), bulk_out(0x01)})},
         0,
         0x81,
         0x01},
        {"an interface of another class first, with a bulk pair and subclass 0xFF",
         {setting(0x08, 0xFF, {bulk_in(0x85), bulk_out(0x05)}),
          accessory({bulk_in(0x81), bulk_out(0x01)})},
         1,
         0x81,
         0x01},
        {"a vendor interface of another subclass first (ADB)",
         {adb_interface(0x83, 0x03), accessory({bulk_in(0x81), bulk_out(0x01)})},
         1,
         0x81,
         0x01},
        {"MTP first, then the accessory",
         {mtp_interface(0x82, 0x02), accessory({bulk_in(0x81), bulk_out(0x01)})},
         1,
         0x81,
         0x01},
        {"bulk IN endpoints only", {accessory({bulk_in(0x81), bulk_in(0x82)})}, -1, 0, 0},
        {"no interface of class and subclass 0xFF",
         {setting(0x08, 0xFF, {bulk_in(0x81), bulk_out(0x01)}), adb_interface(0x83, 0x03)},
         -1,
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        DeviceSpec spec;
        spec.vid = 0x18D1;
        spec.pid = 0x2D00;
        spec.interfaces = c.interfaces;
        int id = plug(spec);
        // find hands out a reference, which is given back right after accessory_open; an open
        // libusb handle keeps its own reference to the device.
        libusb_device *d = find(id);
        ASSERT_NE(d, nullptr);
        libusb_device_descriptor desc;
        ASSERT_EQ(libusb_get_device_descriptor(d, &desc), 0);

        LogTap log;
        // Starts at -1, which no case expects from a successful open, so a number that was not
        // filled in fails the comparison.
        accessory_iface iface{-1, 0, 0, 0};
        libusb_device_handle *h = accessory_open(d, &desc, &iface);
        libusb_unref_device(d);
        // With nothing to take, the device must not even be opened: the choice is made from the
        // descriptors alone, hence no Open call and no log line. There is no handle to close, so
        // the case ends here.
        if (c.iface < 0) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(log.lines(), std::vector<std::string>()) << "given up on in silence";
            EXPECT_EQ(calls(id, Call::Open), 0);
            unplug(id);
            continue;
        }
        ASSERT_NE(h, nullptr) << log.dump();
        EXPECT_EQ(iface.number, c.iface);
        EXPECT_EQ(iface.ep_in, c.ep_in);
        EXPECT_EQ(iface.ep_out, c.ep_out);
        char line[80];
        // For the first case this gives "EP IN 0x83, EP OUT 0x02". The log must hold exactly this
        // one line.
        snprintf(line, sizeof line, "[I] accessory device open: EP IN 0x%02X, EP OUT 0x%02X",
                 c.ep_in, c.ep_out);
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});
        // The interface taken is the one claimed: only a claimed interface can be released.
        EXPECT_EQ(libusb_release_interface(h, c.iface), 0);
        // The handle is closed before the device is unplugged, so that each case leaves an empty
        // bus to the next.
        libusb_close(h);
        unplug(id);
    }
}
