// Switching a phone into Android Open Accessory mode: the AOA requests for one USB device, the
// elevated handshake for the charge-only phone that denies access to an unelevated process, and
// the "--attach-phone VID:PID" command that the elevated copy runs.
#pragma once

#include <cstdint>

#include <libusb.h>

// Elevated-request memory: the position (bus, address) of the device for which an elevated
// handshake was last requested, so that one position is asked for once. Only try_attach reads
// and writes it, on the poll loop's thread, so it has no lock; it is never cleared.
extern int g_attachRequested;  // 1 once the first elevated handshake was requested
extern std::uint8_t g_attachBus;
extern std::uint8_t g_attachAddr;

// The devices (bus, address and identity) already told to speak an AOA protocol other than 1
// and 2, so that each gets one line and not one a minute. Only try_attach's thread uses them.
// For tests only: forgets them.
void aoa_unsupported_reset();

// Runs the handshake on one device and closes it again on every path.
//   1  the start request was accepted: the phone re-enumerates in accessory mode;
//   0  the device is in accessory mode already, and nothing was sent;
//  -1  anything else, including an elevated handshake started in the background.
int try_attach(libusb_device *dev);

// The worker (base/workers.h) that runs "--attach-phone VID:PID" elevated. Its argument is the
// pair packed by elevated_attach_arg, so there is nothing to allocate or free. Follows the
// g_drvMutex protocol; returns null.
void *elevated_attach_thread(void *arg);
inline void *elevated_attach_arg(std::uint16_t vid, std::uint16_t pid) {
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(vid) << 16 | pid);
}

// The "--attach-phone VID:PID" command, with the pair already read from its argument: one
// handshake on the first listed device of that pair. Needs administrator rights and never asks
// for them. Returns the exit code: 0 when the phone accepted the start request, else 1.
int attach_phone_command(std::uint16_t vid, std::uint16_t pid);
