// The throw-away key and self-signed certificate that sign one package's catalog, and the trust
// the machine then gives that certificate.
#pragma once

#include <windows.h>

#include <wincrypt.h>

struct signing_cert {
    HCRYPTPROV prov;      // the key container while the private key exists, else 0
    PCCERT_CONTEXT cert;  // the certificate, or null
    wchar_t container[64];
};

// `size` bytes from the system's random generator; 0 or -1.
int crypto_random(void *out, DWORD size);

// A new 2048-bit RSA key in a container of its own and a self-signed code-signing certificate
// for it, with the subject `subject` (X.500 text) or, when null, "varcelle " and `device_id`.
// A WDI code; on failure nothing is left behind.
int signing_cert_create(signing_cert *sc, const char *subject, const char *device_id);
// Deletes the private key with its container. A WDI code; the key may survive a failure, so the
// certificate must then not be trusted.
int signing_cert_drop_key(signing_cert *sc);
// Drops the key if it is still there and frees the certificate.
void signing_cert_free(signing_cert *sc);
// Adds the certificate to the local machine's Root and TrustedPublisher stores, committed to
// disk. A WDI code; on failure neither store keeps it.
int signing_cert_trust(PCCERT_CONTEXT cert);
