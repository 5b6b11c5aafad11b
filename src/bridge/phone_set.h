// The phones the poll loop serves at once, each on a channel of its own that runs on a thread the
// poll loop starts and joins. One phone's channel never waits for another's: they share nothing
// but the process-wide stop request and the connection id counter.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "bridge/accessory_open.h"
#include "bridge/phone_ports.h"
#include "platform/platform.h"

constexpr int PHONES_MAX = 16;

struct channel;

struct served_phone {
    // Referenced while served, so that no other device can take its address in memory and be
    // taken for it.
    libusb_device *dev = nullptr;
    channel *ch = nullptr;
    thread_t thread{};
    std::atomic<int> ended{0};  // the channel has returned; the thread is about to end
    char key[PHONE_KEY_MAX] = {};
};

// Used by the poll loop's thread alone.
struct phone_set {
    served_phone *served[PHONES_MAX] = {};
    phone_ports ports;
    // Phones in accessory mode left alone for want of room, by bus and address, so that each is
    // said once while it waits.
    std::vector<std::uint16_t> refused;
};

// 1 when `dev` is being served.
int phone_set_serving(const phone_set *set, libusb_device *dev);
int phone_set_count(const phone_set *set);
// Serves the opened accessory phone `h` (its interface claimed) of the device list `list` on the
// port it is known by, and logs which phone and which port. 0, or -1 when it cannot be served
// (logged; the device is released and closed then).
int phone_set_serve(phone_set *set, libusb_device **list, ssize_t n, libusb_device *dev,
                    libusb_device_handle *h, const libusb_device_descriptor *desc,
                    const accessory_iface &iface);
// Joins the channels that have ended, or, once a stop has been requested, all of them.
void phone_set_reap(phone_set *set, bool all);
