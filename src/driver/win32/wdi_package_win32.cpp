// WinUSB packages on Windows: the package's files are written into the driver directory, then
// the package is installed for the device's hardware ID through SetupAPI.
#include <cstdio>

#include <windows.h>

#include <newdev.h>
#include <objbase.h>

#include "driver/wdi.h"
#include "driver/winusb_inf.h"
#include "platform/platform.h"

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

// What SetupAPI's refusal means in the layer's codes.
int install_error(DWORD error) {
    switch (error) {
    case ERROR_NO_SUCH_DEVINST:
        return WDI_ERROR_NO_DEVICE;
    case ERROR_ACCESS_DENIED:
        return WDI_ERROR_NEEDS_ADMIN;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return WDI_ERROR_NOT_FOUND;
    case ERROR_IN_WOW64:
        return WDI_ERROR_WOW64;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FLAGS:
        return WDI_ERROR_INVALID_PARAM;
    case ERROR_GENERAL_SYNTAX:
    case ERROR_LINE_NOT_FOUND:
    case ERROR_SECTION_NOT_FOUND:
        return WDI_ERROR_INF_SYNTAX;
    case ERROR_NO_CATALOG_FOR_OEM_INF:
        return WDI_ERROR_CAT_MISSING;
    case ERROR_CANCELLED:
        return WDI_ERROR_USER_CANCEL;
    default:
        return WDI_ERROR_REFUSED;
    }
}

// Installs the INF for the device's hardware ID and binds it to the present devices that carry
// that ID.
int install_inf(wdi_device_info *device, const char *path, const char *inf_name) {
    char inf_path[PATH_BUF];
    int n = snprintf(inf_path, sizeof inf_path, "%s\\%s", path, inf_name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof inf_path) return WDI_ERROR_OVERFLOW;
    char device_id[64];
    winusb_device_id(device, device_id, sizeof device_id);
    char hardware_id[80];
    snprintf(hardware_id, sizeof hardware_id, "USB\\%s", device_id);
    BOOL reboot = FALSE;
    if (!UpdateDriverForPlugAndPlayDevicesA(nullptr, hardware_id, inf_path, INSTALLFLAG_FORCE,
                                            &reboot))
        return install_error(GetLastError());
    return WDI_SUCCESS;
}

}  // namespace

int wdi_prepare_driver(wdi_device_info *device, const char *path, const char *inf_name,
                       const wdi_options_prepare_driver *options) {
    if (device == nullptr || path == nullptr || inf_name == nullptr || options == nullptr)
        return WDI_ERROR_INVALID_PARAM;
    if (options->driver_type != WDI_WINUSB || options->external_inf || options->use_wcid_driver)
        return WDI_ERROR_NOT_SUPPORTED;
    return write_inf(device, path, inf_name, options);
}

int wdi_install_driver(wdi_device_info *device, const char *path, const char *inf_name,
                       const wdi_options_install_driver *) {
    if (device == nullptr || path == nullptr || inf_name == nullptr) return WDI_ERROR_INVALID_PARAM;
    return install_inf(device, path, inf_name);
}

// WinUSB ships with Windows 8 and later; the packages name no other driver.
int wdi_is_driver_supported(int driver_type) { return driver_type == WDI_WINUSB ? 1 : 0; }
