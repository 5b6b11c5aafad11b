/*
 * Derives a key for a phone and maps it to a port. The key from phone_key goes to phone_port_for,
 * which tries the book, then the pins, then searches upwards from g_listenPort. Entries are never
 * removed, so the search also skips ports of phones that have left.
 */
#include "bridge/phone_ports.h"

#include <cstdio>

#include "base/port_pins.h"
#include "base/run_state.h"

namespace {

constexpr int PORT_PATH_MAX = 8;  // USB allows 7 tiers below the root hub
constexpr int PORT_TOP = 65535;

void printable(char *s) {
    for (; *s != '\0'; ++s)
        if (*s <= ' ' || *s > '~') *s = '?';
}

int port_given(const phone_ports *book, int port) {
    for (const phone_ports::given &g : book->known)
        if (g.port == port) return 1;
    return 0;
}

int port_free(const phone_ports *book, int port) {
    return !port_given(book, port) && !port_pin_holds(port);
}

}  // namespace

int phone_key(libusb_device *dev, libusb_device_handle *h, const libusb_device_descriptor *desc,
              char *out, std::size_t size) {
    unsigned char serial[128];
    if (desc->iSerialNumber != 0 &&
        libusb_get_string_descriptor_ascii(h, desc->iSerialNumber, serial, sizeof serial) > 0) {
        snprintf(out, size, "%s", reinterpret_cast<char *>(serial));
        printable(out);
        return 1;
    }
    std::uint8_t ports[PORT_PATH_MAX];
    int n = libusb_get_port_numbers(dev, ports, PORT_PATH_MAX);
    std::size_t used = 0;
    int w = snprintf(out, size, "%u", libusb_get_bus_number(dev));
    // `used` grows by the previous write before the next, and a truncated write ends the loop, so
    // `out + used` stays inside the buffer. Bus 1 with ports 2 and 4 gives "1-2.4"; a negative `n`
    // leaves the bus alone.
    for (int i = 0; i < n && w >= 0 && (used += static_cast<std::size_t>(w)) < size; ++i)
        w = snprintf(out + used, size - used, i == 0 ? "-%u" : ".%u", ports[i]);
    return 0;
}

int phone_port_for(phone_ports *book, const char *key) {
    for (const phone_ports::given &g : book->known)
        if (g.key == key) return g.port;
    int port = port_pin_find(key);
    if (port == 0) {
        port = g_listenPort;
        // With 8088 given and 8089 pinned, this stops at 8090.
        while (port <= PORT_TOP && !port_free(book, port))
            ++port;
        if (port > PORT_TOP) return -1;
    }
    book->known.push_back({key, port});
    return port;
}
