// The driver layer on POSIX systems: Linux hands every USB device to libusb without a driver
// change, so there is no driver database to list and no package to install.
#include "driver/wdi.h"

int wdi_create_list(wdi_device_info **list, const wdi_options_create_list *) {
    if (list != nullptr) *list = nullptr;
    return WDI_ERROR_NOT_FOUND;  // an empty database
}

int wdi_destroy_list(wdi_device_info *) { return WDI_SUCCESS; }

int wdi_prepare_driver(wdi_device_info *, const char *, const char *,
                       const wdi_options_prepare_driver *) {
    return WDI_ERROR_NOT_SUPPORTED;
}

int wdi_install_driver(wdi_device_info *, const char *, const char *,
                       const wdi_options_install_driver *) {
    return WDI_ERROR_NOT_SUPPORTED;
}

int wdi_is_driver_supported(int) { return 0; }
