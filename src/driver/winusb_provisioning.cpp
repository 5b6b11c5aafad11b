#include "driver/winusb_provisioning.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/elevation.h"
#include "base/log.h"
#include "bridge/globals.h"
#include "driver/android_ids.h"
#include "driver/handled_devices.h"
#include "platform/platform.h"

namespace {

std::atomic<int> g_installThreads{0};  // install workers started and not yet ended

const wdi_options_create_list LIST_OPTIONS = {
    1,  // list_all: devices that already have a driver too
    1,  // list_hubs: hubs and composite parents too
    0,  // trim_whitespaces
};

const wdi_options_prepare_driver PREPARE_OPTIONS = {
    WDI_WINUSB, DRIVER_VENDOR_NAME,
    nullptr,  // device_guid: the layer makes one
    0,        // disable_cat: a catalog is made
    0,        // disable_signing: the catalog is signed
    nullptr,  // cert_subject: the layer's own
    0,        // use_wcid_driver
    0,        // external_inf
};

const wdi_options_install_driver INSTALL_OPTIONS = {
    nullptr,  // hWnd: no progress window, the install runs on this thread
    0,        // install_filter_driver
    PENDING_INSTALL_TIMEOUT_MS,
};

bool same_pair(const wdi_device_info *d, std::uint16_t vid, std::uint16_t pid) {
    return d->vid == vid && d->pid == pid;
}

bool names_interface(const wdi_device_info *d, const char *what) {
    return d->hardware_id != nullptr && strstr(d->hardware_id, what) != nullptr;
}

// The record the package is made for: an Android-looking interface wins at once; failing that,
// whichever comes first of a whole device (the composite parent is listed as one) and interface 0.
wdi_device_info *choose_target(wdi_device_info *list, std::uint16_t vid, std::uint16_t pid) {
    wdi_device_info *target = nullptr;
    for (wdi_device_info *d = list; d != nullptr; d = d->next) {
        if (!same_pair(d, vid, pid)) continue;
        if (!d->is_composite) {
            if (target == nullptr) target = d;
            continue;
        }
        if (!names_interface(d, "MI_")) continue;
        if (is_android_description(d->desc) || is_charge_only_android_device(d)) return d;
        if (names_interface(d, "MI_00") && target == nullptr) target = d;
    }
    return target;
}

// The driver directory: "varcelle_driver" under the temporary directory. Its files are installed
// with administrator rights, so a directory that somebody else controls is refused. On failure
// the reason is logged and the result is the driver layer's code for it.
int prepare_driver_dir(char *dir, std::size_t size) {
    char tmp[PATH_BUF];
    if (temp_dir(tmp, sizeof tmp) != 0) {
        logE("cannot get the temporary directory for the driver package");
        return WDI_ERROR_IO;
    }
    int n = snprintf(dir, size, "%s%s", tmp, DRIVER_DIR_NAME);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        logE("driver directory path too long");
        return WDI_ERROR_OVERFLOW;
    }
    unsigned long err = 0;
    switch (private_dir_make(dir, &err)) {
    case PRIVATE_DIR_OK:
        return WDI_SUCCESS;
    case PRIVATE_DIR_NOT_CREATED:
        logE("cannot create driver directory %s (error %lu)", dir, err);
        return WDI_ERROR_IO;
    case PRIVATE_DIR_UNREADABLE:
        logE("cannot read owner and permissions of driver directory %s (error %lu)", dir, err);
        return WDI_ERROR_ACCESS;
    case PRIVATE_DIR_NOT_A_DIRECTORY:
        logE("driver directory %s is not a plain directory, not used", dir);
        return WDI_ERROR_ACCESS;
    case PRIVATE_DIR_FOREIGN_OWNER:
        logE("driver directory %s belongs to another user, not used", dir);
        return WDI_ERROR_ACCESS;
    case PRIVATE_DIR_OPEN_TO_OTHERS:
        logE("driver directory %s can be written by other users, not used", dir);
        return WDI_ERROR_ACCESS;
    }
    return WDI_ERROR_OTHER;
}

// The pairs already told about a denied open. Only the poll loop's thread and command processes
// report, but a lock costs nothing here and keeps the table sound whoever calls.
constexpr int DENIED_MAX = 32;
std::mutex g_deniedMutex;  // guards g_denied and g_deniedCount
driver_device g_denied[DENIED_MAX];
int g_deniedCount = 0;

// True the first time a pair is seen. A full table reports nothing more rather than repeating.
bool first_denial(std::uint16_t vid, std::uint16_t pid) {
    std::lock_guard<std::mutex> lock(g_deniedMutex);
    for (int i = 0; i < g_deniedCount; ++i) {
        if (g_denied[i].vid == vid && g_denied[i].pid == pid) return false;
    }
    if (g_deniedCount == DENIED_MAX) return false;
    g_denied[g_deniedCount++] = {vid, pid};
    return true;
}

}  // namespace

int driver_list_create(wdi_device_info **list) { return wdi_create_list(list, &LIST_OPTIONS); }

int is_libusb_driver(const char *name) {
    if (name == nullptr || name[0] == '\0') return 0;
    if (contains_nocase(name, "winusb")) return 1;
    if (contains_nocase(name, "libusbk")) return 1;
    return contains_nocase(name, "libusb0");
}

int device_has_libusb_driver(std::uint16_t vid, std::uint16_t pid) {
    wdi_device_info *list = nullptr;
    if (driver_list_create(&list) != WDI_SUCCESS) return 0;
    int found = 0;
    for (const wdi_device_info *d = list; d != nullptr && !found; d = d->next) {
        if (same_pair(d, vid, pid) && is_libusb_driver(d->driver)) found = 1;
    }
    wdi_destroy_list(list);
    return found;
}

void ensure_winusb_driver(std::uint16_t vid, std::uint16_t pid) {
    if (driver_pid_marked(vid, pid)) return;
    if (device_has_libusb_driver(vid, pid)) {
        logI("device %04X:%04X already has a compatible WinUSB/libusb driver", vid, pid);
        driver_pid_mark(vid, pid);
        return;
    }
    // Marked before anything is queued, so the pair is never queued twice. A pair that the full
    // list cannot hold is not queued at all: it would be queued again on every later call.
    if (driver_pid_mark(vid, pid) != 0) return;
    // Linux hands every device to libusb: there is no driver to install and nothing to elevate.
    if (!wdi_is_driver_supported(WDI_WINUSB)) return;
    thread_t t;
    g_installThreads++;
    if (thread_start(&t, driver_install_thread, driver_install_arg(vid, pid)) != 0) {
        g_installThreads--;
        logE("cannot spawn driver install thread");
        return;
    }
    thread_detach(t);
}

void maybe_install_winusb(libusb_device *dev) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != LIBUSB_SUCCESS) {
        logE("maybe_install_winusb: cannot read device descriptor");
        return;
    }
    logI("probe device %04X:%04X (class=%02X)", desc.idVendor, desc.idProduct, desc.bDeviceClass);
    if (desc.idVendor == VID_GOOGLE || is_charge_only_pair(desc.idVendor, desc.idProduct)) {
        logI("Android device %04X:%04X needs a usable WinUSB interface", desc.idVendor,
             desc.idProduct);
        ensure_winusb_driver(desc.idVendor, desc.idProduct);
    }
}

int install_winusb_driver(std::uint16_t vid, std::uint16_t pid) {
    wdi_device_info *list = nullptr;
    if (driver_list_create(&list) != WDI_SUCCESS) {
        logI("wdi: cannot enumerate devices");
        return -1;
    }
    wdi_device_info *target = choose_target(list, vid, pid);
    if (target == nullptr) {
        wdi_destroy_list(list);
        logI("wdi: device %04X:%04X not present", vid, pid);
        return -1;
    }
    char inf_name[32];
    snprintf(inf_name, sizeof inf_name, DRIVER_INF_FORMAT, vid, pid);
    logI("installing WinUSB for %04X:%04X interface %s (%s), UAC may appear...", vid, pid,
         target->hardware_id != nullptr ? target->hardware_id : "unknown",
         target->desc != nullptr ? target->desc : "no description");

    // A directory that cannot be trusted fails like the package it was meant to hold.
    char dir[PATH_BUF];
    int r = prepare_driver_dir(dir, sizeof dir);
    if (r == WDI_SUCCESS) r = wdi_prepare_driver(target, dir, inf_name, &PREPARE_OPTIONS);
    if (r != WDI_SUCCESS) {
        logE("wdi_prepare_driver failed: %s (%d)", wdi_strerror(r), r);
        wdi_destroy_list(list);
        return -1;
    }
    r = wdi_install_driver(target, dir, inf_name, &INSTALL_OPTIONS);
    if (r != WDI_SUCCESS) {
        logE("wdi_install_driver failed: %s (%d)", wdi_strerror(r), r);
        wdi_destroy_list(list);
        return -1;
    }
    wdi_destroy_list(list);
    logI("WinUSB driver installed for %04X:%04X - device will re-enumerate", vid, pid);
    return 0;
}

namespace {

// One queued install, in turn with every other elevation worker.
void install_in_turn(std::uint16_t vid, std::uint16_t pid) {
    std::lock_guard<std::mutex> lock(g_drvMutex);
    if (g_exit) return;  // a stop came while this worker waited for its turn
    if (is_admin()) {
        install_winusb_driver(vid, pid);  // logs its own outcome
        return;
    }
    char params[64];
    snprintf(params, sizeof params, "--install-driver %04X:%04X", vid, pid);
    logI("requesting administrator rights to install the driver (UAC)...");
    run_elevated(params);  // logs its own failures
}

}  // namespace

void *driver_install_thread(void *arg) {
    auto packed = reinterpret_cast<std::uintptr_t>(arg);
    install_in_turn(static_cast<std::uint16_t>(packed >> 16),
                    static_cast<std::uint16_t>(packed & 0xFFFF));
    g_installThreads--;
    return nullptr;
}

int driver_install_threads_running() { return g_installThreads; }

void report_open_denied(std::uint16_t vid, std::uint16_t pid, int libusb_error) {
    if (libusb_error != LIBUSB_ERROR_ACCESS) return;
    // Where a driver can be installed, provisioning deals with a phone that cannot be opened.
    if (wdi_is_driver_supported(WDI_WINUSB)) return;
    if (!first_denial(vid, pid)) return;
    logE("usb device %04X:%04X: this user has no access; the udev rule %s shipped with varcelle "
         "grants it",
         vid, pid, UDEV_RULE_FILE);
}
