#include "driver/driver_scan.h"

#include "base/log.h"
#include "driver/android_ids.h"
#include "driver/handled_devices.h"
#include "driver/wdi.h"
#include "driver/winusb_provisioning.h"

void driver_scan() {
    wdi_device_info *list = nullptr;
    // A list that cannot be built now (another may be under way) is tried at the next scan.
    if (driver_list_create(&list) != WDI_SUCCESS) return;
    for (const wdi_device_info *d = list; d != nullptr; d = d->next) {
        if (!is_android_wdi_device(d)) continue;
        const char *label =
            is_charge_only_android_device(d) ? "charge-only Android candidate" : "Android device";
        // Only this record's own driver counts here; ensure_winusb_driver looks at every record
        // of the pair before it queues anything.
        if (is_libusb_driver(d->driver)) {
            if (driver_pid_marked(d->vid, d->pid)) continue;
            logI("[wdi] Android device %04X:%04X already has %s", d->vid, d->pid, d->driver);
            driver_pid_mark(d->vid, d->pid);
            continue;
        }
        if (driver_pid_marked(d->vid, d->pid)) continue;
        logI("[wdi] found %s %04X:%04X (%s, driver: %s), queuing WinUSB install", label, d->vid,
             d->pid, d->desc != nullptr ? d->desc : "no description",
             d->driver != nullptr ? d->driver : "none");
        ensure_winusb_driver(d->vid, d->pid);
    }
    wdi_destroy_list(list);
}
