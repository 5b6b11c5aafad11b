// How this program introduces itself to a phone in the accessory handshake. Android hands the
// accessory to the app whose accessory filter declares the same manufacturer, model and version,
// so the companion app (docs/phone-app.md) must declare exactly these texts.
#pragma once

#include <array>

enum aoa_string_index {
    AOA_STRING_MANUFACTURER = 0,
    AOA_STRING_MODEL = 1,
    AOA_STRING_DESCRIPTION = 2,
    AOA_STRING_VERSION = 3,
    AOA_STRING_URI = 4,  // where a phone without the app sends its user
    AOA_STRING_SERIAL = 5,
    AOA_STRING_COUNT = 6,
};

// The identification strings in the order they are sent, index 0 first. All UTF-8.
inline constexpr std::array<const char *, AOA_STRING_COUNT> aoa_identity = {
    "com.dorvanta.varcelle",  // the maker's domain reversed, then the program
    "Varcelle",               // the same text as the Windows service name
    u8"DorvantaUSB配件",
    "1.0",
    "https://dorvanta.com/varcelle",
    "VARCELLE0001",
};
