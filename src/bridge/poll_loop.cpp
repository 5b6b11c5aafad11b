#include "bridge/poll_loop.h"

#include "base/log.h"
#include "base/service_status.h"
#include "bridge/accessory_open.h"
#include "bridge/attach_step.h"
#include "bridge/channel.h"
#include "bridge/phone_set.h"
#include "base/run_state.h"
#include "bridge/poll_clock.h"
#include "driver/android_ids.h"
#include "driver/driver_scan.h"
#include "platform/platform.h"

#include <algorithm>
#include <vector>

std::uint32_t g_lastWdiScanTick = 0;

void on_sigint(int) { g_exit = 1; }

// A phone opened in this pass, served once the pass's driver scan has run.
struct opened_phone {
    libusb_device *dev;
    libusb_device_handle *h;
    libusb_device_descriptor desc;
    accessory_iface iface;
};

// Says once per phone that there is no room for it while it waits, and forgets those that left
// or found room.
static void say_refused(phone_set *set, const std::vector<std::uint16_t> &refused) {
    for (std::uint16_t where : refused)
        if (std::find(set->refused.begin(), set->refused.end(), where) == set->refused.end())
            logE("%d phones are served already: the phone at bus %u address %u is left alone "
                 "until one of them goes",
                 PHONES_MAX, where >> 8, where & 0xFFu);
    set->refused = refused;
}

// Walks the list in order: every phone in accessory mode that is not served yet is opened while
// there is room; other possible phones go to the handshake. A stop ends it early.
static void poll_devices(phone_set *set, libusb_device **list, ssize_t n,
                         std::vector<opened_phone> *opened) {
    std::vector<std::uint16_t> refused;
    for (ssize_t i = 0; i < n && !g_exit; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) == 0 &&
            is_accessory_pair(desc.idVendor, desc.idProduct)) {
            // A phone in accessory mode never goes to the handshake, opened or not.
            if (phone_set_serving(set, list[i])) continue;
            if (phone_set_count(set) + static_cast<int>(opened->size()) >= PHONES_MAX) {
                refused.push_back(static_cast<std::uint16_t>(libusb_get_bus_number(list[i]) << 8 |
                                                             libusb_get_device_address(list[i])));
                continue;
            }
            opened_phone o{list[i], nullptr, desc, {}};
            o.h = accessory_open(list[i], &desc, &o.iface);
            if (o.h != nullptr) opened->push_back(o);
            continue;
        }
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        if (!is_phone_candidate(list[i], &desc)) continue;
        attach_step(list[i]);
    }
    if (!g_exit) say_refused(set, refused);
}

// Runs the periodic driver scan when DRIVER_SCAN_PERIOD_S have passed since the last one.
static void scan_if_due() {
    std::uint32_t now = poll_seconds();
    if (now - g_lastWdiScanTick < DRIVER_SCAN_PERIOD_S) return;
    // Stored first: a scan that fails is not tried again before its period is over.
    g_lastWdiScanTick = now;
    driver_scan();
}

void poll_pass(phone_set *set) {
    phone_set_reap(set, false);
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(g_ctx, &list);
    if (n >= 0) {
        std::vector<opened_phone> opened;
        poll_devices(set, list, n, &opened);
        scan_if_due();
        // Served while the list still holds its references, so that a phone whose last channel
        // is still ending can be told from a new one.
        for (const opened_phone &o : opened) {
            if (!g_exit) {
                phone_set_serve(set, list, n, o.dev, o.h, &o.desc, o.iface);
                continue;
            }
            // A stop came during the pass: no channel starts.
            libusb_release_interface(o.h, o.iface.number);
            libusb_close(o.h);
        }
        libusb_free_device_list(list, 1);
    }
    poll_pause();
}

int bridge_main() {
    if (net_startup() != 0) {
        logE("WSAStartup failed");
        return 1;
    }
    // Under the service the SCM's stop control ends the run; signals are for the foreground.
    if (g_srvHandle == 0) stop_signals_install(on_sigint);
    if (libusb_init(&g_ctx) != 0) {
        logE("libusb_init failed");
        g_ctx = nullptr;
        net_cleanup();
        return 1;
    }
    libusb_set_option(g_ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_ERROR);
    svc_report_running();
    logI("varcelle started (listen :%d) - plug in your phone...", g_listenPort);

    {
        phone_set phones;
        while (!g_exit)
            poll_pass(&phones);
        // Every channel sees the stop within its accept loop's wake and ends.
        phone_set_reap(&phones, true);
    }

    libusb_exit(g_ctx);
    g_ctx = nullptr;
    net_cleanup();
    logI("bye");
    return 0;
}
