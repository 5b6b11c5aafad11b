#include "bridge/poll_loop.h"

#include "base/log.h"
#include "base/service_status.h"
#include "bridge/accessory_open.h"
#include "bridge/attach_step.h"
#include "bridge/channel.h"
#include "base/run_state.h"
#include "bridge/poll_clock.h"
#include "driver/android_ids.h"
#include "driver/driver_scan.h"
#include "platform/platform.h"

std::uint32_t g_lastWdiScanTick = 0;

void on_sigint(int) { g_exit = 1; }

// Walks the list in order: the first phone in accessory mode that opens ends the walk (the rest
// wait for the next pass); other possible phones go to the handshake. A stop ends it early.
static libusb_device_handle *poll_devices(libusb_device **list, ssize_t n, accessory_iface *iface) {
    for (ssize_t i = 0; i < n && !g_exit; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) == 0 &&
            is_accessory_pair(desc.idVendor, desc.idProduct)) {
            // A phone in accessory mode never goes to the handshake, opened or not.
            libusb_device_handle *h = accessory_open(list[i], &desc, iface);
            if (h != nullptr) return h;
            continue;
        }
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        if (!is_phone_candidate(list[i], &desc)) continue;
        attach_step(list[i]);
    }
    return nullptr;
}

// Runs the periodic driver scan when DRIVER_SCAN_PERIOD_S have passed since the last one.
static void scan_if_due() {
    std::uint32_t now = poll_seconds();
    if (now - g_lastWdiScanTick < DRIVER_SCAN_PERIOD_S) return;
    // Stored first: a scan that fails is not tried again before its period is over.
    g_lastWdiScanTick = now;
    driver_scan();
}

void poll_pass() {
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(g_ctx, &list);
    if (n >= 0) {
        accessory_iface iface{};
        libusb_device_handle *opened = poll_devices(list, n, &iface);
        // The opened handle holds its own reference to its device.
        libusb_free_device_list(list, 1);
        scan_if_due();
        if (opened != nullptr) run_channel(g_ctx, opened, iface);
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

    while (!g_exit)
        poll_pass();

    libusb_exit(g_ctx);
    g_ctx = nullptr;
    net_cleanup();
    logI("bye");
    return 0;
}
