// The INF of a WinUSB package for one device or one interface of a composite device, written
// the same way by every driver-layer backend.
#pragma once

#include <cstddef>

#include "driver/wdi.h"

constexpr std::size_t WINUSB_INF_MAX = 8192;  // the INF text, with room for a long description
constexpr const char *WINUSB_KMDF_VERSION = "1.11";
constexpr const char *WINUSB_DRIVER_VERSION = "1.0.0.0";

struct winusb_inf_params {
    const char *inf_name;        // e.g. "varcelle_18d1_4ee7.inf"
    const char *description;     // the device's description; null: a neutral name is used
    const char *manufacturer;    // the vendor name of the package
    const char *device_id;       // from winusb_device_id
    const char *interface_guid;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
    const char *driver_date;     // "MM/DD/YYYY"
    const char *driver_version;  // "a.b.c.d"
};

// The INF text into buf (CR LF line ends, no line end after the last line). Its length, or -1
// when it does not fit.
int winusb_inf_text(const winusb_inf_params *p, char *buf, std::size_t size);

// The longest device ID, with its terminating zero: that of an interface.
constexpr std::size_t WINUSB_DEVICE_ID_SIZE = sizeof "VID_FFFF&PID_FFFF&MI_FF";

// "VID_%04X&PID_%04X&MI_%02X" for an interface of a composite device (the number taken from its
// hardware ID), "VID_%04X&PID_%04X" for a whole device.
void winusb_device_id(const wdi_device_info *dev, char *buf, std::size_t size);

// The catalog's name: the INF name with the extension .cat. 0, or -1 when it does not fit.
int winusb_cat_name(const char *inf_name, char *buf, std::size_t size);

// Today's date as "MM/DD/YYYY", the form of an INF's driver date.
void winusb_driver_date(char *buf, std::size_t size);

// Writes the INF for `dev` as `inf_name` into the directory `dir`, with the interface GUID
// given. WDI_SUCCESS, or WDI_ERROR_OVERFLOW / WDI_ERROR_IO / WDI_ERROR_ACCESS.
int winusb_inf_write(const char *dir, const char *inf_name, const wdi_device_info *dev,
                     const char *manufacturer, const char *interface_guid);
