// The driver layer: the Windows driver database (present USB devices and interfaces with their
// bound drivers) and WinUSB packages for one of them. One interface, one backend per build:
// SetupAPI on Windows, an always-empty database on POSIX (Linux needs no driver change), and a
// scripted database for tests.
#pragma once

#include <cstdint>

enum wdi_error {
    WDI_SUCCESS = 0,
    WDI_ERROR_IO = -1,
    WDI_ERROR_INVALID_PARAM = -2,
    WDI_ERROR_ACCESS = -3,
    WDI_ERROR_NO_DEVICE = -4,  // the target device is not present
    WDI_ERROR_NOT_FOUND = -5,  // also: the list came back empty
    WDI_ERROR_BUSY = -6,
    WDI_ERROR_TIMEOUT = -7,
    WDI_ERROR_OVERFLOW = -8,
    WDI_ERROR_PENDING_INSTALLATION = -9,  // another device installation did not finish in time
    WDI_ERROR_INTERRUPTED = -10,
    WDI_ERROR_RESOURCE = -11,
    WDI_ERROR_NOT_SUPPORTED = -12,
    WDI_ERROR_EXISTS = -13,
    WDI_ERROR_USER_CANCEL = -14,
    WDI_ERROR_NEEDS_ADMIN = -15,
    WDI_ERROR_WOW64 = -16,
    WDI_ERROR_INF_SYNTAX = -17,
    WDI_ERROR_CAT_MISSING = -18,
    WDI_ERROR_UNSIGNED = -19,
    WDI_ERROR_REFUSED = -20,  // Windows refused to install or bind the driver
    WDI_ERROR_OTHER = -99,
};

enum wdi_driver_type {
    WDI_WINUSB,
    WDI_LIBUSB0,
    WDI_LIBUSBK,
    WDI_CDC,
    WDI_USER,
    WDI_NB_DRIVERS,
};

// A record of the Windows driver database (one device or interface), as the driver layer lists it.
struct wdi_device_info {
    struct wdi_device_info *next;  // the next record of the list, or null
    std::uint16_t vid;
    std::uint16_t pid;
    int is_composite;  // the record is an interface of a composite device
    char *desc;        // device description, UTF-8; may be null
    char *driver;      // name of the bound driver service; may be null
    char *
        hardware_id;  // first hardware ID, e.g. "USB\VID_12D1&PID_107E&REV_0100&MI_01"; may be null
    // The first compatible ID, e.g. "USB\Class_ff&SubClass_42&Prot_01"; may be null.
    char *compatible_id;
};

struct wdi_options_create_list {
    int list_all;          // devices that already have a driver are listed too
    int list_hubs;         // hubs and composite parents are listed too
    int trim_whitespaces;  // strip blanks around descriptions
};

struct wdi_options_prepare_driver {
    int driver_type;           // a wdi_driver_type
    const char *vendor_name;   // the manufacturer written into the INF
    const char *device_guid;   // the device interface GUID; null: the layer makes one
    int disable_cat;           // no catalog
    int disable_signing;       // an unsigned catalog
    const char *cert_subject;  // subject of the signing certificate; null: the layer's own
    int use_wcid_driver;
    int external_inf;
};

struct wdi_options_install_driver {
    void *hWnd;  // a window for progress; null: none, the install runs on the calling thread
    int install_filter_driver;
    std::uint32_t pending_install_timeout;  // ms to wait for other device installations
};

// WDI_SUCCESS and a list the caller destroys, or an error (WDI_ERROR_NOT_FOUND when empty).
int wdi_create_list(struct wdi_device_info **list, const struct wdi_options_create_list *options);
int wdi_destroy_list(struct wdi_device_info *list);
// Writes the package for `device` (its INF `inf_name` and what goes with it) into `path`.
int wdi_prepare_driver(struct wdi_device_info *device, const char *path, const char *inf_name,
                       const struct wdi_options_prepare_driver *options);
// Installs the package prepared in `path` for `device`.
int wdi_install_driver(struct wdi_device_info *device, const char *path, const char *inf_name,
                       const struct wdi_options_install_driver *options);
int wdi_is_driver_supported(int driver_type);  // 1 or 0
const char *wdi_strerror(int code);            // never null
