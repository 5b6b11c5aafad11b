/*
 * Turns a USB device into an open handle ready for bulk transfers. The descriptors are searched
 * before the device is opened, so one without a matching interface is dropped without touching its
 * driver. Then come open, claim and, where needed, the alternate setting; a failure at any step
 * undoes the earlier ones and returns null.
 */
#include "bridge/accessory_open.h"

#include "base/log.h"
#include "driver/android_ids.h"
#include "driver/winusb_provisioning.h"

constexpr std::uint8_t ACCESSORY_CLASS = 0xFF, ACCESSORY_SUBCLASS = 0xFF;

// The first bulk IN and the first bulk OUT endpoint of a setting that qualifies; 0 or -1.
static int accessory_endpoints(const libusb_interface_descriptor *alt, accessory_iface *out) {
    if (alt->bInterfaceClass != ACCESSORY_CLASS || alt->bInterfaceSubClass != ACCESSORY_SUBCLASS ||
        alt->bNumEndpoints < 2)
        return -1;
    int haveIn = 0, haveOut = 0;
    // The first of each direction wins: bulk endpoints 0x81, 0x02, 0x83 give ep_in 0x81 and ep_out
    // 0x02.
    for (int e = 0; e < alt->bNumEndpoints; e++) {
        const libusb_endpoint_descriptor *ep = &alt->endpoint[e];
        if ((ep->bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if (ep->bEndpointAddress & LIBUSB_ENDPOINT_IN) {
            if (!haveIn) out->ep_in = ep->bEndpointAddress;
            haveIn = 1;
        } else {
            if (!haveOut) out->ep_out = ep->bEndpointAddress;
            haveOut = 1;
        }
    }
    // A rejected setting may leave one address in *out; a later match overwrites both.
    if (!haveIn || !haveOut) return -1;
    out->number = alt->bInterfaceNumber;
    out->alt_setting = alt->bAlternateSetting;
    return 0;
}

int accessory_find_interface(libusb_device *dev, accessory_iface *out) {
    libusb_config_descriptor *config = nullptr;
    // Falls back to the first configuration when the active one cannot be read, as on an
    // unconfigured device.
    if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
        libusb_get_config_descriptor(dev, 0, &config) != 0)
        return -1;
    int found = -1;
    for (int i = 0; i < config->bNumInterfaces && found != 0; i++) {
        const libusb_interface *iface = &config->interface[i];
        for (int a = 0; a < iface->num_altsetting && found != 0; a++)
            found = accessory_endpoints(&iface->altsetting[a], out);
    }
    libusb_free_config_descriptor(config);
    return found;
}

libusb_device_handle *accessory_open(libusb_device *dev, const libusb_device_descriptor *desc,
                                     accessory_iface *iface) {
    // Filled locally, so the caller's *iface changes only on success.
    accessory_iface acc;
    if (accessory_find_interface(dev, &acc) != 0) return nullptr;
    libusb_device_handle *h = nullptr;
    int rc = libusb_open(dev, &h);
    if (rc != 0) {
        // Where no driver can be installed, a user without access is told how to get it.
        report_open_denied(VID_GOOGLE, desc->idProduct, rc);
        ensure_winusb_driver(VID_GOOGLE, desc->idProduct);
        return nullptr;
    }
    rc = libusb_claim_interface(h, acc.number);
    if (rc != 0) {
        logE("failed to claim interface %d: %s (%d)", acc.number, libusb_error_name(rc), rc);
        libusb_close(h);
        ensure_winusb_driver(desc->idVendor, desc->idProduct);
        return nullptr;
    }
    // Setting 0 is the default, so only another one is selected; libusb requires the claim first.
    if (acc.alt_setting != 0) {
        rc = libusb_set_interface_alt_setting(h, acc.number, acc.alt_setting);
        if (rc != 0) {
            logE("failed to select interface %d alt %d: %s (%d)", acc.number, acc.alt_setting,
                 libusb_error_name(rc), rc);
            // Unlike a failed open or claim, this does not go to driver provisioning: the
            // interface was already claimed.
            libusb_release_interface(h, acc.number);
            libusb_close(h);
            return nullptr;
        }
    }
    *iface = acc;
    logI("accessory device open: EP IN 0x%02X, EP OUT 0x%02X", acc.ep_in, acc.ep_out);
    return h;
}
