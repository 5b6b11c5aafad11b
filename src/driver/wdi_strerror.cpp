// The texts of the driver layer's error codes, shared by every backend so that a code reads the
// same whichever backend produced it.
#include "driver/wdi.h"

// Returns string literals, so the result is never null, stays valid for the whole run and must not
// be freed.
const char *wdi_strerror(int code) {
    switch (code) {
    case WDI_SUCCESS:
        return "success";
    case WDI_ERROR_IO:
        return "input/output error";
    case WDI_ERROR_INVALID_PARAM:
        return "invalid parameter";
    case WDI_ERROR_ACCESS:
        return "access denied";
    case WDI_ERROR_NO_DEVICE:
        return "no such device (it may have been disconnected)";
    case WDI_ERROR_NOT_FOUND:
        return "not found";
    case WDI_ERROR_BUSY:
        return "busy, or another list is being built";
    case WDI_ERROR_TIMEOUT:
        return "operation timed out";
    case WDI_ERROR_OVERFLOW:
        return "buffer or path too long";
    // pkg_install returns this before it touches the driver store, so the same call can be
    // repeated later.
    case WDI_ERROR_PENDING_INSTALLATION:
        return "another device installation is still pending";
    case WDI_ERROR_INTERRUPTED:
        return "system call interrupted";
    // Covers more than memory: the signing code also returns it when a key cannot be created or
    // deleted.
    case WDI_ERROR_RESOURCE:
        return "could not acquire a resource (out of memory?)";
    case WDI_ERROR_NOT_SUPPORTED:
        return "not supported on this system";
    case WDI_ERROR_EXISTS:
        return "already exists";
    case WDI_ERROR_USER_CANCEL:
        return "cancelled by the user";
    // ERROR_ACCESS_DENIED from the installer or the certificate stores ends here, while a catalog
    // file that cannot be created gives WDI_ERROR_ACCESS.
    case WDI_ERROR_NEEDS_ADMIN:
        return "administrator rights are required";
    case WDI_ERROR_WOW64:
        return "a 32-bit program cannot install drivers on 64-bit windows";
    case WDI_ERROR_INF_SYNTAX:
        return "invalid inf file";
    case WDI_ERROR_CAT_MISSING:
        return "the catalog named in the inf file is missing";
    case WDI_ERROR_UNSIGNED:
        return "the driver package is not signed";
    // The default of install_error, so only the log tells which Windows error it was.
    case WDI_ERROR_REFUSED:
        return "windows refused to install the driver";
    case WDI_ERROR_OTHER:
        return "other error";
    // A code added without a case here reads as unknown.
    default:
        return "unknown error";
    }
}
