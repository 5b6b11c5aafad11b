// The package's catalog, built from its documented structure rather than through the catalog
// writing calls (CryptCATPut*, which not every Windows implementation carries): a certificate
// trust list of the catalog-list kind whose one entry is the INF's hash, carried in PKCS #7
// signed data.
#include "driver/win32/driver_package_win32.h"

#include <windows.h>

#include <wincrypt.h>

#include <mscat.h>
#include <wintrust.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "driver/wdi.h"
#include "driver/win32/signing_cert_win32.h"
#include "driver/win32/wide_path_win32.h"
#include "driver/winusb_inf.h"

static const char OID_CATALOG_LIST[] = "1.3.6.1.4.1.311.12.1.1";
static const char OID_CATALOG_LIST_MEMBER[] = "1.3.6.1.4.1.311.12.1.2";
static const char OID_SHA1[] = "1.3.14.3.2.26";
// The subject interface package for flat files, INF files among them.
static const wchar_t FLAT_FILE_SIP[] = L"{C689AAB8-8E78-11D0-8C47-00C04FC295EE}";
static const DWORD MEMBER_INFO_VERSION = 0x200;
static const DWORD NAME_VALUE_FLAGS =
    CRYPTCAT_ATTR_NAMEASCII | CRYPTCAT_ATTR_DATAASCII | CRYPTCAT_ATTR_AUTHENTICATED;
static const DWORD ENCODING = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// ---- a small DER writer for the structures the system's encoder does not write everywhere ----

struct der {
    BYTE data[256];
    DWORD len;
    int overflow;
};

static void der_bytes(der *d, const void *p, DWORD n) {
    if (d->overflow || n > sizeof d->data - d->len) {
        d->overflow = 1;
        return;
    }
    std::memcpy(d->data + d->len, p, n);
    d->len += n;
}

static void der_tlv(der *d, BYTE tag, const void *content, DWORD n) {
    BYTE head[4] = {tag};
    DWORD head_len = 2;
    if (n < 0x80) {
        head[1] = static_cast<BYTE>(n);
    } else if (n < 0x100) {
        head[1] = 0x81;
        head[2] = static_cast<BYTE>(n);
        head_len = 3;
    } else {
        head[1] = 0x82;
        head[2] = static_cast<BYTE>(n >> 8);
        head[3] = static_cast<BYTE>(n);
        head_len = 4;
    }
    der_bytes(d, head, head_len);
    der_bytes(d, content, n);
}

static void der_wrap(der *d, BYTE tag, const der *content) {
    if (content->overflow) d->overflow = 1;
    der_tlv(d, tag, content->data, content->len);
}

static void der_oid(der *d, const char *dotted) {
    BYTE body[32];
    DWORD n = 0;
    unsigned long arcs[16] = {};
    int count = 0;
    for (const char *p = dotted; *p != '\0' && count < 16;) {
        char *end;
        arcs[count++] = std::strtoul(p, &end, 10);
        p = *end == '.' ? end + 1 : end;
    }
    body[n++] = static_cast<BYTE>(arcs[0] * 40 + arcs[1]);
    for (int i = 2; i < count; ++i) {
        BYTE groups[5];
        int g = 0;
        unsigned long v = arcs[i];
        do {
            groups[g++] = static_cast<BYTE>(v & 0x7f);
            v >>= 7;
        } while (v != 0);
        while (g > 0 && n < sizeof body) {
            --g;
            body[n++] = static_cast<BYTE>(groups[g] | (g > 0 ? 0x80 : 0));
        }
    }
    der_tlv(d, 0x06, body, n);
}

// An ASCII text as a BMPString's content (UTF-16, big-endian).
static void der_bmp(der *d, BYTE tag, const char *text) {
    BYTE body[64];
    DWORD n = 0;
    for (const char *p = text; *p != '\0' && n + 2 <= sizeof body; ++p) {
        body[n++] = 0;
        body[n++] = static_cast<BYTE>(*p);
    }
    der_tlv(d, tag, body, n);
}

// SpcIndirectDataContent for a flat file: the obsolete-file link that flat-file members carry,
// and the SHA-1 digest. The system encoder for this structure is missing or broken in places,
// while every decoder reads it.
static void indirect_data(der *out, const BYTE *hash, DWORD hash_len) {
    der file{}, link{}, data{}, alg{}, alg_seq{}, digest{}, body{};
    der_bmp(&file, 0x80, "<<<Obsolete>>>");  // SpcString, unicode choice
    der_wrap(&link, 0xa2, &file);            // SpcLink, file choice
    der_oid(&data, SPC_CAB_DATA_OBJID);
    der_bytes(&data, link.data, link.len);
    der_oid(&alg, OID_SHA1);
    der_tlv(&alg, 0x05, nullptr, 0);
    der_wrap(&alg_seq, 0x30, &alg);
    der_bytes(&digest, alg_seq.data, alg_seq.len);
    der_tlv(&digest, 0x04, hash, hash_len);
    der_wrap(&body, 0x30, &data);
    der_wrap(&body, 0x30, &digest);
    der_wrap(out, 0x30, &body);
}

// ---- the catalog ---------------------------------------------------------------------------

// The INF's hash as Windows computes it for catalog members.
static int hash_file(const wchar_t *path, BYTE *hash, DWORD *hash_len) {
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        logE("cannot open %ls: %lu", path, GetLastError());
        return WDI_ERROR_NOT_FOUND;
    }
    BOOL ok = CryptCATAdminCalcHashFromFileHandle(f, hash_len, hash, 0);
    if (!ok) logE("CryptCATAdminCalcHashFromFileHandle failed: %lu", GetLastError());
    CloseHandle(f);
    return ok ? WDI_SUCCESS : WDI_ERROR_IO;
}

static int write_file(const wchar_t *path, const BYTE *data, DWORD len) {
    HANDLE f =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        logE("cannot create %ls: %lu", path, GetLastError());
        return WDI_ERROR_ACCESS;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(f, data, len, &written, nullptr) && written == len;
    if (!ok) logE("cannot write %ls: %lu", path, GetLastError());
    ok = CloseHandle(f) && ok;
    return ok ? WDI_SUCCESS : WDI_ERROR_IO;
}

// Encodes `ctl` as signed data with `signer` (null: no signer) into a buffer the caller frees.
static BYTE *encode_catalog(CTL_INFO *ctl, const signing_cert *signer, DWORD *len) {
    // What Authenticode signatures carry besides the digest: who signs (an individual
    // publisher) and, optionally, the program's name.
    der opus_name{}, opus_field{}, opus{}, statement_body{}, statement{};
    der_bmp(&opus_name, 0x80, "varcelle");
    der_wrap(&opus_field, 0xa0, &opus_name);
    der_wrap(&opus, 0x30, &opus_field);
    der_oid(&statement_body, SPC_INDIVIDUAL_SP_KEY_PURPOSE_OBJID);
    der_wrap(&statement, 0x30, &statement_body);
    CRYPT_ATTR_BLOB opus_blob{opus.len, opus.data}, statement_blob{statement.len, statement.data};
    CRYPT_ATTRIBUTE auth[2] = {
        {const_cast<char *>(SPC_SP_OPUS_INFO_OBJID), 1, &opus_blob},
        {const_cast<char *>(SPC_STATEMENT_TYPE_OBJID), 1, &statement_blob},
    };

    CMSG_SIGNER_ENCODE_INFO signer_info{};
    CERT_BLOB cert_blob{};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    if (signer != nullptr) {
        signer_info.cbSize = sizeof signer_info;
        signer_info.pCertInfo = signer->cert->pCertInfo;
        signer_info.hCryptProv = signer->prov;
        signer_info.dwKeySpec = AT_SIGNATURE;
        signer_info.HashAlgorithm.pszObjId = const_cast<char *>(szOID_NIST_sha256);
        signer_info.cAuthAttr = 2;
        signer_info.rgAuthAttr = auth;
        cert_blob = {signer->cert->cbCertEncoded, signer->cert->pbCertEncoded};
        info.cSigners = 1;
        info.rgSigners = &signer_info;
        info.cCertEncoded = 1;  // the catalog carries its certificate, so it can be checked alone
        info.rgCertEncoded = &cert_blob;
    }
    *len = 0;
    if (!CryptMsgEncodeAndSignCTL(ENCODING, ctl, &info, 0, nullptr, len)) {
        logE("CryptMsgEncodeAndSignCTL failed: %lu", GetLastError());
        return nullptr;
    }
    BYTE *out = static_cast<BYTE *>(std::malloc(*len));
    if (out == nullptr) return nullptr;
    if (!CryptMsgEncodeAndSignCTL(ENCODING, ctl, &info, 0, out, len)) {
        logE("CryptMsgEncodeAndSignCTL failed: %lu", GetLastError());
        std::free(out);
        return nullptr;
    }
    return out;
}

static int encode_attribute(LPCSTR type, const void *value, BYTE *out, DWORD *len) {
    if (CryptEncodeObject(X509_ASN_ENCODING, type, value, out, len)) return 0;
    logE("CryptEncodeObject failed: %lu", GetLastError());
    return -1;
}

int pkg_write_catalog(const char *dir, const char *inf_name, const char *device_id,
                      const char *cert_subject, int sign) {
    // The name the INF gives its catalog.
    char cat_name[MAX_PATH];
    wchar_t inf_path[MAX_PATH], cat_path[MAX_PATH], file_name[MAX_PATH];
    if (winusb_cat_name(inf_name, cat_name, sizeof cat_name) != 0 ||
        package_file_path(dir, inf_name, inf_path, MAX_PATH) != 0 ||
        package_file_path(dir, cat_name, cat_path, MAX_PATH) != 0 ||
        to_wide(CP_ACP, inf_name, file_name, MAX_PATH) != 0) {
        logE("the package path is too long: %s", dir);
        return WDI_ERROR_INVALID_PARAM;
    }
    BYTE hash[64];
    DWORD hash_len = sizeof hash;
    int r = hash_file(inf_path, hash, &hash_len);
    if (r != WDI_SUCCESS) return r;

    // A member is found by its tag: the hash in upper-case hexadecimal, as a wide string with
    // its terminator.
    wchar_t tag[2 * sizeof hash + 1];
    static const wchar_t hex[] = L"0123456789ABCDEF";
    for (DWORD i = 0; i < hash_len; ++i) {
        tag[2 * i] = hex[hash[i] >> 4];
        tag[2 * i + 1] = hex[hash[i] & 15];
    }
    tag[2 * hash_len] = L'\0';

    CAT_NAMEVALUE file_attr{const_cast<wchar_t *>(L"File"),
                            NAME_VALUE_FLAGS,
                            {static_cast<DWORD>((wcslen(file_name) + 1) * sizeof(wchar_t)),
                             reinterpret_cast<BYTE *>(file_name)}};
    CAT_MEMBERINFO member_info{const_cast<wchar_t *>(FLAT_FILE_SIP), MEMBER_INFO_VERSION};
    BYTE file_der[2 * MAX_PATH + 64], member_der[128];
    DWORD file_len = sizeof file_der, member_len = sizeof member_der;
    der indirect{};
    indirect_data(&indirect, hash, hash_len);
    if (encode_attribute(CAT_NAMEVALUE_STRUCT, &file_attr, file_der, &file_len) != 0 ||
        encode_attribute(CAT_MEMBERINFO_STRUCT, &member_info, member_der, &member_len) != 0 ||
        indirect.overflow)
        return WDI_ERROR_RESOURCE;
    CRYPT_ATTR_BLOB values[3] = {
        {file_len, file_der}, {member_len, member_der}, {indirect.len, indirect.data}};
    CRYPT_ATTRIBUTE attrs[3] = {
        {const_cast<char *>(CAT_NAMEVALUE_OBJID), 1, &values[0]},
        {const_cast<char *>(CAT_MEMBERINFO_OBJID), 1, &values[1]},
        {const_cast<char *>(SPC_INDIRECT_DATA_OBJID), 1, &values[2]},
    };
    CTL_ENTRY entry{
        {static_cast<DWORD>((2 * hash_len + 1) * sizeof(wchar_t)), reinterpret_cast<BYTE *>(tag)},
        3,
        attrs};

    char *usage[] = {const_cast<char *>(OID_CATALOG_LIST)};
    BYTE list_id[16];
    if (crypto_random(list_id, sizeof list_id) != 0) return WDI_ERROR_RESOURCE;
    CTL_INFO ctl{};
    ctl.dwVersion = CTL_V1;
    ctl.SubjectUsage = {1, usage};
    ctl.ListIdentifier = {sizeof list_id, list_id};
    GetSystemTimeAsFileTime(&ctl.ThisUpdate);
    ctl.SubjectAlgorithm.pszObjId = const_cast<char *>(OID_CATALOG_LIST_MEMBER);
    ctl.cCTLEntry = 1;
    ctl.rgCTLEntry = &entry;

    signing_cert signer{};
    if (sign) {
        r = signing_cert_create(&signer, cert_subject, device_id);
        if (r != WDI_SUCCESS) return r;
    }
    DWORD cat_len = 0;
    BYTE *cat = encode_catalog(&ctl, sign ? &signer : nullptr, &cat_len);
    // The key has done its one job; a key that cannot be deleted must not become trusted.
    r = signing_cert_drop_key(&signer);
    if (cat == nullptr && r == WDI_SUCCESS) r = WDI_ERROR_RESOURCE;
    if (r == WDI_SUCCESS) r = write_file(cat_path, cat, cat_len);
    if (r == WDI_SUCCESS && sign) r = signing_cert_trust(signer.cert);
    std::free(cat);
    signing_cert_free(&signer);
    return r;
}
