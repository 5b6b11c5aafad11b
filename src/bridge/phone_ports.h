// Which port each phone is served on. A phone is known by its USB serial number or, when it has
// none, by where it is plugged in (its bus and the ports from the root hub down). The port it is
// given stays its own while the program runs, so a phone that comes back after an unplug finds
// its clients' port again.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <string>
#include <vector>

constexpr std::size_t PHONE_KEY_MAX = 160;

// The name a phone is known by, into `out`: its serial number, read through the open handle,
// or "B-P.P.P" (bus B, port path P.P.P; "B" alone where libusb gives no path). Bytes that are
// not printable ASCII, or are blanks, become '?'. 1 when it is a serial number, 0 otherwise.
int phone_key(libusb_device *dev, libusb_device_handle *h, const libusb_device_descriptor *desc,
              char *out, std::size_t size);

// The ports given so far. Used by the poll loop's thread alone.
struct phone_ports {
    struct given {
        std::string key;
        int port;
    };
    std::vector<given> known;
};

// The port of the phone known as `key`: the one it was given before; else the port pinned to
// it; else g_listenPort when no phone has it and no pin holds it (the first phone); else the
// lowest port above g_listenPort that no phone has and no pin holds. -1 when none is left.
int phone_port_for(phone_ports *book, const char *key);
