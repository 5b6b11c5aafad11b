// A key that exists only for as long as one catalog takes to sign, and the self-signed
// certificate the machine keeps trusting afterwards.
#include "driver/win32/signing_cert_win32.h"

#include <cstdio>
#include <cwchar>

#include "base/log.h"
#include "driver/wdi.h"
#include "driver/win32/wide_path_win32.h"

static const wchar_t *const PROVIDER = MS_ENH_RSA_AES_PROV_W;  // RSA with SHA-256
static const DWORD PROVIDER_TYPE = PROV_RSA_AES;
static const DWORD KEY_BITS = 2048;
// Long enough that a package stays installable for the life of a machine; the key is gone
// before the certificate is trusted, so its lifetime gives nobody anything to sign with.
static const unsigned VALID_YEARS = 20;
static const char *const DEFAULT_SUBJECT_PREFIX = "varcelle ";

static int wdi_code_for(DWORD err) {
    return err == ERROR_ACCESS_DENIED ? WDI_ERROR_NEEDS_ADMIN : WDI_ERROR_RESOURCE;
}

int crypto_random(void *out, DWORD size) {
    HCRYPTPROV rng = 0;
    if (!CryptAcquireContextW(&rng, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        logE("CryptAcquireContextW failed: %lu", GetLastError());
        return -1;
    }
    BOOL ok = CryptGenRandom(rng, size, static_cast<BYTE *>(out));
    if (!ok) logE("CryptGenRandom failed: %lu", GetLastError());
    CryptReleaseContext(rng, 0);
    return ok ? 0 : -1;
}

// A container name nobody else uses, so that no existing key is taken or deleted.
static int make_container_name(wchar_t *out, std::size_t size) {
    unsigned char r[16];
    if (crypto_random(r, sizeof r) != 0) return -1;
    int n = std::swprintf(out, size, L"varcelle-signing-");
    for (unsigned char b : r)
        n += std::swprintf(out + n, size - n, L"%02x", b);
    return 0;
}

static int delete_container(const wchar_t *container) {
    HCRYPTPROV gone = 0;
    if (CryptAcquireContextW(&gone, container, PROVIDER, PROVIDER_TYPE, CRYPT_DELETEKEYSET))
        return 0;
    logE("cannot delete the signing key %ls: CryptAcquireContextW failed: %lu", container,
         GetLastError());
    return -1;
}

// The key is written to its container only once the handle that created it is released (the
// certificate call may open the container by name); the reopened handle then signs.
static int create_key(signing_cert *sc) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, sc->container, PROVIDER, PROVIDER_TYPE, CRYPT_NEWKEYSET)) {
        DWORD err = GetLastError();
        logE("CryptAcquireContextW failed: %lu", err);
        return wdi_code_for(err);
    }
    HCRYPTKEY key = 0;
    if (!CryptGenKey(prov, AT_SIGNATURE, KEY_BITS << 16, &key)) {
        logE("CryptGenKey failed: %lu", GetLastError());
        CryptReleaseContext(prov, 0);
        delete_container(sc->container);
        return WDI_ERROR_RESOURCE;
    }
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    if (!CryptAcquireContextW(&sc->prov, sc->container, PROVIDER, PROVIDER_TYPE, 0)) {
        logE("CryptAcquireContextW failed: %lu", GetLastError());
        sc->prov = 0;
        delete_container(sc->container);
        return WDI_ERROR_RESOURCE;
    }
    return WDI_SUCCESS;
}

// The subject's encoded name. The default one is built as a name record, not parsed from text,
// so that nothing in the device ID can change what the name says.
static int encode_subject(const char *subject, const char *device_id, BYTE *out, DWORD *size) {
    wchar_t text[256];
    if (subject != nullptr) {
        if (to_wide(CP_UTF8, subject, text, 256) != 0 ||
            !CertStrToNameW(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, out, size,
                            nullptr)) {
            logE("cannot use the certificate subject \"%s\"", subject);
            return WDI_ERROR_INVALID_PARAM;
        }
        return WDI_SUCCESS;
    }
    char cn[64];  // the longest common name a certificate may carry
    std::snprintf(cn, sizeof cn, "%s%s", DEFAULT_SUBJECT_PREFIX, device_id ? device_id : "");
    if (to_wide(CP_UTF8, cn, text, 256) != 0) return WDI_ERROR_INVALID_PARAM;
    CERT_RDN_ATTR attr{};
    attr.pszObjId = const_cast<char *>(szOID_COMMON_NAME);
    attr.dwValueType = CERT_RDN_UNICODE_STRING;
    attr.Value.pbData = reinterpret_cast<BYTE *>(text);
    CERT_RDN rdn{1, &attr};
    CERT_NAME_INFO name{1, &rdn};
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_UNICODE_NAME, &name, out, size)) {
        logE("CryptEncodeObject failed: %lu", GetLastError());
        return WDI_ERROR_INVALID_PARAM;
    }
    return WDI_SUCCESS;
}

static void add_years(SYSTEMTIME *t, unsigned years) {
    t->wYear = static_cast<WORD>(t->wYear + years);
    if (t->wMonth == 2 && t->wDay == 29) t->wDay = 28;
}

int signing_cert_create(signing_cert *sc, const char *subject, const char *device_id) {
    *sc = signing_cert{};
    BYTE name[512];
    DWORD name_size = sizeof name;
    int r = encode_subject(subject, device_id, name, &name_size);
    if (r != WDI_SUCCESS) return r;
    if (make_container_name(sc->container, 64) != 0) return WDI_ERROR_RESOURCE;
    r = create_key(sc);
    if (r != WDI_SUCCESS) return r;

    char *usages[] = {const_cast<char *>(szOID_PKIX_KP_CODE_SIGNING)};
    CERT_ENHKEY_USAGE eku{1, usages};
    BYTE eku_der[64];
    DWORD eku_size = sizeof eku_der;
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &eku, eku_der, &eku_size)) {
        logE("CryptEncodeObject failed: %lu", GetLastError());
        signing_cert_free(sc);
        return WDI_ERROR_RESOURCE;
    }
    CERT_EXTENSION ext{const_cast<char *>(szOID_ENHANCED_KEY_USAGE), FALSE, {eku_size, eku_der}};
    CERT_EXTENSIONS exts{1, &ext};

    CERT_NAME_BLOB subject_blob{name_size, name};
    CRYPT_KEY_PROV_INFO prov_info{};
    prov_info.pwszContainerName = sc->container;
    prov_info.pwszProvName = const_cast<wchar_t *>(PROVIDER);
    prov_info.dwProvType = PROVIDER_TYPE;
    prov_info.dwKeySpec = AT_SIGNATURE;
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char *>(szOID_RSA_SHA256RSA), {0, nullptr}};
    // From yesterday, so a clock a little behind still sees the certificate as valid.
    FILETIME now_ft;
    GetSystemTimeAsFileTime(&now_ft);
    ULARGE_INTEGER t{{now_ft.dwLowDateTime, now_ft.dwHighDateTime}};
    t.QuadPart -= 24ULL * 3600 * 10000000;
    FILETIME start_ft{t.LowPart, t.HighPart};
    SYSTEMTIME start, end;
    FileTimeToSystemTime(&start_ft, &start);
    end = start;
    add_years(&end, VALID_YEARS);

    sc->cert = CertCreateSelfSignCertificate(sc->prov, &subject_blob, 0, &prov_info, &alg, &start,
                                             &end, &exts);
    if (sc->cert == nullptr) {
        logE("CertCreateSelfSignCertificate failed: %lu", GetLastError());
        signing_cert_free(sc);
        return WDI_ERROR_RESOURCE;
    }
    return WDI_SUCCESS;
}

int signing_cert_drop_key(signing_cert *sc) {
    if (sc->prov == 0) return WDI_SUCCESS;
    CryptReleaseContext(sc->prov, 0);
    sc->prov = 0;
    return delete_container(sc->container) == 0 ? WDI_SUCCESS : WDI_ERROR_RESOURCE;
}

void signing_cert_free(signing_cert *sc) {
    signing_cert_drop_key(sc);
    if (sc->cert != nullptr) CertFreeCertificateContext(sc->cert);
    sc->cert = nullptr;
}

// The store, or null with the failure's WDI code in *code.
static HCERTSTORE open_machine_store(const wchar_t *name, int *code) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name);
    if (store == nullptr) {
        DWORD err = GetLastError();
        logE("CertOpenStore(%ls) failed: %lu", name, err);
        *code = wdi_code_for(err);
    }
    return store;
}

// A store's changes are sure to reach the registry only once it is committed. A WDI code.
static int store_commit(HCERTSTORE store, const wchar_t *name) {
    if (CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) return WDI_SUCCESS;
    DWORD err = GetLastError();
    logE("CertControlStore(%ls) failed: %lu", name, err);
    return wdi_code_for(err);
}

static int store_add(const wchar_t *name, PCCERT_CONTEXT cert) {
    int r = WDI_SUCCESS;
    HCERTSTORE store = open_machine_store(name, &r);
    if (store == nullptr) return r;
    // The encoded certificate alone: no property of the signing context (such as where its
    // key was) goes into the store.
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, cert->pbCertEncoded,
                                         cert->cbCertEncoded, CERT_STORE_ADD_REPLACE_EXISTING,
                                         nullptr)) {
        r = store_commit(store, name);
    } else {
        DWORD err = GetLastError();
        logE("CertAddEncodedCertificateToStore(%ls) failed: %lu", name, err);
        r = wdi_code_for(err);
    }
    CertCloseStore(store, 0);
    return r;
}

static void store_remove(const wchar_t *name, PCCERT_CONTEXT cert) {
    int r = WDI_SUCCESS;
    HCERTSTORE store = open_machine_store(name, &r);
    if (store == nullptr) return;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found != nullptr && CertDeleteCertificateFromStore(found)) store_commit(store, name);
    CertCloseStore(store, 0);
}

int signing_cert_trust(PCCERT_CONTEXT cert) {
    // Root makes the chain end in a trusted certificate; TrustedPublisher lets the driver install
    // without asking whether to trust this publisher.
    int r = store_add(L"Root", cert);
    if (r != WDI_SUCCESS) return r;
    r = store_add(L"TrustedPublisher", cert);
    if (r != WDI_SUCCESS) store_remove(L"Root", cert);
    return r;
}
