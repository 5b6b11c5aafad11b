// Phones pinned to ports by the user ("-s SERIAL=PORT"): set by the options before the run
// starts and only read afterwards, so the table needs no lock.
#pragma once

#include <cstddef>

constexpr int PORT_PINS_MAX = 64;
// A serial number as a pin names it: printable ASCII without blanks or quotes, so that a pin
// can be written into a command line (the service's, an elevated copy's) and read back alike.
constexpr std::size_t PIN_SERIAL_MAX = 126;

struct port_pin {
    char serial[PIN_SERIAL_MAX + 1];
    int port;
};

// Pins `serial` to `port`; a serial pinned again takes the new port. 0, or -1 when the serial
// is not one a pin can name, the port is already pinned to another serial, or the table is
// full.
int port_pin_add(const char *serial, int port);
// The port pinned to `serial`, or 0.
int port_pin_find(const char *serial);
// 1 when some pin holds `port`.
int port_pin_holds(int port);
int port_pin_count();
const port_pin *port_pin_at(int i);
void port_pins_clear();
// The pins as option words (" -s SERIAL=PORT" each, a blank first) for a command line that is
// read back by the same options; 0, or -1 when they do not fit in `size`.
int port_pins_words(char *out, std::size_t size);
