#include "bridge/poll_loop.h"

#include "bridge/globals.h"
#include "host/log.h"
#include "host/service_status.h"
#include "platform/platform.h"

void on_sigint(int) {
    g_exit = 1;
    g_usbDead = 1;
}

// The device steps of a pass (the accessory open, the attach step, the driver scan, the
// channel) come with the rest of the poll loop; for now a pass is its pause alone.
void poll_pass() { sleep_ms(POLL_SLEEP_MS); }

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
