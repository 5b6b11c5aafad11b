// A record of the Windows driver database (one device or interface), as the driver layer lists it.
#pragma once

#include <cstdint>

struct wdi_device_info {
    struct wdi_device_info *next;  // the next record of the list, or null
    std::uint16_t vid;
    std::uint16_t pid;
    int is_composite;   // the record is an interface of a composite device
    char *desc;         // device description, UTF-8; may be null
    char *driver;       // name of the bound driver service; may be null
    char *hardware_id;  // may be null
    // The first compatible ID, e.g. "USB\Class_ff&SubClass_42&Prot_01"; may be null.
    char *compatible_id;
};
