// The periodic driver scan over the scripted driver database: which records it passes over,
// how it labels the others, and that each pair gets at most one line.
#include "driver/driver_scan.h"

#include "driver/handled_devices.h"
#include "driver/winusb_provisioning.h"
#include "provisioning_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using wdi_scripted::Call;
using wdi_scripted::Record;

namespace {

constexpr const char *MTP_ID = "USB\\Class_06&SubClass_01&Prot_01";
constexpr const char *ADB_ID = "USB\\Class_ff&SubClass_42&Prot_01";

// A Pixel as Windows lists it: the composite parent, its MTP interface, its ADB interface.
const Record PIXEL_PARENT = rec(0x18D1, 0x4EE7, 0, "USB Composite Device", "usbccgp",
                                "USB\\VID_18D1&PID_4EE7&REV_0510", "USB\\DevClass_00");
const Record PIXEL_MTP =
    rec(0x18D1, 0x4EE7, 1, "Pixel 8", "WpdMtp", "USB\\VID_18D1&PID_4EE7&REV_0510&MI_00", MTP_ID);
// Shares its VID:PID with the two records above, so whichever of the three matches first in a list
// speaks for the whole phone.
const Record PIXEL_ADB_WINUSB = rec(0x18D1, 0x4EE7, 1, "ADB Interface", "WinUSB",
                                    "USB\\VID_18D1&PID_4EE7&REV_0510&MI_01", ADB_ID);

struct DriverScan : ProvisioningFixture {
    // Scans, lets the queued installs run, and returns the lines that came of it.
    std::string scan() {
        // The log keeps growing through a test, so only the lines from this index on belong to
        // this scan.
        std::size_t before = log_.lines().size();
        driver_scan();
        // Install workers log from their own threads. Waiting for them before reading the log puts
        // their lines in this scan's result, not in the next one's, and leaves no worker changing
        // the handled list while a test checks it.
        EXPECT_TRUE(workers_done());
        std::vector<std::string> lines = log_.lines();
        std::string out;
        for (std::size_t i = before; i < lines.size(); ++i)
            out += lines[i] + "\n";
        return out;
    }
};

// The first scan logs the pair and marks it, and the mark silences the second. Each scan builds
// its own device list and neither starts an install, hence two CreateList calls and no Prepare.
TEST_F(DriverScan, GooglePhoneOnWinusbIsNotedOnceAndMarked) {
    wdi_scripted::set_records(
        {rec(0x18D1, 0x4EE7, 0, "Pixel 8", "WinUSB", "USB\\VID_18D1&PID_4EE7&REV_0510")});
    EXPECT_EQ(scan(), "[I] [wdi] Android device 18D1:4EE7 already has WinUSB\n");
    EXPECT_EQ(driver_pid_marked(0x18D1, 0x4EE7), 1);
    EXPECT_EQ(scan(), "") << "later scans say nothing about it";
    EXPECT_EQ(wdi_scripted::calls(Call::CreateList), 2) << "one list per scan, nothing more";
    EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0);
}

// An ADB compatible ID is not enough alone: 12D1:1506 carries it but describes a network adapter,
// and 1234:5678 has both the ID and an Android description yet is passed over.
TEST_F(DriverScan, RecordsThatAreNoAndroidPhonesAreSkippedSilently) {
    wdi_scripted::set_records({
        rec(0x04E8, 0x6860, 1, "SAMSUNG Mobile USB Modem", "usbser", "USB\\VID_04E8&PID_6860&MI_02",
            "USB\\Class_02&SubClass_02&Prot_01"),
        rec(0x12D1, 0x1506, 0, "HUAWEI Mobile Connect - Network Adapter", nullptr, nullptr, ADB_ID),
        rec(0x1234, 0x5678, 0, "Android ADB Interface", nullptr, nullptr, ADB_ID),
        rec(0x05C6, 0x9039, 0, "Unknown Device", nullptr, nullptr,
            "USB\\Class_08&SubClass_06&Prot_50"),
        rec(0x2717, 0xFF48, 0, "Unknown Device", "WinUSB", nullptr, "USB\\Class_0a"),
    });
    EXPECT_EQ(scan(), "");
    // Passed-over records must not mark their pair, or a later record of the same phone could no
    // longer match.
    EXPECT_EQ(g_driver_device_count, 0);
    EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0);
}

// The scan logs the first line, and the install it queues logs the other two. By the second scan
// the pair has been dealt with, so the same record brings nothing.
TEST_F(DriverScan, ChargeOnlyPhoneWithoutAUsableDriverIsLabelledAndQueued) {
    wdi_scripted::set_records({rec(0x04E8, 0x6860, 1, "SAMSUNG Galaxy S24", "WpdMtp",
                                   "USB\\VID_04E8&PID_6860&MI_00", MTP_ID)});
    EXPECT_EQ(scan(),
              "[I] [wdi] found charge-only Android candidate 04E8:6860 (SAMSUNG Galaxy S24, "
              "driver: WpdMtp), queuing WinUSB install\n"
              "[I] installing WinUSB for 04E8:6860 interface USB\\VID_04E8&PID_6860&MI_00 "
              "(SAMSUNG Galaxy S24), UAC may appear...\n"
              "[I] WinUSB driver installed for 04E8:6860 - device will re-enumerate\n");
    EXPECT_EQ(wdi_scripted::installed().size(), 1u);
    EXPECT_EQ(scan(), "");
}

// The scan judges the phone by its WpdMtp record and queues it. The queued install then finds
// libusbK on the other record of 04E8:6860 and stops before preparing a driver, yet the pair stays
// marked so that later scans leave it alone.
TEST_F(DriverScan, ChargeOnlyPhoneWithAUsableDriverOnAnotherRecordIsNotInstalled) {
    wdi_scripted::set_records({
        rec(0x04E8, 0x6860, 1, "SAMSUNG Galaxy S24", "WpdMtp", "USB\\VID_04E8&PID_6860&MI_00",
            MTP_ID),
        rec(0x04E8, 0x6860, 1, "SAMSUNG Android ADB Interface", "libusbK",
            "USB\\VID_04E8&PID_6860&MI_01", ADB_ID),
    });
    EXPECT_EQ(scan(),
              "[I] [wdi] found charge-only Android candidate 04E8:6860 (SAMSUNG Galaxy S24, "
              "driver: WpdMtp), queuing WinUSB install\n"
              "[I] device 04E8:6860 already has a compatible WinUSB/libusb driver\n");
    EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0);
    EXPECT_EQ(driver_pid_marked(0x04E8, 0x6860), 1);
}

// A Google pair is labelled an Android device, not a charge-only candidate. The null description,
// driver and hardware ID are logged as "no description", "none" and "unknown", and do not keep the
// install from going ahead.
TEST_F(DriverScan, GoogleRecordWithoutTextsIsFoundAsAnAndroidDevice) {
    wdi_scripted::set_records({rec(0x18D1, 0x4EE2, 0, nullptr, nullptr, nullptr, MTP_ID)});
    EXPECT_EQ(scan(),
              "[I] [wdi] found Android device 18D1:4EE2 (no description, driver: none), queuing "
              "WinUSB install\n"
              "[I] installing WinUSB for 18D1:4EE2 interface unknown (no description), UAC may "
              "appear...\n"
              "[I] WinUSB driver installed for 18D1:4EE2 - device will re-enumerate\n");
}

TEST_F(DriverScan, PairsMarkedElsewhereAreSkippedSilently) {
    ASSERT_EQ(driver_pid_mark(0x18D1, 0x4EE7), 0);  // by the poll loop or the handshake
    ASSERT_EQ(driver_pid_mark(0x04E8, 0x6860), 0);
    // Unmarked, the Pixel records alone would bring log lines, as the composite cases further down
    // show, so the silence here comes from the marks.
    wdi_scripted::set_records({
        PIXEL_PARENT,
        PIXEL_ADB_WINUSB,
        rec(0x04E8, 0x6860, 0, "SAMSUNG Galaxy S24", nullptr, "USB\\VID_04E8&PID_6860"),
    });
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(driver_install_threads_running(), 0);
    EXPECT_EQ(wdi_scripted::calls(Call::CreateList), 1) << "no list for a marked pair";
}

// With the handled-device list full nothing can be queued or noted: the full list is said once,
// and no scan announces an install that never comes.
TEST_F(DriverScan, WithTheHandledListFullNoScanAnnouncesAnything) {
    // The fillers use VID 0001 with PIDs from 1 up, so the list is full without holding 18D1:4EE7.
    for (int i = 0; i < DRIVER_DEVICES_MAX; ++i)
        ASSERT_EQ(driver_pid_mark(0x0001, static_cast<std::uint16_t>(i + 1)), 0);
    wdi_scripted::set_records({PIXEL_PARENT, PIXEL_ADB_WINUSB});
    EXPECT_EQ(scan(), "[E] handled-device list full (32 pairs): no driver action for 18D1:4EE7 or "
                      "later new pairs\n");
    // The refused pair is not stored, so each scan meets it as new; the message must still not
    // repeat.
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(wdi_scripted::calls(Call::CreateList), 3) << "one list per scan, nothing more";
    EXPECT_EQ(driver_install_threads_running(), 0);
}

TEST_F(DriverScan, FirstMatchingRecordOfACompositePhoneDecides) {
    struct Case {
        const char *why;
        std::vector<Record> records;
        // Expected from the first scan of the case; the second must be silent.
        const char *lines;
    } cases[] = {
        {"the parent comes first: found, then the interface's WinUSB is seen",
         {PIXEL_PARENT, PIXEL_MTP, PIXEL_ADB_WINUSB},
         "[I] [wdi] found Android device 18D1:4EE7 (USB Composite Device, driver: usbccgp), "
         "queuing WinUSB install\n"
         "[I] device 18D1:4EE7 already has a compatible WinUSB/libusb driver\n"},
        {"the WinUSB interface comes first",
         {PIXEL_ADB_WINUSB, PIXEL_PARENT, PIXEL_MTP},
         "[I] [wdi] Android device 18D1:4EE7 already has WinUSB\n"},
        {"a rejected interface first is passed over",
         {rec(0x12D1, 0x107F, 1, "HUAWEI Mobile Connect - Modem", nullptr,
              "USB\\VID_12D1&PID_107F&MI_00"),
          rec(0x12D1, 0x107F, 1, "HUAWEI Mobile", "libusb0", "USB\\VID_12D1&PID_107F&MI_01"),
          rec(0x12D1, 0x107F, 0, "HUAWEI P30", nullptr, "USB\\VID_12D1&PID_107F")},
         "[I] [wdi] Android device 12D1:107F already has libusb0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // All cases share one fixture. The first two use the same pair 18D1:4EE7, so without
        // emptying the list the second case would be skipped as already marked.
        driver_devices_reset();
        wdi_scripted::reset();
        wdi_scripted::set_records(c.records);
        EXPECT_EQ(scan(), c.lines);
        EXPECT_EQ(scan(), "");
        EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0);
    }
}

TEST_F(DriverScan, ListThatCannotBeBuiltEndsTheScanSilently) {
    // This phone is announced when the list can be built, so silence here comes from the failed
    // call.
    wdi_scripted::set_records({PIXEL_PARENT, PIXEL_MTP});
    wdi_scripted::fail(Call::CreateList, WDI_ERROR_BUSY);
    EXPECT_EQ(scan(), "");
    // Nothing is marked on failure, so a later scan can still find the phone.
    EXPECT_EQ(g_driver_device_count, 0);

    wdi_scripted::set_records({});  // an empty database is no different
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(g_driver_device_count, 0);
    EXPECT_EQ(wdi_scripted::calls(Call::DestroyList), 0) << "there was no list to destroy";
}

}  // namespace
