// `varcelle --devices` over the simulated bus and the scripted driver database: the listing of
// every kind of device the poll loop meets, as a system without a driver layer (Linux) and as
// one with it (Windows) shows it, and the exit codes.
#include "app/devices_command.h"

#include "driver/handled_devices.h"
#include "usbsim.h"
#include "wdi_scripted.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using usbsim::Call;
using usbsim::DeviceSpec;
using usbsim::Interface;

// Compatible ids as Windows forms them from an interface's class, subclass and protocol: ff/42/01
// is ADB, and 06/01/01 is the still image class that MTP uses. They fill the last field of the
// scripted driver records.
constexpr const char *ADB_ID = "USB\\Class_ff&SubClass_42&Prot_01";
constexpr const char *MTP_ID = "USB\\Class_06&SubClass_01&Prot_01";

// Fields it does not take stay at their DeviceSpec defaults, so the hub sets its device class
// afterwards. A device without manufacturer and product text shows "-" in the DEVICE column even
// when it opens.
DeviceSpec device(std::uint16_t vid, std::uint16_t pid, std::uint8_t bus, std::uint8_t address,
                  std::vector<std::uint8_t> ports, std::vector<Interface> interfaces,
                  const char *manufacturer = "", const char *product = "") {
    DeviceSpec d;
    d.vid = vid;
    d.pid = pid;
    d.bus = bus;
    d.address = address;
    d.ports = std::move(ports);
    d.interfaces = std::move(interfaces);
    d.manufacturer = manufacturer;
    d.product = product;
    return d;
}

Interface accessory() {
    return usbsim::vendor_interface(0xFF, 0, {usbsim::bulk_in(0x81), usbsim::bulk_out(0x01)});
}
// Class 08, subclass 06, protocol 50 is SCSI mass storage over bulk-only transport. It has a bulk
// pair as an accessory does, yet the phone that offers nothing else is listed as "charge-only".
Interface storage() {
    Interface i;
    usbsim::AltSetting a;
    a.cls = 0x08;
    a.subcls = 0x06;
    a.proto = 0x50;
    a.endpoints = {usbsim::bulk_in(0x81), usbsim::bulk_out(0x02)};
    i.alts = {a};
    return i;
}
// A HID boot keyboard with just an interrupt endpoint, so the listing finds no phone interface in
// it.
Interface keyboard() {
    Interface i;
    usbsim::AltSetting a;
    a.cls = 0x03;
    a.subcls = 0x01;
    a.proto = 0x01;
    a.endpoints = {usbsim::interrupt_in(0x81)};
    i.alts = {a};
    return i;
}

// The devices both listings share, by kind: a root hub, a phone in normal mode, one in
// accessory mode, the charge-only pair, a keyboard behind a hub, a phone that refuses to open
// (an I/O error), one whose open is refused for access, and an accessory whose interface another
// program holds.
void plug_every_kind() {
    // The empty port path makes the PORTS column "-". There is no interface to judge by, so the
    // verdict "not a phone (hub)" rests on the device class.
    DeviceSpec hub = device(0x1D6B, 0x0002, 1, 1, {}, {}, "Linux Foundation", "2.0 root hub");
    hub.device_class = LIBUSB_CLASS_HUB;
    usbsim::plug(hub);
    // It offers MTP and ADB together, and the verdict names MTP.
    usbsim::plug(device(0x04E8, 0x6860, 1, 4, {1},
                        {usbsim::mtp_interface(), usbsim::adb_interface(0x83, 0x03)}, "SAMSUNG",
                        "Galaxy S10"));
    usbsim::plug(device(0x18D1, 0x2D00, 1, 5, {2}, {accessory()}, "Google", "Pixel 8"));
    usbsim::plug(device(0x12D1, 0x107E, 1, 6, {3}, {storage()}, "HUAWEI", "Mate 20"));
    // The path {4, 1} is printed as "4.1": port 1 of the hub on port 4.
    usbsim::plug(device(0x046D, 0xC52B, 1, 7, {4, 1}, {keyboard()}, "Logitech", "USB Receiver"));
    // plug() returns the number by which inject() picks out this one device. Its name never
    // reaches the listing: string descriptors need an open handle, so after a failed open DEVICE
    // is "-".
    int refuses = usbsim::plug(
        device(0x2717, 0xFF48, 1, 8, {4, 2}, {usbsim::adb_interface()}, "Xiaomi", "Redmi Note"));
    usbsim::inject(refuses, Call::Open, LIBUSB_ERROR_IO);
    int denied = usbsim::plug(device(0x22B8, 0x2E82, 2, 3, {1},
                                     {usbsim::vendor_interface(0, 0, {usbsim::bulk_in(0x81)})},
                                     "motorola", "moto g"));
    // The same error reads "no access" without a driver layer and "busy" with one.
    usbsim::inject(denied, Call::Open, LIBUSB_ERROR_ACCESS);
    int held = usbsim::plug(device(0x18D1, 0x2D01, 2, 9, {2}, {accessory()}, "Google", "Pixel 7"));
    // The open succeeds here and only the claim fails, so the listing still shows "Google Pixel 7"
    // while the OPEN column says "busy".
    usbsim::inject(held, Call::ClaimInterface, LIBUSB_ERROR_BUSY);
}

struct Listing {
    int code;
    std::string out;
};

// The simulators and the driver module keep global state, so SetUp clears it before a test, and
// TearDown checks it before clearing the simulators again; resetting first would wipe the
// evidence. Each test is thereby a leak test too: handles, config descriptors, device references,
// contexts and driver lists must be back at zero whichever path the command took.
struct DevicesCommand : ::testing::Test {
    void SetUp() override {
        usbsim::reset();
        wdi_scripted::reset();
        driver_devices_reset();
    }
    void TearDown() override {
        EXPECT_EQ(usbsim::open_handles(), 0);
        EXPECT_EQ(usbsim::config_descriptors(), 0);
        EXPECT_EQ(usbsim::device_refs(), 0);
        EXPECT_EQ(usbsim::contexts(), 0);
        std::vector<std::string> misuse = usbsim::misuse();
        // front() is evaluated only when the expectation fails, and then the list has at least one
        // entry.
        EXPECT_TRUE(misuse.empty()) << misuse.front();
        EXPECT_EQ(wdi_scripted::lists_alive(), 0);
        EXPECT_EQ(g_driver_device_count, 0) << "listing marks no pair";
        usbsim::reset();
        wdi_scripted::reset();
    }
    // The exit code goes into a local first, so the command has finished before the captured text
    // is taken. Only stdout is captured, and the tests expect the error messages there too.
    Listing run() {
        testing::internal::CaptureStdout();
        int code = devices_command();
        return {code, testing::internal::GetCapturedStdout()};
    }
};

// With their gaps the columns are 9, 9, 11, 11 and 26 wide, and VERDICT runs free. DEVICE holds 24
// characters: "Linux Foundation 2.0 root hub" is cut to "Linux Foundation 2.0 roo".
const char *const HEADER =
    "BUS-ADR  PORTS    VID:PID    OPEN       DEVICE                    VERDICT\n";

// getline drops the newline, so the limit applies to the visible text, counted in bytes.
void expect_fits_100_columns(const std::string &out) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_LE(line.size(), 100u) << line;
}

}  // namespace

TEST_F(DevicesCommand, WithoutDriverLayerEachDeviceIsOneLineAndDeniedPhonesGetTheUdevRule) {
    // With WinUSB support off the command behaves as on a system without a driver layer. The zero
    // CreateList calls checked at the end show that it does not even ask for the driver database.
    wdi_scripted::set_winusb_supported(0);
    plug_every_kind();
    Listing l = run();
    EXPECT_EQ(l.code, 0);
    // The rule line follows only the device refused for access, not the one that failed with an
    // I/O error. Its vendor id is in lower case ("22b8" against "22B8" in the row), since udev
    // compares the text of the sysfs attribute, which is lower-case hex.
    EXPECT_EQ(
        l.out,
        std::string(HEADER) +
            "001-001  -        1D6B:0002  yes        Linux Foundation 2.0 roo  not a phone (hub)\n"
            "001-004  1        04E8:6860  yes        SAMSUNG Galaxy S10        phone (MTP "
            "interface)\n"
            "001-005  2        18D1:2D00  yes        Google Pixel 8            phone in accessory "
            "mode\n"
            "001-006  3        12D1:107E  yes        HUAWEI Mate 20            phone "
            "(charge-only)\n"
            "001-007  4.1      046D:C52B  yes        Logitech USB Receiver     not a phone (no "
            "phone interface)\n"
            "001-008  4.2      2717:FF48  failed     -                         phone (ADB "
            "interface)\n"
            "002-003  1        22B8:2E82  no access  -                         phone (vendor bulk "
            "interface)\n"
            "    udev rule that grants access: SUBSYSTEM==\"usb\", ATTR{idVendor}==\"22b8\", "
            "TAG+=\"uaccess\"\n"
            "002-009  2        18D1:2D01  busy       Google Pixel 7            phone in accessory "
            "mode\n");
    expect_fits_100_columns(l.out);
    EXPECT_EQ(wdi_scripted::calls(wdi_scripted::Call::CreateList), 0);
}

// The rule printed is a line of the rule file shipped for Linux, for a maker it lists.
TEST_F(DevicesCommand, TheUdevRuleLineIsOneOfTheShippedFile) {
    wdi_scripted::set_winusb_supported(0);
    int denied = usbsim::plug(device(0x04E8, 0x6860, 1, 2, {1}, {usbsim::adb_interface()}));
    usbsim::inject(denied, Call::Open, LIBUSB_ERROR_ACCESS);
    Listing l = run();
    const std::string prefix = "    udev rule that grants access: ";
    std::size_t at = l.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << l.out;
    // Keeps what follows the prefix up to the end of that line, without the newline, as getline
    // will return the lines of the file.
    std::string rule = l.out.substr(at + prefix.size());
    rule = rule.substr(0, rule.find('\n'));

    std::ifstream file(VARCELLE_UDEV_RULE);
    ASSERT_TRUE(file.good()) << VARCELLE_UDEV_RULE;
    std::string line;
    bool found = false;
    // The whole line must match, so other spacing, letter case or a trailing comment in the rule
    // file makes the test fail.
    while (std::getline(file, line))
        found = found || line == rule;
    EXPECT_TRUE(found) << rule;
}

// The reset in SetUp leaves WinUSB support on, so the driver layer needs no call here. Driver
// lines appear under phones alone: the receiver 046D:C52B has a record but gets no line, while the
// phone 12D1:107E has no record and gets a line saying so.
TEST_F(DevicesCommand, WithDriverLayerPhonesShowTheDriverOfEachInterface) {
    // The third field is 1 in records of a single interface, which are printed as "MI_nn", and 0
    // in records of a whole device, printed as "device". The interface number stands only in the
    // hardware id. A null driver name is printed as "no driver".
    wdi_scripted::set_records({
        {0x04E8, 0x6860, 0, "SAMSUNG Mobile USB Composite Device", "usbccgp",
         "USB\\VID_04E8&PID_6860&REV_0400", "USB\\DevClass_00"},
        {0x04E8, 0x6860, 1, "Galaxy S10", "WpdMtp", "USB\\VID_04E8&PID_6860&REV_0400&MI_00",
         MTP_ID},
        {0x04E8, 0x6860, 1, "SAMSUNG Android ADB Interface", "WinUSB",
         "USB\\VID_04E8&PID_6860&REV_0400&MI_01", ADB_ID},
        {0x18D1, 0x2D00, 0, "Android Accessory", "libusbK", "USB\\VID_18D1&PID_2D00&REV_0100",
         nullptr},
        {0x046D, 0xC52B, 0, "USB Input Device", "HidUsb", "USB\\VID_046D&PID_C52B", nullptr},
        {0x2717, 0xFF48, 1, "ADB Interface", nullptr, "USB\\VID_2717&PID_FF48&MI_01", ADB_ID},
        {0x22B8, 0x2E82, 0, "moto g", "WinUSB", "USB\\VID_22B8&PID_2E82", nullptr},
        {0x18D1, 0x2D01, 1, "Android Accessory Interface", "WinUSB", "USB\\VID_18D1&PID_2D01&MI_00",
         nullptr},
    });
    plug_every_kind();
    Listing l = run();
    EXPECT_EQ(l.code, 0);
    // Descriptions are cut to 30 characters, so "Composite Device" ends as "Composite D". WinUSB
    // and libusbK count as usable; usbccgp, WpdMtp and a missing driver do not. The verdict of a
    // driver line can differ from that of its row: 04E8:6860 is a phone by its MTP interface in
    // the row, but "charge-only (brand)" in its WinUSB record.
    EXPECT_EQ(
        l.out,
        std::string(HEADER) +
            "001-001  -        1D6B:0002  yes        Linux Foundation 2.0 roo  not a phone (hub)\n"
            "001-004  1        04E8:6860  yes        SAMSUNG Galaxy S10        phone (MTP "
            "interface)\n"
            "    device usbccgp      not usable \"SAMSUNG Mobile USB Composite D\" charge-only "
            "(brand)\n"
            "    MI_00  WpdMtp       not usable \"Galaxy S10\"                     charge-only "
            "(MTP "
            "driver)\n"
            "    MI_01  WinUSB       usable     \"SAMSUNG Android ADB Interface\"  charge-only "
            "(brand)\n"
            "001-005  2        18D1:2D00  yes        Google Pixel 8            phone in accessory "
            "mode\n"
            "    device libusbK      usable     \"Android Accessory\"              Google vendor\n"
            "001-006  3        12D1:107E  yes        HUAWEI Mate 20            phone "
            "(charge-only)\n"
            "    no record of it in the driver database\n"
            "001-007  4.1      046D:C52B  yes        Logitech USB Receiver     not a phone (no "
            "phone interface)\n"
            "001-008  4.2      2717:FF48  failed     -                         phone (ADB "
            "interface)\n"
            "    MI_01  no driver    not usable \"ADB Interface\"                  charge-only "
            "(vendor class)\n"
            // WinUSB lets one program open a device: a refused open means another holds it.
            "002-003  1        22B8:2E82  busy       -                         phone (vendor bulk "
            "interface)\n"
            "    device WinUSB       usable     \"moto g\"                         charge-only "
            "(brand)\n"
            "002-009  2        18D1:2D01  busy       Google Pixel 7            phone in accessory "
            "mode\n"
            "    MI_00  WinUSB       usable     \"Android Accessory Interface\"    Google "
            "vendor\n");
    expect_fits_100_columns(l.out);
    EXPECT_EQ(wdi_scripted::calls(wdi_scripted::Call::CreateList), 1) << "one list for all";
}

// The scripted record matches the plugged device, so "no record" can come only from the failed
// list call. That failure costs the driver details alone: the row is still printed and the exit
// code stays 0.
TEST_F(DevicesCommand, AFailedDriverListReadsAsAnEmptyDatabase) {
    wdi_scripted::set_records({{0x18D1, 0x4EE7, 0, "Pixel", "WinUSB", "USB\\VID_18D1&PID_4EE7"}});
    wdi_scripted::fail(wdi_scripted::Call::CreateList, WDI_ERROR_BUSY);
    usbsim::plug(device(0x18D1, 0x4EE7, 1, 2, {1}, {usbsim::adb_interface()}));
    Listing l = run();
    EXPECT_EQ(l.code, 0);
    EXPECT_EQ(l.out, std::string(HEADER) +
                         "001-002  1        18D1:4EE7  yes        -                         phone "
                         "(Google vendor)\n"
                         "    no record of it in the driver database\n");
}

// An empty bus is a valid answer: header, "no USB devices" and exit code 0. When libusb cannot
// start or cannot list, the message stands alone without the header and the exit code is 1.
TEST_F(DevicesCommand, ExitCodes) {
    Listing empty = run();
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, std::string(HEADER) + "no USB devices\n");

    // The final 1 limits the fault to one call, so the next run gets past Init and reaches the
    // fault set for it.
    usbsim::inject(usbsim::BUS, Call::Init, LIBUSB_ERROR_NO_MEM, 1);
    Listing no_libusb = run();
    EXPECT_EQ(no_libusb.code, 1);
    EXPECT_EQ(no_libusb.out, "libusb cannot start: LIBUSB_ERROR_NO_MEM (-11)\n");

    usbsim::plug(device(0x18D1, 0x4EE7, 1, 2, {1}, {usbsim::adb_interface()}));
    usbsim::inject(usbsim::BUS, Call::GetDeviceList, LIBUSB_ERROR_IO, 1);
    Listing no_list = run();
    EXPECT_EQ(no_list.code, 1);
    EXPECT_EQ(no_list.out, "cannot list USB devices: LIBUSB_ERROR_IO (-1)\n");
}

// Of the two errors tried both ways, ACCESS changes its meaning with the driver layer and BUSY
// does not. Errors with no meaning of their own here, such as IO and OTHER, come out as
// OPEN_FAILED.
TEST(OpenOutcome, ErrorsReadAsTheSystemMeansThem) {
    const struct {
        int error, driver_layer;
        open_outcome outcome;
    } cases[] = {
        {LIBUSB_SUCCESS, 0, OPEN_OK},
        {LIBUSB_ERROR_ACCESS, 0, OPEN_NO_ACCESS},
        {LIBUSB_ERROR_ACCESS, 1, OPEN_BUSY},
        {LIBUSB_ERROR_BUSY, 0, OPEN_BUSY},
        {LIBUSB_ERROR_BUSY, 1, OPEN_BUSY},
        {LIBUSB_ERROR_NOT_SUPPORTED, 1, OPEN_NO_DRIVER},
        {LIBUSB_ERROR_NOT_FOUND, 1, OPEN_NO_DRIVER},
        {LIBUSB_ERROR_NO_DEVICE, 0, OPEN_GONE},
        {LIBUSB_ERROR_IO, 0, OPEN_FAILED},
        {LIBUSB_ERROR_OTHER, 1, OPEN_FAILED},
    };
    for (const auto &c : cases)
        EXPECT_EQ(open_outcome_of(c.error, c.driver_layer), c.outcome)
            << c.error << " with driver layer " << c.driver_layer;
}
