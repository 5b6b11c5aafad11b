// The records of a driver-layer device list, allocated and freed the same way by every backend.
#pragma once

#include <cstdint>

#include "driver/wdi.h"

// A record with copies of the texts (each may be null); null when memory runs out.
wdi_device_info *wdi_record_new(std::uint16_t vid, std::uint16_t pid, int is_composite,
                                const char *desc, const char *driver, const char *hardware_id,
                                const char *compatible_id);
// Frees every record of the list and its texts.
void wdi_records_free(wdi_device_info *list);
