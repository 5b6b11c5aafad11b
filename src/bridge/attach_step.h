// The poll loop's hand-over of a possible phone to the accessory handshake, at most once a
// minute per USB position, so that a device that ignores the handshake is not asked every second.
#pragma once

#include <cstdint>

#include <libusb.h>

constexpr int TRIED_MAX = 64;
constexpr std::uint32_t ATTACH_COOLDOWN_S = 60;

// A recent handshake attempt. A device is known here only by its position on the bus, not by
// what it is, so a phone that comes back at the same position waits out the cooldown too.
struct tried_entry {
    std::uint8_t bus;
    std::uint8_t address;
    std::uint32_t seconds;  // poll_seconds() once the attempt had returned
};
// Used by the poll loop's thread alone, so it has no lock. Never cleared: entries age out.
extern tried_entry g_tried[TRIED_MAX];

// 1 when the position had an attempt less than ATTACH_COOLDOWN_S seconds before `now`.
int tried_recently(std::uint8_t bus, std::uint8_t address, std::uint32_t now);
// Records an attempt in the entry with the oldest time (the lowest index among equals).
void tried_record(std::uint8_t bus, std::uint8_t address, std::uint32_t now);

// For a device that is not in accessory mode and may be a phone: runs the handshake unless its
// position is cooling down, and starts the cooldown when the handshake has returned.
void attach_step(libusb_device *dev);
