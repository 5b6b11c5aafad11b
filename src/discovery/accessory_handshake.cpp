#include "discovery/accessory_handshake.h"

#include <cstdio>
#include <cstring>

#include "base/elevation.h"
#include "base/log.h"
#include "bridge/globals.h"
#include "discovery/accessory_identity.h"
#include "driver/android_ids.h"
#include "driver/handled_devices.h"
#include "driver/winusb_provisioning.h"
#include "platform/platform.h"

int g_attachRequested = 0;
std::uint8_t g_attachBus = 0;
std::uint8_t g_attachAddr = 0;

namespace {

// The AOA requests, all on the default control endpoint of the device.
constexpr std::uint8_t AOA_TYPE_IN =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE;  // 0xC0
constexpr std::uint8_t AOA_TYPE_OUT =
    LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE;  // 0x40
constexpr std::uint8_t AOA_GET_PROTOCOL = 51;
constexpr std::uint8_t AOA_SEND_STRING = 52;
constexpr std::uint8_t AOA_START = 53;
constexpr std::uint8_t AOA_SET_AUDIO_MODE = 58;
constexpr unsigned AOA_TIMEOUT_MS = 2000;

// A stalled request means the phone refused it; a driver cannot change that. Any other failure
// may be the driver's doing.
int wants_driver(int libusb_error) { return libusb_error != LIBUSB_ERROR_PIPE; }

int send_request(libusb_device_handle *h, std::uint8_t request, std::uint16_t value) {
    return libusb_control_transfer(h, AOA_TYPE_OUT, request, value, 0, nullptr, 0, AOA_TIMEOUT_MS);
}

// The requests on an open device: 1 when the start request was accepted, else -1. A failure
// that a driver might mend sets *driver_check.
int send_handshake(libusb_device_handle *h, int *driver_check) {
    unsigned char version_le[2] = {0, 0};
    int r = libusb_control_transfer(h, AOA_TYPE_IN, AOA_GET_PROTOCOL, 0, 0, version_le,
                                    sizeof version_le, AOA_TIMEOUT_MS);
    if (r < 0 && r != LIBUSB_ERROR_PIPE) {
        logE("GET_PROTOCOL failed: %s (%d)", libusb_error_name(r), r);
        *driver_check = 1;
        return -1;
    }
    // A stall or a short answer: the device speaks no accessory protocol.
    if (r < static_cast<int>(sizeof version_le)) return -1;
    int version = version_le[0] | version_le[1] << 8;
    if (version != 1 && version != 2) return -1;
    logI("AOA-capable device found (protocol %d), attaching...", version);

    for (int i = 0; i < AOA_STRING_COUNT; i++) {
        const char *text = aoa_identity[i];
        int len = static_cast<int>(strlen(text)) + 1;  // with its zero byte
        // libusb takes the data of an OUT request through a non-const pointer; it only reads it.
        r = libusb_control_transfer(h, AOA_TYPE_OUT, AOA_SEND_STRING, 0,
                                    static_cast<std::uint16_t>(i),
                                    reinterpret_cast<unsigned char *>(const_cast<char *>(text)),
                                    static_cast<std::uint16_t>(len), AOA_TIMEOUT_MS);
        if (r != len) {
            int err = r < 0 ? r : LIBUSB_ERROR_IO;  // a short transfer counts as an I/O error
            logE("send string %d failed: %s (%d)", i, libusb_error_name(err), err);
            *driver_check = wants_driver(err);
            return -1;
        }
    }
    // Audio off; a phone that refuses it can still be an accessory.
    if (version == 2) send_request(h, AOA_SET_AUDIO_MODE, 0);
    r = send_request(h, AOA_START, 0);
    if (r < 0) {
        logE("start accessory failed: %s (%d)", libusb_error_name(r), r);
        *driver_check = wants_driver(r);
        return -1;
    }
    logI("attach sent, device will re-enumerate");
    return 1;
}

// After a failed open. Only the charge-only pair, denied access while a libusb driver is bound,
// gets the handshake in an elevated copy, and one position is asked for once.
int open_failed(libusb_device *dev, int err, int may_elevate) {
    maybe_install_winusb(dev);
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != 0) return -1;
    report_open_denied(desc.idVendor, desc.idProduct, err);
    if (err != LIBUSB_ERROR_ACCESS || !is_charge_only_pair(desc.idVendor, desc.idProduct))
        return -1;
    // The elevated copy itself: another elevation cannot give it more rights than it has.
    if (!may_elevate) return -1;
    std::uint8_t bus = libusb_get_bus_number(dev);
    std::uint8_t addr = libusb_get_device_address(dev);
    if (g_attachRequested && bus == g_attachBus && addr == g_attachAddr) return -1;
    // Not remembered: the driver may be bound by the next call.
    if (!device_has_libusb_driver(desc.idVendor, desc.idProduct)) return -1;
    g_attachBus = bus;
    g_attachAddr = addr;
    g_attachRequested = 1;
    thread_t t;
    if (thread_start(&t, elevated_attach_thread,
                     elevated_attach_arg(desc.idVendor, desc.idProduct)) != 0) {
        logE("cannot spawn elevated AOA handshake thread");
        return -1;
    }
    thread_detach(t);
    return -1;
}

int attach(libusb_device *dev, int may_elevate) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) == 0 &&
        is_accessory_pair(desc.idVendor, desc.idProduct))
        return 0;
    libusb_device_handle *h = nullptr;
    int r = libusb_open(dev, &h);
    if (r != 0) return open_failed(dev, r, may_elevate);
    int driver_check = 0;
    int result = send_handshake(h, &driver_check);
    // Closed first: a driver install cannot rebind a device that this process holds open.
    libusb_close(h);
    if (driver_check) maybe_install_winusb(dev);
    return result;
}

}  // namespace

int try_attach(libusb_device *dev) { return attach(dev, 1); }

void *elevated_attach_thread(void *arg) {
    std::uintptr_t pair = reinterpret_cast<std::uintptr_t>(arg);
    std::lock_guard<std::mutex> lock(g_drvMutex);
    if (g_exit) return nullptr;  // a stop came while another worker held the lock
    char params[64];
    snprintf(params, sizeof params, "--attach-phone %04X:%04X",
             static_cast<unsigned>(pair >> 16 & 0xFFFF), static_cast<unsigned>(pair & 0xFFFF));
    logI("charge-only phone needs one elevated AOA handshake (UAC)...");
    int r = run_elevated(params);
    if (r != 0) logE("elevated AOA handshake failed or was cancelled (%d)", r);
    return nullptr;
}

int attach_phone_command(std::uint16_t vid, std::uint16_t pid) {
    if (!is_admin()) {
        logE("--attach-phone requires administrator rights");
        return 1;
    }
    int r = libusb_init(&g_ctx);
    if (r != 0) {
        logE("libusb_init failed: %s (%d)", libusb_error_name(r), r);
        g_ctx = nullptr;
        return 1;
    }
    int result = -1;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(g_ctx, &list);
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        if (desc.idVendor != vid || desc.idProduct != pid) continue;
        // Marked, so that a failed handshake queues no driver install in this short-lived process.
        driver_pid_mark(vid, pid);
        result = attach(list[i], 0);
        break;
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(g_ctx);
    g_ctx = nullptr;
    if (result == 1) return 0;
    logE("no AOA handshake completed for %04X:%04X", vid, pid);
    return 1;
}
