#include "bridge/attach_step.h"

#include "bridge/poll_clock.h"
#include "discovery/accessory_handshake.h"

tried_entry g_tried[TRIED_MAX];

int tried_recently(std::uint8_t bus, std::uint8_t address, std::uint32_t now) {
    for (const tried_entry &t : g_tried) {
        // Unsigned, so a time from before the tick count wrapped counts as old.
        if (t.bus == bus && t.address == address && now - t.seconds < ATTACH_COOLDOWN_S) return 1;
    }
    return 0;
}

void tried_record(std::uint8_t bus, std::uint8_t address, std::uint32_t now) {
    // The entry of an earlier attempt of the same position is not looked for: it is the oldest
    // of its position and goes first when the table is full.
    int oldest = 0;
    for (int i = 1; i < TRIED_MAX; i++) {
        if (g_tried[i].seconds < g_tried[oldest].seconds) oldest = i;
    }
    g_tried[oldest] = tried_entry{bus, address, now};
}

void attach_step(libusb_device *dev) {
    std::uint8_t bus = libusb_get_bus_number(dev);
    std::uint8_t address = libusb_get_device_address(dev);
    if (tried_recently(bus, address, poll_seconds())) return;
    try_attach(dev);  // whatever came of it, the position cools down
    // The cooldown counts from the end of the attempt: a handshake can take seconds.
    tried_record(bus, address, poll_seconds());
}
