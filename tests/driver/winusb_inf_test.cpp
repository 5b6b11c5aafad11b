// The WinUSB INF: byte for byte against golden files written from the template by hand, the
// device ID of a whole device and of an interface, and a description that tries to break out.
#include "base/test_support.h"
#include "driver/winusb_inf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string read_golden(const char *name) {
    return read_file(std::string(VARCELLE_GOLDEN_DIR) + "/" + name);
}

// Fills just the fields that the device ID is made from; the rest stay zero or null. The record
// points at the given text, which must outlive it.
wdi_device_info record(std::uint16_t vid, std::uint16_t pid, int composite, const char *hwid) {
    wdi_device_info r{};
    r.vid = vid;
    r.pid = pid;
    r.is_composite = composite;
    r.hardware_id = const_cast<char *>(hwid);
    return r;
}

std::string device_id(const wdi_device_info &r) {
    char buf[64];
    winusb_device_id(&r, buf, sizeof buf);
    return buf;
}

// The buffer is static and shared by every call, so the text is copied out before returning. A
// text that does not fit becomes a marker that no golden file or search matches.
std::string inf_text(const winusb_inf_params &p) {
    static char buf[WINUSB_INF_MAX];
    int n = winusb_inf_text(&p, buf, sizeof buf);
    return n < 0 ? std::string("(does not fit)") : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

TEST(WinusbInf, MatchesTheGoldenFilesByteForByte) {
    struct Case {
        const char *golden;
        winusb_inf_params params;
    } cases[] = {
        {"varcelle_18d1_4ee7.inf",
         {"varcelle_18d1_4ee7.inf", "Pixel 8", "varcelle", "VID_18D1&PID_4EE7",
          "{6E2B4F71-0D3A-4C58-9A1E-2F7C80B3D915}", "03/14/2025", "1.0.0.0"}},
        {"varcelle_12d1_107e.inf",
         {"varcelle_12d1_107e.inf", "HUAWEI Mobile \xC3\x9Cnicode", "varcelle",
          "VID_12D1&PID_107E&MI_01", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", "11/02/2024",
          "1.0.0.0"}},
    };
    for (const Case &c : cases) {
        std::string golden = read_golden(c.golden);
        // An unreadable file must stop the test here with its name, not show up as a difference in
        // the text.
        ASSERT_FALSE(golden.empty()) << "cannot read " << c.golden;
        EXPECT_EQ(inf_text(c.params), golden) << c.golden;
    }
}

TEST(WinusbInf, DeviceIdNamesTheInterfaceOnlyForAnInterfaceOfACompositeDevice) {
    struct Case {
        wdi_device_info r;
        const char *expected;
    } cases[] = {
        {record(0x12D1, 0x107E, 1, "USB\\VID_12D1&PID_107E&REV_0299&MI_01"),
         "VID_12D1&PID_107E&MI_01"},
        {record(0x18D1, 0x4EE7, 1, "USB\\VID_18D1&PID_4EE7&MI_0A"), "VID_18D1&PID_4EE7&MI_0A"},
        {record(0x18D1, 0x4EE7, 0, "USB\\VID_18D1&PID_4EE7&REV_0510"), "VID_18D1&PID_4EE7"},
        {record(0x18D1, 0x4EE7, 0, "USB\\VID_18D1&PID_4EE7&MI_01"), "VID_18D1&PID_4EE7"},
        {record(0x18D1, 0x4EE7, 1, nullptr), "VID_18D1&PID_4EE7"},
        {record(0x18D1, 0x4EE7, 1, "USB\\VID_18D1&PID_4EE7&MI_"), "VID_18D1&PID_4EE7"},
        {record(0x18D1, 0x4EE7, 1, "USB\\VID_18D1&PID_4EE7&MI_x1"), "VID_18D1&PID_4EE7"},
        {record(0x0001, 0x000A, 0, nullptr), "VID_0001&PID_000A"},
    };
    // The interface suffix needs both the composite flag and two hexadecimal digits after MI_.
    // MI_0A qualifies, while an empty number, x1 or a null ID falls back to the whole device. The
    // last case shows that 0x0001 and 0x000A are padded to four digits.
    for (const Case &c : cases)
        EXPECT_EQ(device_id(c.r), c.expected) << (c.r.hardware_id ? c.r.hardware_id : "(null)");
}

// The description comes from the device; whatever it holds, it stays one INF string on its line.
TEST(WinusbInf, DescriptionCannotEndItsStringOrItsLine) {
    winusb_inf_params p{"varcelle_18d1_4ee7.inf",
                        "Evil\" \r\n[USB_Install.HW]\r\nAddReg=%Bad%\t\x7f",
                        "varcelle",
                        "VID_18D1&PID_4EE7",
                        "{6E2B4F71-0D3A-4C58-9A1E-2F7C80B3D915}",
                        "03/14/2025",
                        "1.0.0.0"};
    // Traced through: the quote is doubled, and the blank, CR and LF after it become three blanks.
    // The next CR and LF give two, each percent sign is doubled, and the tab and the 0x7F byte end
    // up as two blanks before the closing quote.
    std::string inf = inf_text(p);
    EXPECT_NE(inf.find("DeviceName = \"Evil\"\"   [USB_Install.HW]  AddReg=%%Bad%%  \"\r\n"),
              std::string::npos)
        << inf.substr(0, 300);
    // The description goes into a second string, which needs the same treatment.
    EXPECT_NE(inf.find("SourceName = \"Evil\"\"   [USB_Install.HW]  AddReg=%%Bad%%   Install "
                       "Disk\"\r\n"),
              std::string::npos);
    EXPECT_EQ(inf.find("\r\n[USB_Install.HW]\r\nAddReg=%"), std::string::npos);
}

TEST(WinusbInf, MissingDescriptionGetsANeutralName) {
    winusb_inf_params p{"varcelle_18d1_4ee7.inf",
                        nullptr,
                        "varcelle",
                        "VID_18D1&PID_4EE7",
                        "{6E2B4F71-0D3A-4C58-9A1E-2F7C80B3D915}",
                        "03/14/2025",
                        "1.0.0.0"};
    EXPECT_NE(inf_text(p).find("DeviceName = \"USB device VID_18D1&PID_4EE7\"\r\n"),
              std::string::npos);
}

TEST(WinusbInf, TextThatDoesNotFitTheBufferFails) {
    winusb_inf_params p{"varcelle_18d1_4ee7.inf",
                        "Pixel 8",
                        "varcelle",
                        "VID_18D1&PID_4EE7",
                        "{6E2B4F71-0D3A-4C58-9A1E-2F7C80B3D915}",
                        "03/14/2025",
                        "1.0.0.0"};
    char buf[WINUSB_INF_MAX];
    int full = winusb_inf_text(&p, buf, sizeof buf);
    ASSERT_GT(full, 0);
    // The returned length leaves out the terminator, so a buffer one byte larger is the smallest
    // that works; with exactly that length the call fails and does not return a cut text.
    EXPECT_EQ(winusb_inf_text(&p, buf, static_cast<std::size_t>(full) + 1), full);
    EXPECT_EQ(winusb_inf_text(&p, buf, static_cast<std::size_t>(full)), -1);
    // The description alone is as long as the whole buffer, so no room is left for the rest.
    std::string huge(WINUSB_INF_MAX, 'x');
    p.description = huge.c_str();
    EXPECT_EQ(winusb_inf_text(&p, buf, sizeof buf), -1);
}

TEST(WinusbInf, CatalogIsTheInfNameWithTheCatExtension) {
    char buf[32];
    ASSERT_EQ(winusb_cat_name("varcelle_12d1_107e.inf", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "varcelle_12d1_107e.cat");
    // The name has 22 characters and needs a 23rd byte for its terminator.
    EXPECT_EQ(winusb_cat_name("varcelle_12d1_107e.inf", buf, 22), -1);
}

TEST(WinusbInf, DriverDateHasTheInfForm) {
    char date[16];
    winusb_driver_date(date, sizeof date);
    unsigned m = 0, d = 0, y = 0;
    char tail = 0;
    // Three conversions are wanted: a fourth would mean that a character follows the year.
    ASSERT_EQ(sscanf(date, "%2u/%2u/%4u%c", &m, &d, &y, &tail), 3) << date;
    // The scan also accepts 3/4/2025, which has 8 characters; the length demands the padded form
    // 03/04/2025.
    EXPECT_EQ(strlen(date), 10u);
    EXPECT_TRUE(m >= 1 && m <= 12 && d >= 1 && d <= 31 && y >= 2024) << date;
}
