// Opening a phone in accessory mode the way a host program does, for tests and benchmarks.
#include "usbsim.h"

namespace usbsim {

namespace {

// The first accessory interface of a configuration: class and subclass 0xFF, with a bulk IN
// and a bulk OUT endpoint at one of its alternate settings.
bool find_accessory(const libusb_config_descriptor *c, Accessory *out, int *alt) {
    for (int i = 0; i < c->bNumInterfaces; i++) {
        for (int a = 0; a < c->interface[i].num_altsetting; a++) {
            const libusb_interface_descriptor &d = c->interface[i].altsetting[a];
            if (d.bInterfaceClass != 0xFF || d.bInterfaceSubClass != 0xFF) continue;
            std::uint8_t in = 0, ep_out = 0;
            for (int e = 0; e < d.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor &ep = d.endpoint[e];
                if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN)
                    in = in ? in : ep.bEndpointAddress;
                else
                    ep_out = ep_out ? ep_out : ep.bEndpointAddress;
            }
            if (in && ep_out) {
                out->iface = d.bInterfaceNumber;
                out->ep_in = in;
                out->ep_out = ep_out;
                *alt = d.bAlternateSetting;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int open_accessory(libusb_context *ctx, int id, Accessory *out) {
    *out = Accessory();
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device *dev = nullptr;
    for (ssize_t i = 0; i < n && !dev; i++)
        if (libusb_get_device_address(list[i]) == address(id)) dev = list[i];
    Accessory found;
    int alt = 0;
    libusb_config_descriptor *c = nullptr;
    bool ok = dev && libusb_get_active_config_descriptor(dev, &c) == 0;
    if (ok) {
        ok = find_accessory(c, &found, &alt);
        libusb_free_config_descriptor(c);
    }
    if (ok) ok = libusb_open(dev, &found.handle) == 0;
    if (n >= 0) libusb_free_device_list(list, 1);
    if (!ok) return -1;
    if (libusb_claim_interface(found.handle, found.iface) != 0 ||
        (alt != 0 && libusb_set_interface_alt_setting(found.handle, found.iface, alt) != 0)) {
        libusb_close(found.handle);
        return -1;
    }
    *out = found;
    return 0;
}

}  // namespace usbsim
