// Telling Android phones from other USB devices: by USB descriptors for the poll loop, and by
// driver-database records for the driver scan and the installer. Pure functions of their
// arguments and the constant tables below (plus the handled-device list for
// is_phone_candidate), so any thread may call them. All predicates return 1 or 0.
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

// Driver-database records. A null record is neither.
int is_charge_only_android_device(const wdi_device_info *dev);
int is_android_wdi_device(const wdi_device_info *dev);

// The poll loop's test for a device that is not in accessory mode: by identity, the handled
// list, then the interface signatures of its configuration.
int is_phone_candidate(libusb_device *dev, const libusb_device_descriptor *desc);
