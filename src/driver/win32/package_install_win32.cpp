// Installing a prepared package: wait until no other device installation is running, put the
// package into the driver store (so that the device gets it again whenever it is plugged in),
// then bind it to the device that is present now.
#include "driver/win32/driver_package_win32.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>

#include "base/log.h"
#include "driver/wdi.h"
#include "driver/win32/wdi_win32.h"
#include "driver/win32/wide_path_win32.h"

// Exported by cfgmgr32 but not declared by every SDK's headers.
extern "C" DWORD WINAPI CMP_WaitNoPendingInstallEvents(DWORD timeout_ms);

static std::atomic<long> g_injectedPendingWait{-1};  // test seam; -1: ask Windows

void pkg_inject_pending_wait(long wait_result) { g_injectedPendingWait = wait_result; }

static int wait_for_other_installs(std::uint32_t timeout_ms) {
    long injected = g_injectedPendingWait.exchange(-1);
    DWORD r =
        injected >= 0 ? static_cast<DWORD>(injected) : CMP_WaitNoPendingInstallEvents(timeout_ms);
    if (r == WAIT_OBJECT_0) return WDI_SUCCESS;
    if (r == WAIT_TIMEOUT) return WDI_ERROR_PENDING_INSTALLATION;
    logE("CMP_WaitNoPendingInstallEvents failed: %lu", GetLastError());
    return WDI_ERROR_OTHER;
}

// 1 when a present device lists `hardware_id` among its hardware IDs, 0 when none does, -1
// when the devices cannot be listed.
static int device_present(const wchar_t *hardware_id) {
    HDEVINFO set =
        SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        logE("SetupDiGetClassDevsW failed: %lu", GetLastError());
        return -1;
    }
    int found = 0;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        wchar_t *ids = wdi_read_property(set, &dev, SPDRP_HARDWAREID);  // ended by an empty string
        for (const wchar_t *id = ids; id != nullptr && *id != L'\0'; id += lstrlenW(id) + 1)
            found = found || lstrcmpiW(id, hardware_id) == 0;
        free(ids);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// What a failure of the driver installer's calls means in the layer's codes; `err` is the failed
// call's error.
static int install_error(DWORD err) {
    switch (err) {
    case ERROR_ACCESS_DENIED:
        return WDI_ERROR_NEEDS_ADMIN;
    case ERROR_IN_WOW64:
        return WDI_ERROR_WOW64;
    case ERROR_NO_SUCH_DEVINST:  // gone between the presence check and the bind
        return WDI_ERROR_NO_DEVICE;
    case ERROR_CANCELLED:
        return WDI_ERROR_USER_CANCEL;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return WDI_ERROR_NOT_FOUND;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FLAGS:
        return WDI_ERROR_INVALID_PARAM;
    case ERROR_GENERAL_SYNTAX:
    case ERROR_WRONG_INF_STYLE:
    case ERROR_SECTION_NOT_FOUND:
    case ERROR_LINE_NOT_FOUND:
        return WDI_ERROR_INF_SYNTAX;
    case ERROR_NO_CATALOG_FOR_OEM_INF:
        return WDI_ERROR_CAT_MISSING;
    default:  // signature, trust or matching problems: Windows did not take the package
        return WDI_ERROR_REFUSED;
    }
}

int pkg_install(const char *dir, const char *inf_name, const char *device_id,
                std::uint32_t pending_timeout_ms, char *stored_inf, std::size_t stored_size) {
    wchar_t inf_path[MAX_PATH], hardware_id[MAX_DEVICE_ID_LEN];
    if (package_file_path(dir, inf_name, inf_path, MAX_PATH) != 0 ||
        to_wide(CP_ACP, device_id, hardware_id, MAX_DEVICE_ID_LEN) != 0) {
        logE("the package path is too long: %s", dir);
        return WDI_ERROR_INVALID_PARAM;
    }
    int r = wait_for_other_installs(pending_timeout_ms);
    if (r != WDI_SUCCESS) return r;
    int present = device_present(hardware_id);
    if (present < 0) return WDI_ERROR_IO;
    if (present == 0) return WDI_ERROR_NO_DEVICE;

    if (stored_inf != nullptr && stored_size > 0) stored_inf[0] = '\0';
    wchar_t stored[MAX_PATH];
    wchar_t *stored_part = nullptr;
    if (!SetupCopyOEMInfW(inf_path, nullptr, SPOST_PATH, 0, stored, MAX_PATH, nullptr,
                          &stored_part)) {
        DWORD err = GetLastError();
        logE("SetupCopyOEMInfW failed: %lu", err);
        return install_error(err);
    }
    // The published name is what a user needs to remove the package again.
    char published[MAX_PATH] = "";
    if (stored_part != nullptr)
        WideCharToMultiByte(CP_ACP, 0, stored_part, -1, published, MAX_PATH, nullptr, nullptr);
    logI("driver package %s stored as %s", inf_name, published);
    if (stored_inf != nullptr && stored_size > 0)
        std::snprintf(stored_inf, stored_size, "%s", published);
    // Forced: the phone's current driver (often the MTP one, signed by Microsoft) may rank
    // better than this package, and keeping it is what the user wants to get away from.
    BOOL reboot = FALSE;
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, hardware_id, inf_path, INSTALLFLAG_FORCE,
                                            &reboot)) {
        DWORD err = GetLastError();
        logE("UpdateDriverForPlugAndPlayDevicesW failed: %lu", err);
        return install_error(err);
    }
    if (reboot) logI("the driver for %s takes effect after a restart", device_id);
    return WDI_SUCCESS;
}
