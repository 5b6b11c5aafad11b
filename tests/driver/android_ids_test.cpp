/*
 * Checks, from the lowest layer up, how USB IDs and driver-database texts are judged to belong to
 * an Android phone, and whether that phone is in a charge-only state. First comes the case-folding
 * substring match, then the vendor, accessory and keyword checks, and last the two classifiers
 * that weigh a whole wdi_device_info record. Cases sit in tables walked by loops of non-fatal
 * EXPECT checks, so one failing row does not hide the rows after it. The tests share no mutable
 * state and can run in any order. Results are compared with exactly 0 or 1, so another nonzero
 * value would fail.
 */
#include "driver/android_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// ---- contains_nocase -------------------------------------------------------------------------

struct NocaseCase {
    const char *text;
    // Stays null in the AndroidDescription table, which borrows this struct and reads only the
    // text and the expected result.
    const char *word;
    int expected;
};

// Folding has to test for a letter before it touches the case bit 0x20. Setting that bit on every
// byte would turn '@' (0x40) into '`' (0x60) and the UTF-8 byte 0x89 into 0xA9, so the rows that
// expect 0 for those pairs would match.
TEST(ContainsNocase, FoldsOnlyAsciiLettersAndMatchesAnywhere) {
    // In "aaab" against "aab", the attempt at index 0 matches two letters and fails on the third.
    // The search must then resume at index 1, where all three match; resuming after the failed
    // letter would miss it.
    const NocaseCase cases[] = {
        {"ANDROID ADB Interface", "android", 1},
        {"android", "ANDROID", 1},    // the word is folded too
        {"Hidden", "hid", 1},         // no word boundaries
        {"Galaxy S9 MTP", "mtp", 1},  // at the very end
        {"Galaxy S9 MT", "mtp", 0},   // cut short at the end
        {"adb", "adb", 1},            // whole text
        {"ad", "adb", 0},             // word longer than text
        {"aaab", "aab", 1},           // a partial match must not skip the real start
        {"moto", "moto ", 0},         // the trailing blank counts
        {"Moto G", "moto ", 1},
        {"\xC3\x89tui", "\xC3\xA9tui", 0},  // UTF-8 "É" vs "é": not folded
        {"\xC3\x89tui", "\xC3\x89TUI", 1},  // equal UTF-8 bytes, ASCII tail folded
        {"\xC9", "\xE9", 0},                // Latin-1 "É" vs "é": not folded either
        {"[x]", "{x}", 0},                  // 0x5B/0x7B differ in the case bit, not letters
        {"@", "`", 0},
        {"", "adb", 0},
        {nullptr, "adb", 0},
        {"adb", nullptr, 0},
    };
    for (const NocaseCase &c : cases) {
        EXPECT_EQ(contains_nocase(c.text, c.word), c.expected)
            << "text \"" << (c.text ? c.text : "(null)") << "\" word \""
            << (c.word ? c.word : "(null)") << "\"";
    }
}

// ---- tables ----------------------------------------------------------------------------------

TEST(AndroidVendor, ListedMakersOnly) {
    // A vendor ID alone must be enough here. 0x05C6 belongs to the list although the record tests
    // below show that it has no brand keywords.
    const std::uint16_t listed[] = {0x18D1, 0x04E8, 0x0BB4, 0x12D1, 0x339B, 0x2717,
                                    0x22D9, 0x2D95, 0x2A70, 0x0FCE, 0x1004, 0x22B8,
                                    0x17EF, 0x19D2, 0x0B05, 0x2A45, 0x1BBB, 0x05C6};
    for (std::uint16_t vid : listed)
        EXPECT_EQ(is_android_vendor(vid), 1) << std::hex << vid;

    // Besides both ends of the 16-bit range, the rows hold the direct neighbours of 0x18D1 and the
    // value 0x8D1, which is 0x18D1 without its top digit, so a comparison of only the lower digits
    // would fail.
    const std::uint16_t unlisted[] = {0x0000,
                                      0xFFFF,
                                      0x18D0,
                                      0x18D2,
                                      0x05AC /* Apple */,
                                      0x046D /* Logitech */,
                                      0x0781 /* SanDisk */,
                                      0x8D1};
    for (std::uint16_t vid : unlisted)
        EXPECT_EQ(is_android_vendor(vid), 0) << std::hex << vid;
}

// Both halves of the pair must fit: 0x04E8:0x2D00 has an accessory product under another vendor,
// and 0x18D1:0x4EE7 has the right vendor with another product. A range check from 0x2D00 to 0x2D05
// would be wrong too, because 0x2D02 and 0x2D03 inside it expect 0.
TEST(AccessoryPair, GoogleVendorWithAnAccessoryProductOnly) {
    struct Case {
        std::uint16_t vid, pid;
        int expected;
    } cases[] = {
        {0x18D1, 0x2D00, 1}, {0x18D1, 0x2D01, 1}, {0x18D1, 0x2D04, 1}, {0x18D1, 0x2D05, 1},
        {0x18D1, 0x2D02, 0}, {0x18D1, 0x2D03, 0},  // audio only, no accessory interface
        {0x18D1, 0x4EE7, 0}, {0x18D1, 0x2D06, 0}, {0x04E8, 0x2D00, 0}, {0x12D1, 0x107E, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_accessory_pair(c.vid, c.pid), c.expected) << std::hex << c.vid << ":" << c.pid;
}

TEST(RejectedDescription, EveryKeywordRejectsInAnyCaseAndInsideWords) {
    // The Fastboot and Bootloader rows are rejected although they contain "Android", so a word
    // that speaks for a phone does not cancel a rejecting one.
    const char *rejects[] = {
        "HUAWEI Mobile Modem",
        "Mobile Connect - Application Interface",
        "Mobile Broadband Device",
        "Remote NDIS based Internet Sharing (RNDIS)",
        "USB Ethernet Adapter",
        "Network Interface",
        "Wireless Handset",
        "Bluetooth Radio",
        "USB Keyboard",
        "USB MOUSE",
        "Hidden Interface",
        "USB Audio Device",
        "Speakerphone",
        "Headset Control",
        "Printer Port",
        "Camera Control",
        "USB Webcam",
        "USB Mass Storage Device",
        "Disk drive",
        "USB Serial Port",
        "UART bridge",
        "Qualcomm HS-USB Diagnostics",
        "Qualcomm HS-USB QDLoader 9008",
        "Qualcomm HS-USB 900E",
        "Docking Station",
        "Galaxy DFU Mode",
        "Android Fastboot Interface",
        "Android Bootloader Interface",
    };
    for (const char *d : rejects)
        EXPECT_EQ(is_rejected_description(d), 1) << d;

    // These share harmless words with the rejected texts: "Mobile" alone does not reject, though
    // "Mobile Broadband Device" does, and neither does "Interface". Empty and null texts hold no
    // keyword, so a record without a description is not rejected for that.
    const char *kept[] = {"Android Composite ADB Interface",
                          "SAMSUNG Mobile USB Composite Device",
                          "Pixel 8",
                          "MTP",
                          "",
                          nullptr};
    for (const char *d : kept)
        EXPECT_EQ(is_rejected_description(d), 0) << (d ? d : "(null)");
}

TEST(AndroidDescription, KeywordsMatchAsSubstringsInAnyCase) {
    // A brand is not an Android keyword at this level: "Galaxy S21" gives 0 here and counts only
    // in the record rules, where the vendor is known as well. "A D B" shows that blanks are not
    // skipped.
    const NocaseCase cases[] = {
        {"ANDROID ADB Interface", nullptr, 1},
        {"Roadblock Device", nullptr, 1},  // "adb" inside a word
        {"SMTPx", nullptr, 1},             // "mtp" inside a word
        {"HDB Interface", nullptr, 1},
        {"HiSuite", nullptr, 1},
        {"Galaxy S21", nullptr, 0},
        {"A D B", nullptr, 0},
        {"", nullptr, 0},
        {nullptr, nullptr, 0},
    };
    for (const NocaseCase &c : cases) {
        EXPECT_EQ(is_android_description(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

// ---- driver-database records -----------------------------------------------------------------

wdi_device_info record(std::uint16_t vid, std::uint16_t pid, const char *desc, const char *driver,
                       const char *compatible_id) {
    // Value-initialised, so the fields not set below hold zero or null instead of leftover stack
    // bytes.
    wdi_device_info r{};
    r.vid = vid;
    r.pid = pid;
    // The record's fields are non-const pointers, while the callers pass string literals. The
    // record only borrows them: nothing may write through these pointers or free them.
    r.desc = const_cast<char *>(desc);
    r.driver = const_cast<char *>(driver);
    r.compatible_id = const_cast<char *>(compatible_id);
    return r;
}

// One driver-database record with the answers expected of both classifiers; `why` labels a
// failure, as all rows fail at the same source line.
struct RecordCase {
    const char *why;
    std::uint16_t vid, pid;
    const char *desc, *driver, *compatible_id;
    // The two answers are separate. The fixed pair with a rejected word is the one row that is
    // charge-only yet not Android; in the other rows a charge-only 1 comes with an Android 1.
    int charge_only;  // is_charge_only_android_device
    int android;      // is_android_wdi_device
};

// Class ff is USB's vendor-specific class; subclass 42 with protocol 01 is what ADB interfaces
// report.
constexpr const char *ADB_ID = "USB\\Class_ff&SubClass_42&Prot_01";
// Class 06 is USB's still-image class, under which MTP interfaces commonly appear.
constexpr const char *MTP_ID = "USB\\Class_06&SubClass_01&Prot_01";
// Neither still image nor vendor-specific, and no subclass that reads as either.
constexpr const char *OTHER_ID = "USB\\Class_0a&SubClass_00&Prot_00";

// The rows pin down a precedence. Vendor 0x18D1 is settled first: Android, never charge-only. The
// pair 0x12D1:0x107E is charge-only even with a rejected word, but that word still makes it not
// Android. For the other records an unlisted vendor or a rejected description gives 0 for both,
// whatever the driver or class says. After that the MTP driver, class 06 or ff, or a brand of the
// record's own vendor makes it charge-only and Android, and an Android keyword alone makes it
// Android only.
TEST(AndroidRecord, RulesApplyInTheirOrder) {
    // The LG rows show how exact the keywords are: "LG-H870" and "LG V30" match through the
    // character after "LG", while in "LGE" that character is 'E', so neither form fits and both
    // answers are 0.
    const RecordCase cases[] = {
        {"google: no keyword applies, never charge-only", 0x18D1, 0x4EE7, "Modem", nullptr, nullptr,
         0, 1},
        {"google with every charge-only sign", 0x18D1, 0x4EE7, "Pixel", "WpdMtp", MTP_ID, 0, 1},
        {"google, all texts null", 0x18D1, 0x4EE2, nullptr, nullptr, nullptr, 0, 1},
        {"google, 9008 is no reason to reject", 0x18D1, 0x9008, "QDLoader 9008", nullptr, nullptr,
         0, 1},
        {"fixed charge-only pair despite a rejected word", 0x12D1, 0x107E, "HUAWEI Mobile Modem",
         nullptr, nullptr, 1, 0},
        {"fixed charge-only pair, texts null", 0x12D1, 0x107E, nullptr, nullptr, nullptr, 1, 1},
        {"neighbour of the fixed pair, texts null", 0x12D1, 0x107F, nullptr, nullptr, nullptr, 0,
         0},
        {"same PID, other vendor", 0x339B, 0x107E, nullptr, nullptr, nullptr, 0, 0},
        {"listed vendor, texts empty", 0x2717, 0xFF48, "", "", "", 0, 0},
        {"unlisted vendor saying android", 0x1234, 0x5678, "Android ADB Interface", "WpdMtp",
         ADB_ID, 0, 0},
        {"rejected before the MTP driver", 0x04E8, 0x6860, "SAMSUNG Mobile Modem", "WpdMtp", MTP_ID,
         0, 0},
        {"9008 rejected for a listed vendor", 0x05C6, 0x9008, "Qualcomm HS-USB QDLoader 9008",
         nullptr, ADB_ID, 0, 0},
        {"'hid' inside a word rejects", 0x04E8, 0x6860, "Galaxy Hidden Port", nullptr, ADB_ID, 0,
         0},
        {"MTP driver, case folded", 0x0FCE, 0x01F4, "Unknown", "WPDMTP", nullptr, 1, 1},
        {"still-image class", 0x0FCE, 0x01F4, "Unknown", "usbccgp", MTP_ID, 1, 1},
        {"vendor class, no brand, null description", 0x2717, 0xFF48, nullptr, nullptr, ADB_ID, 1,
         1},
        {"qualcomm, vendor class, no brand", 0x05C6, 0x9039, "Unknown Device", nullptr, ADB_ID, 1,
         1},
        {"qualcomm, other class, other driver", 0x05C6, 0x9039, "Unknown Device", "USBSTOR",
         OTHER_ID, 0, 0},
        {"qualcomm has no brands, not even another maker's", 0x05C6, 0x9039, "Samsung Galaxy",
         nullptr, OTHER_ID, 0, 0},
        {"brand of another maker does not count", 0x04E8, 0x6860, "HUAWEI P30", nullptr, OTHER_ID,
         0, 0},
        {"not charge-only but an android description", 0x0FCE, 0x01F4, "Android ADB Interface",
         nullptr, nullptr, 0, 1},
        {"'adb' inside a word counts as android", 0x0FCE, 0x01F4, "Roadblock", nullptr, nullptr, 0,
         1},
        {"LG- model", 0x1004, 0x633E, "LG-H870", nullptr, nullptr, 1, 1},
        {"LG blank model", 0x1004, 0x633E, "LG V30", nullptr, nullptr, 1, 1},
        {"LGE alone matches no LG keyword", 0x1004, 0x633E, "LGE", nullptr, nullptr, 0, 0},
        {"LGE with a description keyword", 0x1004, 0x633E, "LGE Android Phone", nullptr, nullptr, 0,
         1},
        {"moto needs its blank", 0x22B8, 0x2E82, "MotoG", nullptr, nullptr, 0, 0},
        {"moto with its blank", 0x22B8, 0x2E82, "Moto G Power", nullptr, nullptr, 1, 1},
        {"motorola its own keyword", 0x22B8, 0x2E82, "Motorola Edge", nullptr, nullptr, 1, 1},
        // The class is read from its own field: mass storage's subclass 06 (SCSI) is not the
        // still-image class.
        {"subclass 06 is not class 06", 0x2717, 0x0001, "Unknown", nullptr,
         "USB\\Class_08&SubClass_06&Prot_50", 0, 0},
        {"SAMSUNG upper case", 0x04E8, 0x6860, "SAMSUNG Mobile USB Composite Device", nullptr,
         nullptr, 1, 1},
    };
    for (const RecordCase &c : cases) {
        const wdi_device_info r = record(c.vid, c.pid, c.desc, c.driver, c.compatible_id);
        EXPECT_EQ(is_charge_only_android_device(&r), c.charge_only) << c.why;
        EXPECT_EQ(is_android_wdi_device(&r), c.android) << c.why;
    }
}

// Qualcomm has no brands, so the compatible ID's class alone makes its record charge-only.
TEST(AndroidRecord, CompatibleClassIsReadFromItsOwnField) {
    // The class field must start the text or follow the backslash, and its value must be exactly
    // two digits, ended by '&' or the end of the text. A plain search for "class_06" would also
    // hit "SubClass_06" and "MyClass_06", and would accept "Class_061" by its first two digits.
    struct Case {
        const char *compatible_id;
        int charge_only;
    } cases[] = {
        {"USB\\Class_06&SubClass_01&Prot_01", 1},
        {"USB\\CLASS_06&SUBCLASS_01&PROT_01", 1},
        {"USB\\Class_06", 1},
        {"Class_06&SubClass_01", 1},
        {"USB\\Class_ff&SubClass_42&Prot_01", 1},
        {"USB\\Class_FF", 1},
        {"USB\\Class_08&SubClass_06&Prot_50", 0},  // mass storage, SCSI
        {"USB\\Class_08&SubClass_ff&Prot_50", 0},
        {"USB\\Class_0a&SubClass_06", 0},
        {"USB\\Class_061&SubClass_00", 0},
        {"USB\\Class_0&SubClass_06", 0},
        {"USB\\Class_&SubClass_ff", 0},
        {"USB\\DevClass_ff&SubClass_00", 0},
        {"USB\\MyClass_06", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases) {
        // The null driver and a description with no rejected word keep the other rules silent, so
        // the result follows the compatible ID alone.
        const wdi_device_info r =
            record(0x05C6, 0x9039, "Unknown Device", nullptr, c.compatible_id);
        EXPECT_EQ(is_charge_only_android_device(&r), c.charge_only)
            << (c.compatible_id ? c.compatible_id : "(null)");
    }
}

TEST(AndroidRecord, EveryBrandKeywordCountsForItsOwnVendorOnly) {
    struct Brand {
        std::uint16_t vid;
        const char *desc;
    };
    // Keywords are tied to a vendor ID, not to a maker, so "HUAWEI" and "Honor" are tried under
    // both 0x12D1 and 0x339B. "RedMagic" and "Red Magic" each need a row, since matching does not
    // skip blanks.
    const Brand brands[] = {
        {0x04E8, "SAMSUNG Phone"}, {0x04E8, "Galaxy S24"},    {0x0B05, "ZenFone 10"},
        {0x0B05, "ROG Phone 8"},   {0x0BB4, "HTC U12"},       {0x0FCE, "Xperia 1 V"},
        {0x1004, "LG G8"},         {0x1004, "LG-M700"},       {0x12D1, "HUAWEI Mate"},
        {0x12D1, "HONOR 90"},      {0x339B, "HUAWEI nova"},   {0x339B, "Honor Magic"},
        {0x17EF, "Lenovo Tab"},    {0x19D2, "ZTE Blade"},     {0x19D2, "nubia Z50"},
        {0x19D2, "RedMagic 9"},    {0x19D2, "Red Magic 8"},   {0x1BBB, "TCL 40"},
        {0x1BBB, "Alcatel 1"},     {0x22B8, "Motorola Edge"}, {0x22B8, "moto g84"},
        {0x22D9, "OPPO Find"},     {0x22D9, "realme GT"},     {0x2717, "Xiaomi 14"},
        {0x2717, "Redmi Note"},    {0x2717, "POCO F6"},       {0x2A45, "MEIZU 21"},
        {0x2A70, "OnePlus 12"},    {0x2D95, "vivo X100"},     {0x2D95, "iQOO 12"},
    };
    for (const Brand &b : brands) {
        // OTHER_ID and the null driver rule out the class and driver signs, and product 0x0001
        // avoids the fixed pair of 0x12D1, so only the brand can give 1.
        const wdi_device_info own = record(b.vid, 0x0001, b.desc, nullptr, OTHER_ID);
        EXPECT_EQ(is_charge_only_android_device(&own), 1) << b.desc;
        // Qualcomm is listed but has no brands, so no maker's name makes it charge-only.
        const wdi_device_info other = record(0x05C6, 0x0001, b.desc, nullptr, OTHER_ID);
        EXPECT_EQ(is_charge_only_android_device(&other), 0) << b.desc;
    }
}

// A null record differs from one with null texts: the latter still has a vendor ID and can be
// Android, as the 0x18D1 row shows, while here there is nothing to judge and both answers must be
// 0 without a dereference.
TEST(AndroidRecord, NullRecordIsNeither) {
    EXPECT_EQ(is_charge_only_android_device(nullptr), 0);
    EXPECT_EQ(is_android_wdi_device(nullptr), 0);
}

}  // namespace
