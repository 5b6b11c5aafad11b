// The driver layer on POSIX: no driver database, so provisioning only marks pairs; a phone that
// cannot be opened for lack of rights gets one line per pair naming the shipped udev rule.
#include "driver/driver_scan.h"
#include "driver/wdi.h"
#include "driver/winusb_provisioning.h"

#include "bridge/log_tap.h"
#include "driver/android_ids.h"
#include "driver/handled_devices.h"
#include "usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

TEST(WdiPosix, ThereIsNoDriverDatabaseAndNoPackage) {
    // The pointer starts as a non-null value that points nowhere, so the null check after the call
    // proves that the failing call cleared it. A caller can therefore hand the result to cleanup
    // code after a failure.
    wdi_device_info *list = reinterpret_cast<wdi_device_info *>(1);
    EXPECT_EQ(wdi_create_list(&list, nullptr), WDI_ERROR_NOT_FOUND);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(wdi_is_driver_supported(WDI_WINUSB), 0);
    wdi_device_info dev{};
    EXPECT_EQ(wdi_prepare_driver(&dev, "/tmp", "x.inf", nullptr), WDI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(wdi_install_driver(&dev, "/tmp", "x.inf", nullptr), WDI_ERROR_NOT_SUPPORTED);
}

TEST(WdiPosix, ProvisioningOnlyMarksThePairSilently) {
    // The handled-device list outlives a single test, so it is emptied before and after. A mark
    // left behind would make provisioning skip the pair and the test would prove nothing.
    driver_devices_reset();
    LogTap log;
    ensure_winusb_driver(0x18D1, 0x4EE7);
    EXPECT_EQ(driver_pid_marked(0x18D1, 0x4EE7), 1);
    EXPECT_EQ(driver_install_threads_running(), 0) << "no install worker, so no prompt either";
    EXPECT_EQ(install_winusb_driver(0x18D1, 0x4EE7), -1);
    // The dump holds the output of both calls above. Its single line belongs to the direct
    // install, which shows that marking the pair wrote nothing.
    EXPECT_EQ(log.dump(), "[I] wdi: cannot enumerate devices\n");
    driver_devices_reset();
}

TEST(WdiPosix, DriverScanDoesNothingSilently) {
    driver_devices_reset();
    LogTap log;
    driver_scan();
    EXPECT_EQ(g_driver_device_count, 0);
    EXPECT_EQ(log.lines().size(), 0u) << log.dump();
}

namespace {

// Opens the device as the poll loop or the handshake would and reports a failure.
int open_and_report(int device) {
    libusb_context *ctx = nullptr;
    EXPECT_EQ(libusb_init(&ctx), 0);
    libusb_device **devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &devs);
    // This value stays when no device on the bus has the wanted address, so the caller's
    // comparison fails instead of passing by accident.
    int result = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(devs[i], &desc) != 0) continue;
        // The simulator's index is turned into a bus address and compared, because the position in
        // the list need not equal the index.
        if (libusb_get_device_address(devs[i]) != usbsim::address(device)) continue;
        libusb_device_handle *h = nullptr;
        result = libusb_open(devs[i], &h);
        if (result == 0)
            libusb_close(h);
        else
            report_open_denied(desc.idVendor, desc.idProduct, result);
    }
    // The 1 also drops the reference held on each device. This has to happen before the context
    // goes away.
    libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return result;
}

}  // namespace

TEST(OpenDenied, OneLinePerPairWhenAccessIsDenied) {
    usbsim::reset();
    usbsim::PhoneSpec phone;  // 04E8:6860, a candidate phone
    int candidate = usbsim::plug_phone(phone);
    int accessory = usbsim::plug_accessory(usbsim::PhoneSpec());  // 18D1:2D00
    // Three failures for each device, one for each pass of the loop below.
    usbsim::inject(candidate, usbsim::Call::Open, LIBUSB_ERROR_ACCESS, 3);
    usbsim::inject(accessory, usbsim::Call::Open, LIBUSB_ERROR_ACCESS, 3);

    LogTap log;
    // Six denied opens make two lines: one for each pair, neither one for each failure nor one for
    // the whole run.
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(open_and_report(candidate), LIBUSB_ERROR_ACCESS);
        EXPECT_EQ(open_and_report(accessory), LIBUSB_ERROR_ACCESS);
    }
    const char *line = "[E] usb device %04X:%04X: this user has no access; the udev rule "
                       "70-varcelle.rules shipped with varcelle grants it";
    char candidate_line[160], accessory_line[160];
    snprintf(candidate_line, sizeof candidate_line, line, 0x04E8, 0x6860);
    snprintf(accessory_line, sizeof accessory_line, line, 0x18D1, 0x2D00);
    EXPECT_EQ(log.dump(), std::string(candidate_line) + "\n" + accessory_line + "\n");

    // Other failures are not a matter of rights.
    usbsim::inject(candidate, usbsim::Call::Open, LIBUSB_ERROR_BUSY);
    int other = usbsim::plug(usbsim::DeviceSpec());
    usbsim::inject(other, usbsim::Call::Open, LIBUSB_ERROR_IO);
    EXPECT_EQ(open_and_report(candidate), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(open_and_report(other), LIBUSB_ERROR_IO);
    // Still the two lines from the loop: the busy device and the input/output error added none.
    EXPECT_EQ(log.lines().size(), 2u) << log.dump();
    EXPECT_TRUE(usbsim::misuse().empty());
    usbsim::reset();
}

// The shipped rule gives the logged-in user every maker of the recognition table, which covers
// Google's accessory-mode IDs too.
TEST(UdevRule, CoversEveryVendorOfTheRecognitionTable) {
    std::ifstream in(VARCELLE_UDEV_RULE);
    ASSERT_TRUE(in) << VARCELLE_UDEV_RULE;
    std::set<unsigned> granted;
    std::string line;
    // The digits must be lowercase because udev compares the text of the attribute, which the
    // kernel prints in lowercase hexadecimal. A rule spelled with 18D1 would match no device.
    const std::regex rule(
        R"re(^SUBSYSTEM=="usb", ATTR\{idVendor\}=="([0-9a-f]{4})", TAG\+="uaccess"$)re");
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, rule)) << "unexpected line: " << line;
        granted.insert(std::stoul(m[1].str(), nullptr, 16));
    }
    // Together with the size check below, this makes both sets equal: a vendor missing from the
    // rule fails here, and one granted without being in the table fails there. The size check
    // counts on the table listing each vendor once.
    for (std::uint16_t vid : vendors)
        EXPECT_EQ(granted.count(vid), 1u) << std::hex << vid;
    EXPECT_EQ(granted.size(), vendors.size());
    EXPECT_EQ(granted.count(VID_GOOGLE), 1u) << "accessory mode is 18D1:2D00-2D05";
}
