// Inside the Windows driver layer: the pieces of the device list that tests reach directly.
#pragma once

#include <cwchar>

#include <windows.h>

#include <setupapi.h>

#include "driver/wdi.h"

// A registry property of a device on the heap (free), with room for the two closing zeros of a
// multi-string; null when the device has no such property or memory runs out.
wchar_t *wdi_read_property(HDEVINFO set, SP_DEVINFO_DATA *dev, DWORD property);

// A record from one device's registry properties as SetupAPI gives them: description and service
// as UTF-16 texts, hardware and compatible IDs as UTF-16 multi-strings (each may be null). The
// texts become UTF-8; the first ID of each list is kept; VID and PID are read from the first
// hardware ID (0 when it names none); an "MI_" in it marks an interface of a composite device.
// Null when memory runs out.
wdi_device_info *wdi_record_from_properties(const wchar_t *desc, const wchar_t *service,
                                            const wchar_t *hardware_ids,
                                            const wchar_t *compatible_ids);

// The present devices of one enumerator ("USB" for the driver database; null: every device),
// filtered by the options. As wdi_create_list: WDI_ERROR_NOT_FOUND when none is left.
int wdi_list_enumerator(const wchar_t *enumerator, const wdi_options_create_list *options,
                        wdi_device_info **list);
