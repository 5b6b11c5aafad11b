// Connections the phone opens (version 2): to a port of 127.0.0.1 that the user allowed with
// -r, and to nothing else.
#pragma once

#include <cstdint>

struct channel;

// The phone's OPEN for `id` with its payload, from the USB IN thread. An allowed port gets a
// connection whose reader connects first; anything else is refused with CLOSE and one line.
void reverse_open(channel *ch, std::uint32_t id, const std::uint8_t *payload, std::uint32_t len);
