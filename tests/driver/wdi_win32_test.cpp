// The Windows driver layer under Wine: record building from SetupAPI's properties, the listing
// itself (Wine lists no USB devices, so it is also run over every device Wine has), and the INF
// of a prepared package read back through SetupAPI's own parser.
#include "driver/driver_scan.h"
#include "driver/handled_devices.h"
#include "driver/wdi.h"
#include "driver/win32/wdi_win32.h"
#include "driver/winusb_provisioning.h"
#include "wdi_test_record.h"

#include "bridge/log_tap.h"
#include "platform/platform.h"
#include "usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include <setupapi.h>

namespace {

// Frees the list on every way out of a test, including the early return of a failed ASSERT. The
// list is still null when nothing was listed.
struct ListGuard {
    wdi_device_info *list = nullptr;
    ~ListGuard() { wdi_destroy_list(list); }
};

// Makes null comparable: building a string from a null pointer is undefined, and a visible marker
// keeps null apart from an empty text.
std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

// Counts present devices through SetupAPI itself, as an independent figure to hold the listing
// against. A null enumerator takes in every bus; -1 means that the set could not be opened.
int count_present(const wchar_t *enumerator) {
    HDEVINFO set =
        SetupDiGetClassDevsW(nullptr, enumerator, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return -1;
    SP_DEVINFO_DATA dev;
    // SetupAPI checks this size and refuses the structure without it.
    dev.cbSize = sizeof dev;
    int n = 0;
    // The count doubles as the index of the next device, so the loop ends at the first index past
    // the last one with the right total.
    while (SetupDiEnumDeviceInfo(set, static_cast<DWORD>(n), &dev))
        ++n;
    SetupDiDestroyDeviceInfoList(set);
    return n;
}

}  // namespace

TEST(WdiWin32, RecordIsBuiltFromTheDevicesProperties) {
    struct Case {
        // Each ID ends with its own \0, and the terminator the compiler adds to the literal
        // supplies the empty string that closes the list.
        const wchar_t *desc, *service, *hwids, *compat;  // the ID lists as multi-strings
        std::uint16_t vid, pid;
        int composite;
        const char *r_desc, *r_driver, *r_hwid, *r_compat;
    } cases[] = {
        {L"ADB Interface", L"WinUSB",
         L"USB\\VID_18D1&PID_4EE7&REV_0510&MI_01\0USB\\VID_18D1&PID_4EE7&MI_01\0",
         L"USB\\Class_ff&SubClass_42&Prot_01\0USB\\Class_ff&SubClass_42\0USB\\Class_ff\0", 0x18D1,
         0x4EE7, 1, "ADB Interface", "WinUSB", "USB\\VID_18D1&PID_4EE7&REV_0510&MI_01",
         "USB\\Class_ff&SubClass_42&Prot_01"},
        {L"USB Composite Device", L"usbccgp", L"USB\\VID_12D1&PID_107E&REV_0299\0",
         L"USB\\DevClass_00&SubClass_00\0", 0x12D1, 0x107E, 0, "USB Composite Device", "usbccgp",
         "USB\\VID_12D1&PID_107E&REV_0299", "USB\\DevClass_00&SubClass_00"},
        // UTF-16 becomes UTF-8: "HUAWEI 手机"
        {L"HUAWEI \x624b\x673a", nullptr, L"USB\\VID_12D1&PID_107E&MI_00\0", nullptr, 0x12D1,
         0x107E, 1, "HUAWEI \xe6\x89\x8b\xe6\x9c\xba", nullptr, "USB\\VID_12D1&PID_107E&MI_00",
         nullptr},
        {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
        {L"Root hub", L"USBHUB3", L"USB\\ROOT_HUB30&VID8086&PID9D2F\0", nullptr, 0, 0, 0,
         "Root hub", "USBHUB3", "USB\\ROOT_HUB30&VID8086&PID9D2F", nullptr},
        {L"Odd", nullptr, L"USB\\VID_12G4&PID_10\0", nullptr, 0, 0, 0, "Odd", nullptr,
         "USB\\VID_12G4&PID_10", nullptr},
    };
    // Of several IDs the first one is kept, which is why the expected text has REV_0510 in it. MI_
    // in the ID makes the record an interface of a composite device. Where the pair cannot be
    // read, as in VID_12G4 or in VID8086 without its underscore, both numbers are 0 but the texts
    // are kept.
    for (const Case &c : cases) {
        SCOPED_TRACE(text(c.r_hwid));
        ListGuard g;
        g.list = wdi_record_from_properties(c.desc, c.service, c.hwids, c.compat);
        ASSERT_NE(g.list, nullptr);
        EXPECT_EQ(g.list->vid, c.vid);
        EXPECT_EQ(g.list->pid, c.pid);
        EXPECT_EQ(g.list->is_composite, c.composite);
        EXPECT_EQ(text(g.list->desc), text(c.r_desc));
        EXPECT_EQ(text(g.list->driver), text(c.r_driver));
        EXPECT_EQ(text(g.list->hardware_id), text(c.r_hwid));
        EXPECT_EQ(text(g.list->compatible_id), text(c.r_compat));
        EXPECT_EQ(g.list->next, nullptr);
    }
}

TEST(WdiWin32, ListingRunsOverEveryDeviceWineHas) {
    int present = count_present(nullptr);
    ASSERT_GT(present, 0) << "Wine lists its virtual devices";
    // The first field asks for devices that already have a driver as well, which makes the number
    // of records comparable with the SetupAPI count.
    const wdi_options_create_list all{1, 1, 0};
    ListGuard g;
    ASSERT_EQ(wdi_list_enumerator(nullptr, &all, &g.list), WDI_SUCCESS);
    int listed = 0, with_hwid = 0;
    for (const wdi_device_info *d = g.list; d != nullptr; d = d->next) {
        ++listed;
        with_hwid += d->hardware_id != nullptr;
    }
    EXPECT_EQ(listed, present);
    // At least one hardware ID must be found, or a listing that reads no properties would pass on
    // its count alone.
    EXPECT_GT(with_hwid, 0);

    // Without list_all, only devices without a driver are listed.
    const wdi_options_create_list driverless{0, 1, 0};
    ListGuard some;
    int r = wdi_list_enumerator(nullptr, &driverless, &some.list);
    // Both outcomes are right: whether a device without a driver exists depends on the Wine setup,
    // and a list with no match is reported as not found.
    ASSERT_TRUE(r == WDI_SUCCESS || r == WDI_ERROR_NOT_FOUND) << r;
    for (const wdi_device_info *d = some.list; d != nullptr; d = d->next)
        EXPECT_TRUE(d->driver == nullptr || d->driver[0] == '\0') << d->driver;
}

TEST(WdiWin32, UsbListWithoutDevicesIsNotFound) {
    // Checked first, so that a run on a machine with USB devices stops here with a clear message
    // instead of failing in the list check.
    ASSERT_EQ(count_present(L"USB"), 0) << "this test expects Wine, which lists no USB devices";
    // Non-null on purpose, so the null check below proves that the failing call cleared it.
    wdi_device_info *list = reinterpret_cast<wdi_device_info *>(1);
    const wdi_options_create_list all{1, 1, 0};
    EXPECT_EQ(wdi_create_list(&list, &all), WDI_ERROR_NOT_FOUND);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(wdi_is_driver_supported(WDI_WINUSB), 1);
    EXPECT_EQ(wdi_is_driver_supported(WDI_LIBUSBK), 0);
}

namespace {

// Closes the INF at the end of its scope, and skips the close when opening failed.
struct InfFile {
    HINF h = INVALID_HANDLE_VALUE;
    ~InfFile() {
        if (h != INVALID_HANDLE_VALUE) SetupCloseInfFile(h);
    }
};

// Field `index` of the first line of `section` (with `key`, or the first line when null).
std::wstring field(HINF h, const wchar_t *section, const wchar_t *key, DWORD index) {
    INFCONTEXT ctx;
    if (!SetupFindFirstLineW(h, section, key, &ctx)) return L"(no line)";
    // Failed lookups return readable markers, so a mismatch shows whether the line or only the
    // field was absent.
    wchar_t buf[512];
    if (!SetupGetStringFieldW(&ctx, index, buf, 512, nullptr)) return L"(no field)";
    return buf;
}

}  // namespace

TEST(WdiWin32, PreparedInfIsReadBackBySetupApi) {
    char tmp[PATH_BUF];
    ASSERT_EQ(temp_dir(tmp, sizeof tmp), 0);
    // The process ID keeps test runs that overlap in time from sharing a directory.
    std::string dir = std::string(tmp) + "varcelle-inf-" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(make_dir(dir.c_str()), 0);

    // The description holds what could break an INF: quotes, a percent sign, which starts a string
    // substitution, and a line end followed by text shaped like an entry.
    wdi_device_info dev = wdi_record(0x12D1, 0x107E, 1, "HUAWEI \"P30\" 100%\r\nAddReg=x", nullptr,
                                     "USB\\VID_12D1&PID_107E&REV_0299&MI_01");
    // No catalog: signing would leave a trusted certificate behind (the signed package is
    // tested, and removed again, by driver_package_test).
    const wdi_options_prepare_driver options{WDI_WINUSB, "varcelle", nullptr, 1, 0, nullptr, 0, 0};
    ASSERT_EQ(wdi_prepare_driver(&dev, dir.c_str(), "varcelle_12d1_107e.inf", &options),
              WDI_SUCCESS);
    std::string path = dir + "\\varcelle_12d1_107e.inf";
    // The INF names its catalog, as checked below, but no catalog file may exist, since none was
    // asked for.
    EXPECT_EQ(file_exists((dir + "\\varcelle_12d1_107e.cat").c_str()), 0);

    {
        std::wstring wpath(path.begin(), path.end());
        InfFile inf;
        UINT error_line = 0;
        inf.h = SetupOpenInfFileW(wpath.c_str(), nullptr, INF_STYLE_WIN4, &error_line);
        ASSERT_NE(inf.h, INVALID_HANDLE_VALUE) << "error at line " << error_line;
        EXPECT_EQ(field(inf.h, L"Version", L"Signature", 1), L"$Windows NT$");
        EXPECT_EQ(field(inf.h, L"Version", L"Class", 1), L"USBDevice");
        EXPECT_EQ(field(inf.h, L"Version", L"CatalogFile", 1), L"varcelle_12d1_107e.cat");
        // The device's line, with the strings substituted.
        EXPECT_EQ(field(inf.h, L"libusbDevice_WinUSB.NTamd64", nullptr, 1), L"USB_Install");
        // The revision is gone: REV_0299 in the hardware ID does not reach the INF, so the package
        // matches the interface whatever the revision of the phone.
        EXPECT_EQ(field(inf.h, L"libusbDevice_WinUSB.NTamd64", nullptr, 2),
                  L"USB\\VID_12D1&PID_107E&MI_01");
        // Field 0 is the key of the line, here the maker's name after substitution.
        EXPECT_EQ(field(inf.h, L"Manufacturer", nullptr, 0), L"varcelle");
        // The description reads back as it was, its line ends turned into blanks.
        EXPECT_EQ(field(inf.h, L"Strings", L"DeviceName", 1), L"HUAWEI \"P30\" 100%  AddReg=x");
        EXPECT_EQ(field(inf.h, L"USB_Install.Services", L"AddService", 1), L"WinUSB");
        EXPECT_EQ(field(inf.h, L"WinUSB_Install", L"KmdfLibraryVersion", 1), L"1.11");
        // Field 5 is the value in a registry line, after root, subkey, value name and flags. Its
        // 38 characters are 32 digits, 4 hyphens and 2 braces.
        std::wstring guid = field(inf.h, L"AddDeviceInterfaceGUID", nullptr, 5);
        EXPECT_EQ(guid.size(), 38u) << std::string(guid.begin(), guid.end());
        EXPECT_EQ(guid.front(), L'{');
        EXPECT_EQ(guid.back(), L'}');
        EXPECT_EQ(field(inf.h, L"Strings", L"DeviceGUID", 1), guid);
        // Nothing the description held became a line of its own.
        INFCONTEXT ctx;
        // Had the line end survived, AddReg=x would now be a key of this section.
        EXPECT_FALSE(SetupFindFirstLineW(inf.h, L"Strings", L"AddReg", &ctx));
    }
    // The file goes first, as a directory must be empty to be removed. The INF handle was closed
    // at the end of the block above.
    remove(path.c_str());
    remove_dir(dir.c_str());
}

// Windows provisioning deals with a phone that cannot be opened; no udev hint here.
TEST(OpenDenied, NothingIsLoggedWhereDriversCanBeInstalled) {
    LogTap log;
    // The same error code makes the POSIX build write a line for each of these pairs.
    report_open_denied(0x04E8, 0x6860, LIBUSB_ERROR_ACCESS);
    report_open_denied(0x18D1, 0x2D00, LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(log.lines().size(), 0u) << log.dump();
}

// Wine lists no USB devices: the scan finds nothing and says nothing.
TEST(DriverScanWin32, EmptyDeviceListEndsTheScanSilently) {
    driver_devices_reset();
    LogTap log;
    driver_scan();
    EXPECT_EQ(g_driver_device_count, 0);
    EXPECT_EQ(log.lines().size(), 0u) << log.dump();
}
