// WinUSB driver provisioning: whether a phone's VID:PID pair needs WinUSB before libusb can reach
// it, and the install of a WinUSB package through the driver layer, in this process when it holds
// administrator rights, else through an elevated copy started with "--install-driver VID:PID".
// Each pair is acted on at most once in the life of the process (the handled-device list).
// Where the system has no driver to install (Linux), a pair is only marked, and a phone that
// cannot be opened for lack of rights gets one line that says how to grant them.
#pragma once

#include <cstdint>

#include <libusb.h>

#include "driver/wdi.h"

// The directory under the temporary directory that receives the driver packages, and the INF
// name of a pair (lower-case hexadecimal).
constexpr const char *DRIVER_DIR_NAME = "varcelle_driver";
constexpr const char *DRIVER_INF_FORMAT = "varcelle_%04x_%04x.inf";
constexpr const char *DRIVER_VENDOR_NAME = "varcelle";  // the manufacturer in the INF
constexpr std::uint32_t PENDING_INSTALL_TIMEOUT_MS = 30000;

// The udev rule shipped for Linux, named in the access-denied line.
constexpr const char *UDEV_RULE_FILE = "70-varcelle.rules";
// One line of that rule: it grants the seat's user access to every device of one vendor (its
// ID in lower-case hexadecimal).
constexpr const char *UDEV_RULE_LINE_FORMAT =
    "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%04x\", TAG+=\"uaccess\"";

// A device list with every present device, those with a driver, hubs and composite parents
// included. The result of wdi_create_list; the caller destroys a list it got.
int driver_list_create(wdi_device_info **list);

// 1 when the driver service name is one libusb can use (WinUSB, libusbK, libusb0), else 0.
int is_libusb_driver(const char *name);
// 1 when some listed record of the pair has a usable driver; 0 otherwise, also when the list
// cannot be built.
int device_has_libusb_driver(std::uint16_t vid, std::uint16_t pid);

// Marks the pair and queues a WinUSB install for it on a driver_install_thread worker
// (base/workers.h), unless it is marked already or has a usable driver. Returns at once.
void ensure_winusb_driver(std::uint16_t vid, std::uint16_t pid);
// After a failed handshake: Google devices and the charge-only Huawei pair go on to
// ensure_winusb_driver; every other device is only logged.
void maybe_install_winusb(libusb_device *dev);

// Prepares and installs a WinUSB package for the pair's best record. 0 installed, -1 not, with
// its own log lines. Runs on the calling thread; needs administrator rights on Windows.
int install_winusb_driver(std::uint16_t vid, std::uint16_t pid);

// The install worker. Its argument is the pair packed by driver_install_arg, so there is nothing
// to allocate or free. Follows the g_drvMutex protocol; returns null.
void *driver_install_thread(void *arg);
inline void *driver_install_arg(std::uint16_t vid, std::uint16_t pid) {
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(vid) << 16 | pid);
}
// Install workers started and not yet ended.
int driver_install_threads_running();

// Called when libusb_open of a phone fails with `libusb_error`. Where there is no driver to
// install and the error is LIBUSB_ERROR_ACCESS, logs once per pair in the life of the process
// that this user lacks access and that the shipped udev rule grants it. Does nothing otherwise
// (on Windows provisioning deals with it).
void report_open_denied(std::uint16_t vid, std::uint16_t pid, int libusb_error);
