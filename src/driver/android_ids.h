// Telling Android phones from other USB devices: by USB descriptors for the poll loop, and by
// driver-database records for the driver scan and the installer. All predicates return 1 or 0.
// They are pure functions of their arguments and the constant tables below, so any thread may
// call them, except is_phone_candidate: it also reads the handled-device list, which belongs to
// the poll loop's thread (or a command's main thread), so only that thread calls it.
#pragma once

#include <array>
#include <cstdint>

#include <libusb.h>

#include "driver/wdi.h"

// Google, and every device in accessory mode.
constexpr std::uint16_t VID_GOOGLE = 0x18D1;
// A Huawei product that is treated as a charge-only phone everywhere.
constexpr std::uint16_t VID_HUAWEI = 0x12D1;
constexpr std::uint16_t PID_HUAWEI_CHARGE_ONLY = 0x107E;

// Products of vendor 0x18D1 that a phone in accessory mode shows (0x2D01 and 0x2D05 with ADB
// beside the accessory). 0x2D02 and 0x2D03 are audio-only and carry no accessory interface.
inline constexpr std::array<std::uint16_t, 4> accessory_pids = {0x2D00, 0x2D01, 0x2D04, 0x2D05};

// Vendor IDs of Android phone makers.
inline constexpr std::array<std::uint16_t, 18> vendors = {
    0x18D1,  // Google
    0x04E8,  // Samsung
    0x0BB4,  // HTC
    0x12D1,  // Huawei
    0x339B,  // Honor
    0x2717,  // Xiaomi
    0x22D9,  // OPPO
    0x2D95,  // vivo
    0x2A70,  // OnePlus
    0x0FCE,  // Sony
    0x1004,  // LG
    0x22B8,  // Motorola
    0x17EF,  // Lenovo
    0x19D2,  // ZTE
    0x0B05,  // ASUS
    0x2A45,  // Meizu
    0x1BBB,  // TCL / Alcatel
    0x05C6,  // Qualcomm
};

// A description containing any of these is not a phone's: modems, network adapters, input,
// audio, cameras, storage, serial and diagnostic ports, flashing modes.
inline constexpr std::array<const char *, 28> rejected = {
    "modem",     "mobile connect", "broadband", "rndis",   "ethernet", "network",  "wireless",
    "bluetooth", "keyboard",       "mouse",     "hid",     "audio",    "speaker",  "headset",
    "printer",   "camera",         "webcam",    "storage", "disk",     "serial",   "uart",
    "diag",      "9008",           "900e",      "dock",    "dfu",      "fastboot", "bootloader",
};

inline constexpr std::array<const char *, 5> android_description_keywords = {
    "android", "adb", "mtp", "hdb", "hisuite",
};

// Brand names that make a record of the maker's own vendor ID a charge-only phone. The list of
// keywords ends at the first null.
struct vendor_brands {
    std::uint16_t vid;
    std::array<const char *, 4> keywords;
};

inline constexpr std::array<vendor_brands, 17> brand_keywords = {{
    {0x04E8, {"samsung", "galaxy"}},
    {0x0B05, {"zenfone", "rog phone"}},
    {0x0BB4, {"htc"}},
    {0x0FCE, {"xperia"}},
    {0x1004, {"lg ", "lg-"}},  // the separator keeps "LGE" alone from matching
    {0x12D1, {"huawei", "honor"}},
    {0x339B, {"huawei", "honor"}},
    {0x17EF, {"lenovo"}},
    {0x19D2, {"zte", "nubia", "redmagic", "red magic"}},
    {0x1BBB, {"tcl", "alcatel"}},
    {0x22B8, {"motorola", "moto "}},
    {0x22D9, {"oppo", "realme"}},
    {0x2717, {"xiaomi", "redmi", "poco"}},
    {0x2A45, {"meizu"}},
    {0x2A70, {"oneplus"}},
    {0x2D95, {"vivo", "iqoo"}},
    {0x05C6, {}},  // Qualcomm: its chips are in too many brands for a name to tell
}};

// Whether word occurs in text, folding only ASCII A-Z; other bytes (UTF-8 included) compare as
// they are. A null or empty text, or a null word, gives 0.
int contains_nocase(const char *text, const char *word);

int is_android_vendor(std::uint16_t vid);
int is_charge_only_pair(std::uint16_t vid, std::uint16_t pid);
int is_accessory_pair(std::uint16_t vid, std::uint16_t pid);  // a phone in accessory mode
int is_rejected_description(const char *desc);
int is_android_description(const char *desc);

// The rule that decided about a driver-database record, so that a listing can say why.
enum record_rule {
    RECORD_NO_RULE,           // no rule holds: not a phone
    RECORD_NOT_MAKER,         // its vendor is not a phone maker's
    RECORD_GOOGLE,            // vendor 0x18D1: a phone, never charge-only
    RECORD_REJECTED,          // its description names something other than a phone
    RECORD_CHARGE_ONLY_PAIR,  // 0x12D1:0x107E
    RECORD_MTP_DRIVER,        // Windows' portable-device MTP driver serves it
    RECORD_STILL_IMAGE,       // compatible class 06
    RECORD_BRAND,             // its maker's brand in the description
    RECORD_VENDOR_CLASS,      // compatible class FF
    RECORD_ANDROID_KEYWORD,   // "android", "adb", "mtp", ... in the description
};
// The step of the charge-only test that decided; a charge-only rule or why not.
record_rule charge_only_rule(const wdi_device_info *dev);
// The step of the driver scan's filter that decided.
record_rule android_wdi_rule(const wdi_device_info *dev);
int record_rule_is_charge_only(record_rule rule);
int record_rule_is_android(record_rule rule);

// Driver-database records. A null record is neither.
int is_charge_only_android_device(const wdi_device_info *dev);
int is_android_wdi_device(const wdi_device_info *dev);

// Why the poll loop takes a device that is not in accessory mode for a phone, or why not.
enum candidate_rule {
    CANDIDATE_NO_DESCRIPTOR,  // no: no device descriptor to judge
    CANDIDATE_HUB,            // no: hubs never are
    CANDIDATE_GOOGLE,         // vendor 0x18D1
    CANDIDATE_CHARGE_ONLY,    // the charge-only pair 0x12D1:0x107E
    CANDIDATE_HANDLED,        // its driver was found usable or queued already
    CANDIDATE_NO_CONFIG,      // no: no configuration descriptor could be read
    CANDIDATE_ADB,            // an Android debug-bridge interface
    CANDIDATE_MTP,            // a still-image (MTP) interface
    CANDIDATE_VENDOR_BULK,    // a vendor-class interface with a bulk endpoint
    CANDIDATE_VENDOR_MAKER,   // a vendor-class interface of a listed phone maker
    CANDIDATE_NO_INTERFACE,   // no: no interface has a phone's signature
};
// By identity, the handled list, then the interface signatures of its configuration.
candidate_rule phone_candidate_rule(libusb_device *dev, const libusb_device_descriptor *desc);
int candidate_rule_accepts(candidate_rule rule);

// The poll loop's test for a device that is not in accessory mode.
int is_phone_candidate(libusb_device *dev, const libusb_device_descriptor *desc);
