/*
 * Checks which USB devices is_phone_candidate takes for a phone, with libusb answered by a
 * simulated bus. Small builders assemble a device description, judge() plugs it in alone, asks the
 * predicate and gathers the result with counts of configuration reads, and check() compares these
 * with one table row. The tests follow the order of the decision: identity first, then the
 * interfaces of the active configuration, then configuration 0 as the fallback. Simulator and
 * handled-device list are global, so judge() resets both before and after each device.
 */
#include "driver/android_ids.h"
#include "driver/handled_devices.h"
#include "usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using usbsim::AltSetting;
using usbsim::Call;
using usbsim::DeviceSpec;
using usbsim::Endpoint;
using usbsim::Interface;

constexpr std::uint16_t UNLISTED_VID = 0x1234;  // in no maker table
constexpr std::uint16_t LISTED_VID = 0x04E8;    // Samsung

AltSetting alt(std::uint8_t cls, std::uint8_t subcls, std::uint8_t proto,
               std::vector<Endpoint> eps = {}) {
    AltSetting a;
    a.cls = cls;
    a.subcls = subcls;
    a.proto = proto;
    a.endpoints = std::move(eps);
    return a;
}

Interface iface(std::vector<AltSetting> alts) {
    Interface i;
    i.alts = std::move(alts);
    return i;
}

// Takes the raw attribute byte, for transfer types the simulator's helpers are not used for here.
// The low two bits hold the type: 0x0D & 3 is 1, isochronous, whereas bulk would be 2 and
// interrupt 3.
Endpoint endpoint(std::uint8_t address, std::uint8_t attributes) {
    Endpoint e;
    e.address = address;
    e.attributes = attributes;
    return e;
}

// Has bulk endpoints, which must not count as a phone's when the interface class is not the
// vendor-specific one.
Interface mass_storage() {
    return iface({alt(0x08, 0x06, 0x50, {usbsim::bulk_in(0x81), usbsim::bulk_out(0x02)})});
}
Interface audio() { return iface({alt(0x01, 0x01, 0x00)}); }
Interface hid() { return iface({alt(0x03, 0x01, 0x01, {usbsim::interrupt_in(0x83)})}); }
// An interface with no alternate settings at all; the predicate must check their number before it
// looks at the first one.
Interface no_alts() { return iface({}); }

DeviceSpec device(std::uint16_t vid, std::uint16_t pid, std::vector<Interface> interfaces) {
    DeviceSpec d;
    d.vid = vid;
    d.pid = pid;
    d.interfaces = std::move(interfaces);
    return d;
}

DeviceSpec hub(std::uint16_t vid, std::vector<Interface> interfaces) {
    DeviceSpec d = device(vid, 0x0001, std::move(interfaces));
    // The hub class sits in the device descriptor, so the predicate can refuse a hub without
    // reading a configuration.
    d.device_class = LIBUSB_CLASS_HUB;
    return d;
}

DeviceSpec unreadable(DeviceSpec d, bool active_fails, bool config0_fails) {
    // A nonzero libusb error makes the read fail; 0 lets it succeed.
    d.active_config_fails = active_fails ? LIBUSB_ERROR_NOT_FOUND : 0;
    d.config0_fails = config0_fails ? LIBUSB_ERROR_IO : 0;
    return d;
}

struct Verdict {
    // Neither verdict, so a device that was not found on the bus fails the comparison.
    int result = -1;
    int active_reads = 0;
    int index_reads = 0;          // by index, the fallback
    int outstanding_configs = 0;  // descriptors not freed after the call
    std::vector<std::string> misuse;
};

// Puts the device alone on a fresh bus, finds it through libusb as the poll loop does, and
// asks the predicate about it.
Verdict judge(const DeviceSpec &spec, bool marked) {
    usbsim::reset();
    driver_devices_reset();
    // Marked after the reset, which would empty the list again, and before the predicate runs.
    if (marked) driver_pid_mark(spec.vid, spec.pid);

    Verdict v;
    libusb_context *ctx = nullptr;
    EXPECT_EQ(libusb_init(&ctx), 0);
    const int id = usbsim::plug(spec);

    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    EXPECT_EQ(n, 1);
    for (ssize_t i = 0; i < n; i++) {
        if (libusb_get_device_address(list[i]) != usbsim::address(id)) continue;
        libusb_device_descriptor dd{};
        EXPECT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
        v.result = is_phone_candidate(list[i], &dd);
    }
    // The 1 also drops the list's device references, so its devices must not be used past this
    // point.
    libusb_free_device_list(list, 1);

    // The counters are copied after the predicate has returned and before the simulator is reset,
    // so a descriptor it failed to free shows up as outstanding.
    v.active_reads = usbsim::calls(Call::GetActiveConfigDescriptor);
    v.index_reads = usbsim::calls(Call::GetConfigDescriptor);
    v.outstanding_configs = usbsim::config_descriptors();
    v.misuse = usbsim::misuse();
    libusb_exit(ctx);
    usbsim::reset();
    driver_devices_reset();
    return v;
}

struct CandidateCase {
    const char *why;
    DeviceSpec spec;
    bool marked;
    int expected;
    bool reads_config;  // identity alone decides when false
};

void check(const CandidateCase &c) {
    const Verdict v = judge(c.spec, c.marked);
    EXPECT_EQ(v.result, c.expected) << c.why;
    // A failed read of the active configuration counts as one too, so the unreadable cases also
    // expect 1. Reads by index are left to the fallback test.
    if (c.reads_config) {
        EXPECT_EQ(v.active_reads, 1) << c.why;
    } else {
        EXPECT_EQ(v.active_reads + v.index_reads, 0) << c.why << ": interfaces were looked at";
    }
    EXPECT_EQ(v.outstanding_configs, 0) << c.why << ": configuration descriptor not released";
    EXPECT_TRUE(v.misuse.empty()) << c.why << ": " << (v.misuse.empty() ? "" : v.misuse[0]);
}

// A hub is refused even when it is Google's or marked. After that a Google vendor, the fixed
// charge-only pair or a mark is enough, whatever the interfaces are. Some rows contrast: 2717:FF48
// with only audio gives 1 when marked and 0 when not, and the PID next to the fixed one has its
// interfaces read and gives 0.
TEST(PhoneCandidate, IdentityDecidesBeforeInterfaces) {
    const CandidateCase cases[] = {
        {"google hub", hub(VID_GOOGLE, {usbsim::adb_interface()}), false, 0, false},
        {"hub with a vendor bulk interface",
         hub(UNLISTED_VID, {usbsim::vendor_interface(0, 0, {usbsim::bulk_in(0x81)})}), false, 0,
         false},
        {"marked hub", hub(0x2717, {usbsim::adb_interface()}), true, 0, false},
        {"google with only HID", device(VID_GOOGLE, 0x4EE7, {hid()}), false, 1, false},
        {"google with no readable configuration",
         unreadable(device(VID_GOOGLE, 0x4EE7, {hid()}), true, true), false, 1, false},
        {"fixed charge-only pair with only storage",
         device(VID_HUAWEI, PID_HUAWEI_CHARGE_ONLY, {mass_storage()}), false, 1, false},
        {"neighbour of the fixed pair with only storage",
         device(VID_HUAWEI, PID_HUAWEI_CHARGE_ONLY + 1, {mass_storage()}), false, 0, true},
        {"marked pair with only audio", device(0x2717, 0xFF48, {audio()}), true, 1, false},
        {"the same pair unmarked", device(0x2717, 0xFF48, {audio()}), false, 0, true},
        {"marked pair of a vendor outside the table", device(UNLISTED_VID, 0x0001, {hid()}), true,
         1, false},
    };
    for (const CandidateCase &c : cases)
        check(c);
}

// An ADB (FF/42/01) or MTP (06/01/01) triple matches even for an unlisted vendor and needs no
// endpoints. Other vendor-class interfaces need a bulk endpoint in either direction, unless the
// vendor is listed, when the class alone is enough. Being listed does not help the other classes
// tried here: 06/01/00 with bulk endpoints stays 0 for 04E8. A match may sit in a later alternate
// setting or a later interface.
TEST(PhoneCandidate, InterfaceSignatures) {
    const CandidateCase cases[] = {
        {"debug bridge, no endpoints, unlisted vendor",
         device(UNLISTED_VID, 1, {iface({alt(0xFF, 0x42, 0x01)})}), false, 1, true},
        {"still image / MTP, no endpoints, unlisted vendor",
         device(UNLISTED_VID, 1, {iface({alt(0x06, 0x01, 0x01)})}), false, 1, true},
        {"ready-made ADB interface", device(UNLISTED_VID, 1, {usbsim::adb_interface()}), false, 1,
         true},
        {"ready-made MTP interface", device(UNLISTED_VID, 1, {usbsim::mtp_interface()}), false, 1,
         true},
        {"image class, other protocol, bulk, listed vendor",
         device(LISTED_VID, 1,
                {iface({alt(0x06, 0x01, 0x00, {usbsim::bulk_in(0x81), usbsim::bulk_out(0x01)})})}),
         false, 0, true},
        {"image class, other subclass, listed vendor",
         device(LISTED_VID, 1, {iface({alt(0x06, 0x02, 0x01, {usbsim::bulk_in(0x81)})})}), false, 0,
         true},
        {"vendor class, bulk IN only, unlisted vendor",
         device(UNLISTED_VID, 1, {usbsim::vendor_interface(0, 0, {usbsim::bulk_in(0x81)})}), false,
         1, true},
        {"vendor class, bulk OUT only, unlisted vendor",
         device(UNLISTED_VID, 1, {usbsim::vendor_interface(0, 0, {usbsim::bulk_out(0x01)})}), false,
         1, true},
        {"vendor class, bulk after an interrupt endpoint, unlisted vendor",
         device(
             UNLISTED_VID, 1,
             {usbsim::vendor_interface(0, 0, {usbsim::interrupt_in(0x83), usbsim::bulk_in(0x81)})}),
         false, 1, true},
        {"vendor class, interrupt only, unlisted vendor",
         device(UNLISTED_VID, 1, {usbsim::vendor_interface(0, 0, {usbsim::interrupt_in(0x83)})}),
         false, 0, true},
        {"vendor class, isochronous only, unlisted vendor",
         device(UNLISTED_VID, 1, {usbsim::vendor_interface(0, 0, {endpoint(0x81, 0x0D)})}), false,
         0, true},
        {"vendor class, interrupt only, listed vendor",
         device(LISTED_VID, 1, {usbsim::vendor_interface(0, 0, {usbsim::interrupt_in(0x83)})}),
         false, 1, true},
        {"vendor class, no endpoints, listed vendor",
         device(LISTED_VID, 1, {usbsim::vendor_interface(0, 0, {})}), false, 1, true},
        {"storage, audio and HID of a listed vendor",
         device(LISTED_VID, 1, {mass_storage(), audio(), hid()}), false, 0, true},
        {"CDC data class with bulk endpoints, listed vendor",
         device(LISTED_VID, 1,
                {iface({alt(0x0A, 0x00, 0x00, {usbsim::bulk_in(0x81), usbsim::bulk_out(0x01)})})}),
         false, 0, true},
        {"match in the second alternate setting",
         device(UNLISTED_VID, 1,
                {iface({alt(0x08, 0x06, 0x50), alt(0xFF, 0x00, 0x00, {usbsim::bulk_in(0x81)})})}),
         false, 1, true},
        {"match in a later interface",
         device(UNLISTED_VID, 1, {mass_storage(), hid(), usbsim::adb_interface()}), false, 1, true},
        {"zero interfaces, listed vendor", device(LISTED_VID, 1, {}), false, 0, true},
        {"interface without alternate settings alone, listed vendor",
         device(LISTED_VID, 1, {no_alts()}), false, 0, true},
        {"interface without alternate settings is passed over",
         device(UNLISTED_VID, 1, {no_alts(), usbsim::adb_interface()}), false, 1, true},
    };
    for (const CandidateCase &c : cases)
        check(c);
}

// With neither configuration readable there is no interface to match, so the answer is 0, and a
// listed vendor does not change that.
TEST(PhoneCandidate, FallsBackToConfigurationZero) {
    const DeviceSpec adb = device(UNLISTED_VID, 1, {usbsim::adb_interface()});
    const DeviceSpec storage = device(LISTED_VID, 1, {mass_storage()});
    const CandidateCase cases[] = {
        {"active unreadable, configuration 0 a phone's", unreadable(adb, true, false), false, 1,
         true},
        {"active unreadable, configuration 0 not a phone's", unreadable(storage, true, false),
         false, 0, true},
        {"neither readable", unreadable(adb, true, true), false, 0, true},
        {"neither readable, listed vendor", unreadable(storage, true, true), false, 0, true},
    };
    for (const CandidateCase &c : cases)
        check(c);

    // Configuration 0 is read only when the active one cannot be.
    const Verdict direct = judge(adb, false);
    EXPECT_EQ(direct.result, 1);
    EXPECT_EQ(direct.index_reads, 0);
    const Verdict fallback = judge(unreadable(adb, true, false), false);
    EXPECT_EQ(fallback.index_reads, 1);
}

}  // namespace
