// One way for every test to spell a record of the driver database: its pair, whether it is an
// interface of a composite device, and its texts, any of which may be null.
#pragma once

#include <cstdint>

#include "driver/wdi.h"
#include "wdi_scripted.h"

// A record that points at the texts given (they must outlive it), for the code that reads one
// record: the predicates, the INF writer, the driver layer's own calls.
inline wdi_device_info wdi_record(std::uint16_t vid, std::uint16_t pid, int composite,
                                  const char *desc, const char *driver, const char *hwid,
                                  const char *compat = nullptr) {
    wdi_device_info r{};
    r.vid = vid;
    r.pid = pid;
    r.is_composite = composite;
    r.desc = const_cast<char *>(desc);
    r.driver = const_cast<char *>(driver);
    r.hardware_id = const_cast<char *>(hwid);
    r.compatible_id = const_cast<char *>(compat);
    return r;
}

// The same record for the scripted database, which copies it into every list it makes.
inline wdi_scripted::Record rec(std::uint16_t vid, std::uint16_t pid, int composite,
                                const char *desc, const char *driver, const char *hwid,
                                const char *compat = nullptr) {
    wdi_scripted::Record r;
    r.vid = vid;
    r.pid = pid;
    r.is_composite = composite;
    r.desc = desc;
    r.driver = driver;
    r.hardware_id = hwid;
    r.compatible_id = compat;
    return r;
}
