// Opening a phone that is in accessory mode: finding its accessory interface and bulk endpoints,
// opening and claiming it, and handing a phone that cannot be reached to driver provisioning.
#pragma once

#include <cstdint>

#include <libusb.h>

// Where the accessory's bulk endpoints are: the first qualifying alternate setting.
struct accessory_iface {
    int number;       // bInterfaceNumber
    int alt_setting;  // bAlternateSetting
    std::uint8_t ep_in, ep_out;
};

// Finds the first alternate setting of class 0xFF, subclass 0xFF with at least two endpoints,
// a bulk IN and a bulk OUT among them. 0 and *out filled, -1 when the configuration cannot be
// read or nothing qualifies. Logs nothing.
int accessory_find_interface(libusb_device *dev, accessory_iface *out);

// Opens the phone, claims its accessory interface and selects its alternate setting; where its
// endpoints are goes to *iface. The open handle, or null when the device is given up on for this
// pass (with its own log line where there is one).
libusb_device_handle *accessory_open(libusb_device *dev, const libusb_device_descriptor *desc,
                                     accessory_iface *iface);
