// WinUSB provisioning over the scripted driver database: the decision, the once-per-pair rule,
// the choice of the record to install for, the install's outcomes and its worker.
#include "driver/winusb_provisioning.h"

#include "base/elevation.h"
#include "bridge/globals.h"
#include "driver/handled_devices.h"
#include "driver_test_env.h"
#include "provisioning_fixture.h"
#include "usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using wdi_scripted::Call;
using wdi_scripted::Record;

namespace {

// The elevated child of this test program: started as "--install-driver VID:PID", it writes
// its argument into the file named by RECORD_ENV and exits with the code in EXIT_ENV.
constexpr const char *RECORD_ENV = "VARCELLE_TEST_INSTALL_RECORD";
// Passed through the environment because the command line of the elevated copy carries only the
// switch and the pair.
constexpr const char *EXIT_ENV = "VARCELLE_TEST_INSTALL_EXIT";

// Records of one phone as Windows lists a composite device: the parent, then its interfaces.
constexpr const char *PARENT_HWID = "USB\\VID_12D1&PID_107E&REV_0299";
constexpr const char *MI00_HWID = "USB\\VID_12D1&PID_107E&REV_0299&MI_00";
constexpr const char *MI01_HWID = "USB\\VID_12D1&PID_107E&REV_0299&MI_01";

using Provisioning = ProvisioningFixture;

// ---- the usable-driver test ------------------------------------------------------------------

TEST(IsLibusbDriver, OnlyTheThreeLibusbDriversAreUsable) {
    // The name is searched without regard to case, and one of the three driver names anywhere
    // inside it is enough, as in my_WinUsb_v2. The bare libusb is not one of them, nor is libusb1.
    struct Case {
        const char *name;
        int usable;
    } cases[] = {
        {"WINUSB", 1},  {"WinUSB", 1},       {"winusb", 1},    {"libusbK", 1}, {"LIBUSBK", 1},
        {"libusb0", 1}, {"my_WinUsb_v2", 1}, {"xlibusb0x", 1}, {"usbccgp", 0}, {"WpdMtp", 0},
        {"usbstor", 0}, {"libusb", 0},       {"libusb1", 0},   {"win usb", 0}, {"", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_libusb_driver(c.name), c.usable) << (c.name ? c.name : "(null)");
}

TEST_F(Provisioning, AnyRecordOfThePairWithAUsableDriverCounts) {
    // The third case has one record with only the vendor right and one with only the product
    // right, so both halves of the pair must match in the same record.
    struct Case {
        const char *why;
        std::vector<Record> records;
        int expected;
    } cases[] = {
        {"one interface of the composite phone has WinUSB",
         {rec(0x12D1, 0x107E, 0, "Phone", "usbccgp", PARENT_HWID),
          rec(0x12D1, 0x107E, 1, "MTP", "WpdMtp", MI00_HWID),
          rec(0x12D1, 0x107E, 1, "ADB", "WinUSB", MI01_HWID)},
         1},
        {"no record of the pair has one",
         {rec(0x12D1, 0x107E, 0, "Phone", "usbccgp", PARENT_HWID),
          rec(0x12D1, 0x107E, 1, "MTP", nullptr, MI00_HWID)},
         0},
        {"another pair's usable driver does not count",
         {rec(0x12D1, 0x107F, 0, "Phone", "libusbK", nullptr),
          rec(0x18D1, 0x107E, 0, "Phone", "libusb0", nullptr)},
         0},
        {"empty database", {}, 0},
    };
    for (const Case &c : cases) {
        wdi_scripted::set_records(c.records);
        EXPECT_EQ(device_has_libusb_driver(0x12D1, 0x107E), c.expected) << c.why;
    }
    // The record would count as usable, so the 0 can only come from the failed list.
    wdi_scripted::set_records({rec(0x12D1, 0x107E, 0, "Phone", "WinUSB", PARENT_HWID)});
    wdi_scripted::fail(Call::CreateList, WDI_ERROR_BUSY);
    EXPECT_EQ(device_has_libusb_driver(0x12D1, 0x107E), 0) << "a failed list counts as none";
    EXPECT_EQ(log_.lines().size(), 0u) << log_.dump();
}

// ---- once per pair ---------------------------------------------------------------------------

TEST_F(Provisioning, PairWithAUsableDriverIsMarkedWithOneLineAndNothingIsQueued) {
    wdi_scripted::set_records(
        {rec(0x18D1, 0x4EE7, 0, "Pixel", "WinUSB", "USB\\VID_18D1&PID_4EE7")});
    ensure_winusb_driver(0x18D1, 0x4EE7);
    // The second call finds the mark and returns before it asks for a list, which is why one list
    // and one log line are expected for two calls.
    ensure_winusb_driver(0x18D1, 0x4EE7);
    EXPECT_EQ(driver_pid_marked(0x18D1, 0x4EE7), 1);
    EXPECT_EQ(driver_install_threads_running(), 0);
    EXPECT_EQ(log_.dump(), "[I] device 18D1:4EE7 already has a compatible WinUSB/libusb driver\n");
    EXPECT_EQ(wdi_scripted::calls(Call::CreateList), 1) << "a marked pair is not looked at again";
}

TEST_F(Provisioning, PairIsMarkedBeforeItsInstallIsQueuedSoItIsQueuedOnce) {
    wdi_scripted::set_records({rec(0x12D1, 0x107E, 0, "HUAWEI P30", nullptr, PARENT_HWID)});
    ensure_winusb_driver(0x12D1, 0x107E);
    EXPECT_EQ(driver_pid_marked(0x12D1, 0x107E), 1) << "marked as soon as queued";
    ensure_winusb_driver(0x12D1, 0x107E);  // while the first install may still be running
    ASSERT_TRUE(workers_done());
    // The third call comes after the worker has ended, so it is the mark and not a running worker
    // that stops it.
    ensure_winusb_driver(0x12D1, 0x107E);
    EXPECT_EQ(wdi_scripted::installed().size(), 1u);
    EXPECT_EQ(log_.count("[I] WinUSB driver installed for 12D1:107E - device will re-enumerate"), 1)
        << log_.dump();
}

TEST_F(Provisioning, FailedThreadStartLeavesThePairMarkedAndIsNotRetried) {
    wdi_scripted::set_records({rec(0x12D1, 0x107E, 0, "HUAWEI P30", nullptr, PARENT_HWID)});
    // One failure is enough for both calls: if the second call tried again, its thread would start
    // and an install would show in the counters.
    thread_inject_start_failures(1);
    ensure_winusb_driver(0x12D1, 0x107E);
    ensure_winusb_driver(0x12D1, 0x107E);
    EXPECT_EQ(driver_pid_marked(0x12D1, 0x107E), 1);
    EXPECT_EQ(driver_install_threads_running(), 0);
    EXPECT_EQ(log_.dump(), "[E] cannot spawn driver install thread\n");
    EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0);
}

// A pair the full list cannot remember would be queued again on every call: it is not queued.
TEST_F(Provisioning, PairThatTheFullListCannotHoldIsNotQueued) {
    // Fills every slot with distinct pairs of another vendor, so the pair tested below is neither
    // present nor able to get in.
    for (int i = 0; i < DRIVER_DEVICES_MAX; ++i)
        ASSERT_EQ(driver_pid_mark(0x04E8, static_cast<std::uint16_t>(0x1000 + i)), 0);
    wdi_scripted::set_records({rec(0x12D1, 0x107E, 0, "HUAWEI P30", nullptr, PARENT_HWID)});
    for (int i = 0; i < 3; ++i)
        ensure_winusb_driver(0x12D1, 0x107E);
    EXPECT_EQ(driver_install_threads_running(), 0);
    EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0);
    // Three refused calls leave one line, so a poll loop that meets the same phone again and again
    // does not flood the log.
    EXPECT_EQ(log_.count_prefix("[E] handled-device list full"), 1) << log_.dump();
}

TEST_F(Provisioning, WithoutWinusbOnTheSystemThePairIsOnlyMarked) {
    // Support is what decides here. With WinUSB supported, a database that cannot be listed still
    // leads to a queued install, as the handshake tests further down show.
    wdi_scripted::set_winusb_supported(0);
    ensure_winusb_driver(0x18D1, 0x4EE7);  // the list fails, as on Linux
    EXPECT_EQ(driver_pid_marked(0x18D1, 0x4EE7), 1);
    EXPECT_EQ(driver_install_threads_running(), 0);
    EXPECT_EQ(log_.lines().size(), 0u) << log_.dump();
}

// ---- after a failed handshake ------------------------------------------------------------------

struct Probe {
    // One device as it appears on the bus, and whether provisioning should go on to an install for
    // it.
    std::uint16_t vid, pid;
    std::uint8_t device_class;
    bool goes_further;
};

// Puts the device alone on a fresh bus and hands its libusb device to maybe_install_winusb.
void probe_on_bus(const usbsim::DeviceSpec &spec, int descriptor_error = 0) {
    // An empty bus makes the list below exactly one device long, so devs[0] is the one plugged in
    // here.
    usbsim::reset();
    int id = usbsim::plug(spec);
    // Injected after plugging, because the fault is tied to the ID that plugging returns.
    if (descriptor_error != 0)
        usbsim::inject(id, usbsim::Call::GetDeviceDescriptor, descriptor_error);
    libusb_context *ctx = nullptr;
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device **devs = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &devs), 1);
    maybe_install_winusb(devs[0]);
    libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    EXPECT_TRUE(usbsim::misuse().empty());
    usbsim::reset();
}

TEST_F(Provisioning, OnlyGoogleDevicesAndTheChargeOnlyPairGoOnAfterAFailedHandshake) {
    // Every product of vendor 18D1 goes on, but of vendor 12D1 only 107E does. The pair 339B:107E
    // shows that the product alone is not enough, and the mixed class values show that the class
    // is logged without deciding anything.
    const Probe probes[] = {
        {0x18D1, 0x4EE7, 0x00, true},  {0x18D1, 0x0001, 0xEF, true},  {0x12D1, 0x107E, 0x00, true},
        {0x12D1, 0x107F, 0x00, false}, {0x12D1, 0x1234, 0x00, false}, {0x04E8, 0x6860, 0x00, false},
        {0x339B, 0x107E, 0x02, false}, {0x1234, 0x5678, 0xFF, false},
    };
    for (const Probe &p : probes) {
        SCOPED_TRACE(fmt("%04X:%04X", p.vid, p.pid));
        // Clears the marks, so the check at the end of the round sees only what this device
        // caused.
        driver_devices_reset();
        LogTap log;
        usbsim::DeviceSpec spec;
        spec.vid = p.vid;
        spec.pid = p.pid;
        spec.device_class = p.device_class;
        probe_on_bus(spec);
        std::string expected =
            fmt("[I] probe device %04X:%04X (class=%02X)\n", p.vid, p.pid, p.device_class);
        if (p.goes_further)
            expected +=
                fmt("[I] Android device %04X:%04X needs a usable WinUSB interface\n", p.vid, p.pid);
        // The last line is written by the worker, so the log may be read only after it has ended.
        ASSERT_TRUE(workers_done());
        // The install that follows fails (the database is empty) and says so in a third line.
        std::vector<std::string> lines = log.lines();
        std::string head;
        // Compares just the lines written before the install, one or two of them; the worker's
        // line is covered by the count below.
        for (std::size_t i = 0; i < lines.size() && i < (p.goes_further ? 2u : 1u); ++i)
            head += lines[i] + "\n";
        EXPECT_EQ(head, expected);
        EXPECT_EQ(lines.size(), p.goes_further ? 3u : 1u) << log.dump();
        EXPECT_EQ(driver_pid_marked(p.vid, p.pid), p.goes_further ? 1 : 0);
    }
}

TEST_F(Provisioning, UnreadableDescriptorIsOneErrorLine) {
    usbsim::DeviceSpec spec;
    spec.vid = 0x18D1;
    spec.pid = 0x4EE7;
    probe_on_bus(spec, LIBUSB_ERROR_IO);
    EXPECT_EQ(log_.dump(), "[E] maybe_install_winusb: cannot read device descriptor\n");
    // The pair cannot be known without the descriptor, so nothing may be marked, and a later
    // attempt is free to try again.
    EXPECT_EQ(driver_pid_marked(0x18D1, 0x4EE7), 0);
}

// ---- the install ---------------------------------------------------------------------------

TEST_F(Provisioning, ThePackageIsMadeForTheBestRecordOfThePair) {
    const Record parent = rec(0x12D1, 0x107E, 0, "USB Composite Device", "usbccgp", PARENT_HWID);
    const Record mi00 = rec(0x12D1, 0x107E, 1, "HUAWEI Mobile", "WpdMtp", MI00_HWID);
    const Record mi01_adb = rec(0x12D1, 0x107E, 1, "Android ADB Interface", nullptr, MI01_HWID);
    // Google records: never charge-only, so only an Android description makes one stand out.
    const Record g_parent = rec(0x18D1, 0x4EE7, 0, "USB Composite Device", "usbccgp",
                                "USB\\VID_18D1&PID_4EE7&REV_0510");
    const Record g_mi00 =
        rec(0x18D1, 0x4EE7, 1, "Pixel 8", "WpdMtp", "USB\\VID_18D1&PID_4EE7&REV_0510&MI_00");
    const Record g_mi01 = rec(0x18D1, 0x4EE7, 1, "Pixel 8 Interface", nullptr,
                              "USB\\VID_18D1&PID_4EE7&REV_0510&MI_01");
    const Record g_mi02_adb = rec(0x18D1, 0x4EE7, 1, "Android Composite ADB Interface", nullptr,
                                  "USB\\VID_18D1&PID_4EE7&REV_0510&MI_02");
    // The rule behind the expected targets: the first record that looks Android wins wherever it
    // stands in the list. Failing that, the first one that is either the parent or interface 0 is
    // taken, so in the third case interface 0 beats the parent merely by coming earlier. Composite
    // records without an interface number are skipped, and if nothing is left there is no install.
    struct Case {
        const char *why;
        std::uint16_t vid, pid;
        std::vector<Record> records;
        const char *target;  // hardware ID of the chosen record; null: none
    } cases[] = {
        {"an android interface wins over the parent and interface 0 listed first",
         0x18D1,
         0x4EE7,
         {g_parent, g_mi00, g_mi01, g_mi02_adb},
         "USB\\VID_18D1&PID_4EE7&REV_0510&MI_02"},
        {"no android interface: the parent, listed first",
         0x18D1,
         0x4EE7,
         {g_parent, g_mi01, g_mi00},
         "USB\\VID_18D1&PID_4EE7&REV_0510"},
        {"no android interface: interface 0, listed first",
         0x18D1,
         0x4EE7,
         {g_mi01, g_mi00, g_parent},
         "USB\\VID_18D1&PID_4EE7&REV_0510&MI_00"},
        {"only interfaces other than 0 that do not look android",
         0x18D1,
         0x4EE7,
         {g_mi01},
         nullptr},
        {"the charge-only pair's interface is android-looking at once",
         0x12D1,
         0x107E,
         {parent, mi00, mi01_adb},
         MI00_HWID},
        {"composite records without an interface number are passed over",
         0x12D1,
         0x107E,
         {rec(0x12D1, 0x107E, 1, "Android", nullptr, nullptr),
          rec(0x12D1, 0x107E, 1, "Android", nullptr, PARENT_HWID), parent},
         PARENT_HWID},
        {"records of other pairs are not looked at",
         0x12D1,
         0x107E,
         {rec(0x12D1, 0x107F, 0, "Android", nullptr, "USB\\VID_12D1&PID_107F"),
          rec(0x339B, 0x107E, 1, "Android", nullptr, "USB\\VID_339B&PID_107E&MI_00")},
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Clears the targets of the round before, so that the first entry of each list read below
        // belongs to this case.
        wdi_scripted::reset();
        wdi_scripted::set_records(c.records);
        LogTap log;
        int result = install_winusb_driver(c.vid, c.pid);
        if (c.target == nullptr) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(log.dump(), fmt("[I] wdi: device %04X:%04X not present\n", c.vid, c.pid));
            // Without a target the install must end before a package is made.
            EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0);
            continue;
        }
        EXPECT_EQ(result, 0) << log.dump();
        std::vector<wdi_scripted::Target> installed = wdi_scripted::installed();
        ASSERT_EQ(installed.size(), 1u);
        EXPECT_EQ(installed[0].hardware_id, c.target);
        // Prepare and install have to be given the same record, or the package would be made for
        // one interface and installed for another.
        EXPECT_EQ(wdi_scripted::prepared()[0].hardware_id, c.target);
    }
}

TEST_F(Provisioning, SuccessfulInstallLeavesThePairsInfInTheDriverDirectory) {
    wdi_scripted::set_records(
        {rec(0x12D1, 0x107E, 0, "USB Composite Device", "usbccgp", PARENT_HWID),
         rec(0x12D1, 0x107E, 1, "HUAWEI Mobile", "WpdMtp", MI01_HWID)});
    // For this pair an interface counts as Android by itself, so interface 1 is chosen although
    // the parent is listed first and the description does not say Android.
    EXPECT_EQ(install_winusb_driver(0x12D1, 0x107E), 0);
    EXPECT_EQ(log_.dump(),
              "[I] installing WinUSB for 12D1:107E interface "
              "USB\\VID_12D1&PID_107E&REV_0299&MI_01 (HUAWEI Mobile), UAC may appear...\n"
              "[I] WinUSB driver installed for 12D1:107E - device will re-enumerate\n");
    std::vector<wdi_scripted::Target> prepared = wdi_scripted::prepared();
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].dir, driver_dir_);
    EXPECT_EQ(prepared[0].inf_name, "varcelle_12d1_107e.inf");
    EXPECT_EQ(wdi_scripted::installed()[0].inf_name, "varcelle_12d1_107e.inf");
    std::string inf = read_file(driver_dir_ + path_sep + "varcelle_12d1_107e.inf");
    // The 26 characters are the comment sign and a blank, the 22 of the file name, and CR LF.
    EXPECT_EQ(inf.compare(0, 26, "; varcelle_12d1_107e.inf\r\n"), 0) << inf.substr(0, 60);
    // The interface number is kept and the revision dropped, so the package fits this interface
    // whatever the revision.
    EXPECT_NE(inf.find("DeviceID   = \"VID_12D1&PID_107E&MI_01\"\r\n"), std::string::npos);
    EXPECT_NE(inf.find("VendorName = \"varcelle\"\r\n"), std::string::npos);

    // A second install for the pair writes over the same files.
    EXPECT_EQ(install_winusb_driver(0x12D1, 0x107E), 0);
    // Calling the install directly does not consult the mark; the once-per-pair rule belongs to
    // the function that queues it.
    EXPECT_EQ(wdi_scripted::installed().size(), 2u);
}

TEST_F(Provisioning, RecordWithoutTextsIsNamedUnknownAndNoDescription) {
    wdi_scripted::set_records({rec(0x18D1, 0x4EE7, 0, nullptr, nullptr, nullptr)});
    // A record that is not composite needs no interface number, so it can be chosen even with a
    // null hardware ID.
    EXPECT_EQ(install_winusb_driver(0x18D1, 0x4EE7), 0);
    EXPECT_EQ(log_.lines().at(0), "[I] installing WinUSB for 18D1:4EE7 interface unknown (no "
                                  "description), UAC may appear...");
}

TEST_F(Provisioning, FailuresOfTheDriverLayerAreLoggedWithTheirCodeAndText) {
    const Record phone = rec(0x12D1, 0x107E, 0, "HUAWEI P30", nullptr, PARENT_HWID);
    // Written after the record is chosen and before the package is prepared, so failures of
    // prepare and install follow it while failures of the list stand alone.
    const std::string installing = "[I] installing WinUSB for 12D1:107E interface " +
                                   std::string(PARENT_HWID) + " (HUAWEI P30), UAC may appear...\n";
    struct Case {
        Call call;
        int code;
        std::string log;
    } cases[] = {
        {Call::CreateList, WDI_ERROR_BUSY, "[I] wdi: cannot enumerate devices\n"},
        {Call::CreateList, WDI_ERROR_RESOURCE, "[I] wdi: cannot enumerate devices\n"},
        {Call::Prepare, WDI_ERROR_ACCESS,
         installing + "[E] wdi_prepare_driver failed: access denied (-3)\n"},
        {Call::Prepare, WDI_ERROR_IO,
         installing + "[E] wdi_prepare_driver failed: input/output error (-1)\n"},
        {Call::Install, WDI_ERROR_PENDING_INSTALLATION,
         installing +
             "[E] wdi_install_driver failed: another device installation is still pending (-9)\n"},
        {Call::Install, WDI_ERROR_NO_DEVICE,
         installing + "[E] wdi_install_driver failed: no such device (it may have been "
                      "disconnected) (-4)\n"},
        {Call::Install, WDI_ERROR_REFUSED,
         installing + "[E] wdi_install_driver failed: windows refused to install the driver "
                      "(-20)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        wdi_scripted::reset();
        wdi_scripted::set_records({phone});
        // The fault lasts for one call, so a repeated attempt inside the install would succeed and
        // show up as an installed target.
        wdi_scripted::fail(c.call, c.code);
        LogTap log;
        EXPECT_EQ(install_winusb_driver(0x12D1, 0x107E), -1);
        EXPECT_EQ(log.dump(), c.log);
        EXPECT_EQ(wdi_scripted::installed().size(), 0u);
        // Each way out of the install, including the failing ones, has to give its list back.
        EXPECT_EQ(wdi_scripted::lists_alive(), 0);
    }
    // An empty database cannot be told from a failed list.
    wdi_scripted::reset();
    LogTap log;
    EXPECT_EQ(install_winusb_driver(0x12D1, 0x107E), -1);
    EXPECT_EQ(log.dump(), "[I] wdi: cannot enumerate devices\n");
}

TEST_F(Provisioning, DriverDirectoryOthersCanWriteToIsNotUsed) {
    // The directory exists with open permissions before provisioning first looks for it, so it is
    // found and refused, not created.
    ASSERT_EQ(make_dir_open_to_everyone(driver_dir_.c_str()), 0);
    wdi_scripted::set_records({rec(0x12D1, 0x107E, 0, "HUAWEI P30", nullptr, PARENT_HWID)});
    EXPECT_EQ(install_winusb_driver(0x12D1, 0x107E), -1);
    std::vector<std::string> lines = log_.lines();
    // Three lines: the start of the install, the reason for the refusal, and the general failure
    // with its code.
    ASSERT_EQ(lines.size(), 3u) << log_.dump();
    EXPECT_EQ(lines[1],
              "[E] driver directory " + driver_dir_ + " can be written by other users, not used");
    EXPECT_EQ(lines[2], "[E] wdi_prepare_driver failed: access denied (-3)");
    // The log names the prepare step, but the backend's prepare is not reached: the directory is
    // checked before it.
    EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0) << "nothing is written into it";
    EXPECT_EQ(wdi_scripted::calls(Call::Install), 0);
}

TEST_F(Provisioning, NoDriverDirectoryCanBeMadeInAMissingTemporaryDirectory) {
    // The parent of the driver directory does not exist, and creating a directory does not create
    // its parents.
    use_temp_dir(scratch_ + path_sep + "missing");
    wdi_scripted::set_records({rec(0x12D1, 0x107E, 0, "HUAWEI P30", nullptr, PARENT_HWID)});
    EXPECT_EQ(install_winusb_driver(0x12D1, 0x107E), -1);
    std::vector<std::string> lines = log_.lines();
    ASSERT_EQ(lines.size(), 3u) << log_.dump();
    // Searching backwards from position 0 can match only at the start, so this is a test of the
    // prefix; the path that follows is left open.
    EXPECT_EQ(lines[1].rfind("[E] cannot create driver directory ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "[E] wdi_prepare_driver failed: input/output error (-1)");
    EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0);
}

// ---- the worker ------------------------------------------------------------------------------

TEST_F(Provisioning, StopWhileTheWorkerWaitsForItsTurnMeansNoInstall) {
    wdi_scripted::set_records({rec(0x12D1, 0x107E, 0, "HUAWEI P30", nullptr, PARENT_HWID)});
    {
        // This thread holds the lock while it queues the install, so the queuing function must not
        // take the same mutex itself, or it would block here for good.
        std::lock_guard<std::mutex> busy(g_drvMutex);  // another worker's operation
        ensure_winusb_driver(0x12D1, 0x107E);
        ASSERT_EQ(driver_install_threads_running(), 1);
        // Set while the worker still waits for the lock, so it is in place by the time the worker
        // gets its turn.
        g_exit = 1;
    }
    // Outside the block on purpose: with the lock still held, the worker could not end.
    ASSERT_TRUE(workers_done());
    // Cleared only after the worker has ended, as clearing it earlier could let the install go
    // ahead. Left set, it would stop the workers of later tests.
    g_exit = 0;
    EXPECT_EQ(wdi_scripted::calls(Call::CreateList), 1) << "only the decision's own list";
    EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0);
    EXPECT_EQ(wdi_scripted::calls(Call::Install), 0);
    EXPECT_EQ(log_.lines().size(), 0u) << log_.dump();
}

TEST_F(Provisioning, QueuedInstallsRunOneAtATimeEachForItsPair) {
    wdi_scripted::set_records(
        {rec(0x12D1, 0x107E, 0, "HUAWEI P30", nullptr, PARENT_HWID),
         rec(0x18D1, 0x4EE7, 0, "Pixel 8", nullptr, "USB\\VID_18D1&PID_4EE7&REV_0510")});
    {
        std::lock_guard<std::mutex> busy(g_drvMutex);
        ensure_winusb_driver(0x12D1, 0x107E);
        ensure_winusb_driver(0x18D1, 0x4EE7);
        // With the lock held neither worker can finish, so the count is exact and does not depend
        // on timing.
        EXPECT_EQ(driver_install_threads_running(), 2) << "both wait for their turn";
        EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0);
    }
    ASSERT_TRUE(workers_done());
    std::vector<wdi_scripted::Target> installed = wdi_scripted::installed();
    ASSERT_EQ(installed.size(), 2u);
    // Which worker gets the lock first is not fixed, so the test asks only for two different
    // vendors, not for an order.
    EXPECT_NE(installed[0].vid, installed[1].vid);
    // Each worker's two lines stay together: the lock is held from its list to its outcome.
    std::vector<std::string> lines = log_.lines();
    ASSERT_EQ(lines.size(), 4u) << log_.dump();
    // Cuts the pair out of a log line: " for " has 5 characters and a pair such as 12D1:107E has
    // 9. A line without it gives an empty string.
    auto pair_in = [](const std::string &line) {
        std::size_t at = line.find(" for ");
        return at == std::string::npos ? std::string() : line.substr(at + 5, 9);
    };
    EXPECT_EQ(pair_in(lines[0]), pair_in(lines[1])) << log_.dump();
    EXPECT_EQ(pair_in(lines[2]), pair_in(lines[3])) << log_.dump();
    // Also catches lines in which no pair was found: four empty strings would pass the two checks
    // above but fail here.
    EXPECT_NE(pair_in(lines[0]), pair_in(lines[2])) << log_.dump();
}

// Without administrator rights the worker re-runs the program elevated; here the program is
// this test, which plays the elevated copy (see main).
TEST_F(Provisioning, WithoutRightsTheWorkerStartsTheElevatedCopyWithThePair) {
    // The launcher is a global that outlives this test, so its value is kept and put back at the
    // end.
    const char *const saved_launcher = g_elevationLauncher;
    // POSIX: a launcher that runs the copy directly. Windows starts it through the shell.
    if (path_sep == '/') g_elevationLauncher = "/usr/bin/env";
    std::string record = scratch_ + path_sep + "record";
    // The copy inherits the environment, which is how it learns where to leave its argument.
    set_env(RECORD_ENV, record.c_str());
    // Sends the worker down the elevation path; with rights it would install in this process.
    is_admin_inject(0);
    // Neither record has a driver, so both pairs count as needing an install.
    wdi_scripted::set_records({rec(0x12D1, 0x107E, 0, "HUAWEI P30", nullptr, PARENT_HWID),
                               rec(0x18D1, 0x4EE7, 0, "Pixel 8", nullptr, nullptr)});
    struct Case {
        std::uint16_t vid, pid;
        const char *exit_code;
        const char *argument;
        const char *error;  // run_elevated's line, or null
    } cases[] = {
        {0x12D1, 0x107E, "0", "12D1:107E", nullptr},
        {0x18D1, 0x4EE7, "1", "18D1:4EE7", "[E] elevated operation failed (exit code 1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        set_env(EXIT_ENV, c.exit_code);
        // Removes the file of the round before, so what is read below was written by this round's
        // copy.
        remove(record.c_str());
        LogTap log;
        ensure_winusb_driver(c.vid, c.pid);
        // The worker ends only after the copy has exited and its exit code is known, so the file
        // and the log are complete from here on.
        ASSERT_TRUE(workers_done());
        EXPECT_EQ(read_file(record), c.argument);
        std::string expected =
            "[I] requesting administrator rights to install the driver (UAC)...\n";
        if (c.error != nullptr) expected += std::string(c.error) + "\n";
        EXPECT_EQ(log.dump(), expected);
        // The package is the business of the elevated copy; this process, without rights, must not
        // prepare one.
        EXPECT_EQ(wdi_scripted::calls(Call::Prepare), 0) << "nothing is installed in here";
        // Holds for the failed copy too: after exit code 1 the pair stays marked and the user is
        // not asked a second time.
        ensure_winusb_driver(c.vid, c.pid);  // marked: no second prompt
        EXPECT_EQ(driver_install_threads_running(), 0);
    }
    remove(record.c_str());
    g_elevationLauncher = saved_launcher;
}

}  // namespace

// Runs either as the test program or as its own elevated copy. The switch is looked at before the
// test framework starts, so a copy does not run the tests and start further copies. Codes 2 and 3
// tell a broken setup from the 0 and 1 that the test asks for.
int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "--install-driver") == 0) {
        const char *record = getenv(RECORD_ENV);
        const char *code = getenv(EXIT_ENV);
        if (record == nullptr || code == nullptr) return 2;
        FILE *f = fopen(record, "wb");
        if (f == nullptr) return 3;
        // Written in binary mode and without a line end, so the file holds exactly the argument
        // that the test compares.
        fputs(argv[2], f);
        fclose(f);
        return atoi(code);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
