/*
 * Keeps VID:PID pairs in a fixed array filled from the front; marking runs the lookup first, so no
 * pair is stored twice.
 */
#include "driver/handled_devices.h"

#include <atomic>

#include "base/log.h"

driver_device g_driver_devices[DRIVER_DEVICES_MAX];
std::int32_t g_driver_device_count = 0;

int driver_pid_marked(std::uint16_t vid, std::uint16_t pid) {
    // Stops at the count, so zeroed unused slots cannot match 0000:0000.
    for (std::int32_t i = 0; i < g_driver_device_count; i++) {
        if (g_driver_devices[i].vid == vid && g_driver_devices[i].pid == pid) return 1;
    }
    return 0;
}

// Once per process: a full list stays full, and a line per refused pair would repeat on every
// scan.
static std::atomic<int> g_fullLogged{0};

int driver_pid_mark(std::uint16_t vid, std::uint16_t pid) {
    // Comes before the capacity check: a stored pair still gives 0 when all 32 slots are taken.
    if (driver_pid_marked(vid, pid)) return 0;
    if (g_driver_device_count >= DRIVER_DEVICES_MAX) {
        // exchange returns the old value, so only the first refusal sees 0 and logs.
        if (g_fullLogged.exchange(1) == 0)
            logE("handled-device list full (%d pairs): no driver action for %04X:%04X or later "
                 "new pairs",
                 DRIVER_DEVICES_MAX, vid, pid);
        return -1;
    }
    g_driver_devices[g_driver_device_count] = {vid, pid};
    g_driver_device_count++;
    return 0;
}

void driver_devices_reset() {
    for (driver_device &d : g_driver_devices)
        d = {0, 0};
    g_driver_device_count = 0;
    // Lets a list that fills up again log again.
    g_fullLogged = 0;
}
