/*
 * Keeps the serial-to-port pins in a fixed table whose first g_pinCount entries are live. Adding
 * keeps serials and ports unique, so a lookup can stop at its first match. Ports are not
 * range-checked here; callers pass a nonzero one, since port_pin_find answers 0 for an unpinned
 * serial.
 */
#include "base/port_pins.h"

#include <cstdio>
#include <cstring>

namespace {

port_pin g_pins[PORT_PINS_MAX];
int g_pinCount = 0;

int serial_nameable(const char *serial) {
    std::size_t n = strlen(serial);
    if (n == 0 || n > PIN_SERIAL_MAX) return 0;
    for (const char *c = serial; *c != '\0'; ++c)
        if (*c <= ' ' || *c > '~' || *c == '"') return 0;
    return 1;
}

}  // namespace

int port_pin_add(const char *serial, int port) {
    if (!serial_nameable(serial)) return -1;
    port_pin *same = nullptr;
    // Runs through the whole table even after the serial is found, as a later entry may hold the
    // port: with A=9000 and B=9001, adding A=9001 returns -1 and A keeps 9000.
    for (int i = 0; i < g_pinCount; ++i) {
        if (strcmp(g_pins[i].serial, serial) == 0)
            same = &g_pins[i];
        else if (g_pins[i].port == port)
            return -1;
    }
    if (same == nullptr) {
        if (g_pinCount == PORT_PINS_MAX) return -1;
        same = &g_pins[g_pinCount++];
        snprintf(same->serial, sizeof same->serial, "%s", serial);
    }
    same->port = port;
    return 0;
}

int port_pin_find(const char *serial) {
    for (int i = 0; i < g_pinCount; ++i)
        if (strcmp(g_pins[i].serial, serial) == 0) return g_pins[i].port;
    return 0;
}

int port_pin_holds(int port) {
    for (int i = 0; i < g_pinCount; ++i)
        if (g_pins[i].port == port) return 1;
    return 0;
}

int port_pin_count() { return g_pinCount; }

const port_pin *port_pin_at(int i) { return i >= 0 && i < g_pinCount ? &g_pins[i] : nullptr; }

void port_pins_clear() { g_pinCount = 0; }

int port_pins_words(char *out, std::size_t size) {
    std::size_t used = 0;
    if (size == 0) return -1;
    out[0] = '\0';
    for (int i = 0; i < g_pinCount; ++i) {
        int n = snprintf(out + used, size - used, " -s %s=%d", g_pins[i].serial, g_pins[i].port);
        // snprintf returns the full length without the terminator, so equality is already a cut: "
        // -s AB=9000" gives 11 and needs 12 bytes.
        if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
            out[0] = '\0';
            return -1;
        }
        used += static_cast<std::size_t>(n);
    }
    return 0;
}
