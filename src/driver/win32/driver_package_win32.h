// Finishing and installing a WinUSB package on Windows: the package's catalog, the throw-away
// certificate that signs it, and the install for one present device or interface.
// Paths are in the ANSI code page, as the driver directory is built with GetTempPathA.
// Every call returns WDI_SUCCESS or a WDI error code (driver/wdi.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the catalog of the INF `inf_name` in `dir`, under the name the INF gives it
// (winusb_cat_name), listing the INF's hash. With `sign`, the catalog is signed with a fresh
// self-signed code-signing certificate whose subject is `cert_subject` (an X.500 string such as
// "CN=name"), or when that is null "CN=varcelle " followed by `device_id`. The private key is
// deleted as soon as the catalog is signed, before the certificate is added to the machine's
// Root and TrustedPublisher stores, so this machine never trusts a key that can still sign.
int pkg_write_catalog(const char *dir, const char *inf_name, const char *device_id,
                      const char *cert_subject, int sign);

// Installs the package `inf_name` in `dir` into the driver store and binds it to every present
// device with the hardware ID `device_id` (as the INF lists it, e.g.
// "USB\VID_12D1&PID_107E&MI_01"), after waiting up to `pending_timeout_ms` for other device
// installations to finish. WDI_ERROR_PENDING_INSTALLATION: they did not finish in time;
// WDI_ERROR_NO_DEVICE: no such device is present; WDI_ERROR_INF_SYNTAX, WDI_ERROR_CAT_MISSING,
// WDI_ERROR_NOT_FOUND: the INF cannot be read, names no catalog, or is missing;
// WDI_ERROR_REFUSED: Windows did not take the package or would not bind it for another reason.
// Once the package is in the driver store, its name there (e.g. "oem12.inf") is copied into
// `stored_inf` when that is not null, also when binding then fails: the package stays in the
// store for the device's next arrival. Otherwise `stored_inf` is left empty.
int pkg_install(const char *dir, const char *inf_name, const char *device_id,
                std::uint32_t pending_timeout_ms, char *stored_inf, std::size_t stored_size);

// Test seam: the next wait for pending device installations ends with `wait_result` (a
// WaitForSingleObject result such as WAIT_TIMEOUT) without asking Windows, whose answer cannot
// be arranged by a test. Negative: ask Windows again.
void pkg_inject_pending_wait(long wait_result);
