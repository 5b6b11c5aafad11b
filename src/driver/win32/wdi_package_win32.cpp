// WinUSB packages on Windows: the INF and its signed catalog are written into the driver
// directory, then the package is installed for the device's hardware ID through SetupAPI.
#include <cstdio>

#include <windows.h>

#include <objbase.h>

#include "driver/wdi.h"
#include "driver/win32/driver_package_win32.h"
#include "driver/winusb_inf.h"

namespace {

// A fresh device interface GUID in the INF's form, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
int new_interface_guid(char *buf, std::size_t size) {
    GUID g;
    if (CoCreateGuid(&g) != S_OK) return WDI_ERROR_RESOURCE;
    snprintf(buf, size, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
             g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return WDI_SUCCESS;
}

int write_inf(wdi_device_info *device, const char *path, const char *inf_name,
              const wdi_options_prepare_driver *options) {
    char guid[40];
    if (options->device_guid != nullptr) {
        snprintf(guid, sizeof guid, "%s", options->device_guid);
    } else {
        int r = new_interface_guid(guid, sizeof guid);
        if (r != WDI_SUCCESS) return r;
    }
    const char *vendor = options->vendor_name != nullptr ? options->vendor_name : "(unknown)";
    return winusb_inf_write(path, inf_name, device, vendor, guid);
}

// The hardware ID the INF names for the device, e.g. "USB\VID_12D1&PID_107E&MI_01": what the
// installer matches and the default certificate subject names.
void package_hardware_id(const wdi_device_info *device, char *buf, std::size_t size) {
    char device_id[64];
    winusb_device_id(device, device_id, sizeof device_id);
    snprintf(buf, size, "USB\\%s", device_id);
}

}  // namespace

int wdi_prepare_driver(wdi_device_info *device, const char *path, const char *inf_name,
                       const wdi_options_prepare_driver *options) {
    if (device == nullptr || path == nullptr || inf_name == nullptr || options == nullptr)
        return WDI_ERROR_INVALID_PARAM;
    if (options->driver_type != WDI_WINUSB || options->external_inf || options->use_wcid_driver)
        return WDI_ERROR_NOT_SUPPORTED;
    int r = write_inf(device, path, inf_name, options);
    if (r != WDI_SUCCESS || options->disable_cat) return r;
    char hardware_id[80];
    package_hardware_id(device, hardware_id, sizeof hardware_id);
    return pkg_write_catalog(path, inf_name, hardware_id, options->cert_subject,
                             !options->disable_signing);
}

int wdi_install_driver(wdi_device_info *device, const char *path, const char *inf_name,
                       const wdi_options_install_driver *options) {
    if (device == nullptr || path == nullptr || inf_name == nullptr || options == nullptr)
        return WDI_ERROR_INVALID_PARAM;
    if (options->install_filter_driver) return WDI_ERROR_NOT_SUPPORTED;
    char hardware_id[80];
    package_hardware_id(device, hardware_id, sizeof hardware_id);
    return pkg_install(path, inf_name, hardware_id, options->pending_install_timeout, nullptr, 0);
}

// WinUSB ships with Windows 8 and later; the packages name no other driver.
int wdi_is_driver_supported(int driver_type) { return driver_type == WDI_WINUSB ? 1 : 0; }
