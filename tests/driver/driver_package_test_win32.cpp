// Signed WinUSB packages on Windows, run for real under Wine: the catalog read back by the
// system's own catalog and message parsers, the trust given to its certificate, and the install
// onto a root-enumerated phantom device. Every test takes out what it put into the certificate
// stores, the driver store and the device tree.
#include "driver/win32/driver_package_win32.h"

#include "bridge/log_tap.h"
#include "driver/wdi.h"
#include "platform/platform.h"
#include "wdi_test_record.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <wincrypt.h>

#include <cfgmgr32.h>
#include <mscat.h>
#include <setupapi.h>
#include <wintrust.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

const char INF_NAME[] = "varcelle_1234_5678.inf";
const char DEVICE_ID[] = "USB\\VID_1234&PID_5678&MI_01";
const wchar_t DEVICE_DESC[] = L"varcelle test phone";
const GUID USB_DEVICE_CLASS = {
    0x88bae032, 0x5a81, 0x49f0, {0xbc, 0x3d, 0xa4, 0xff, 0x13, 0x82, 0x16, 0xd6}};
const GUID FLAT_FILE_SIP = {
    0xC689AAB8, 0x8E78, 0x11D0, {0x8C, 0x47, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
const DWORD ENCODING = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The shape of the package's real INF, for the device above; `models_id` is the ID it lists.
void write_inf(const char *path, const char *models_id) {
    FILE *f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    std::fprintf(f,
                 "; %s\r\n\r\n"
                 "[Strings]\r\n"
                 "DeviceName = \"varcelle test phone\"\r\n"
                 "VendorName = \"varcelle\"\r\n\r\n"
                 "[Version]\r\n"
                 "Signature   = \"$Windows NT$\"\r\n"
                 "Class       = \"USBDevice\"\r\n"
                 "ClassGuid   = {88bae032-5a81-49f0-bc3d-a4ff138216d6}\r\n"
                 "Provider    = \"varcelle\"\r\n"
                 "CatalogFile = varcelle_1234_5678.cat\r\n"
                 "DriverVer   = 01/01/2024, 1.0.0.0\r\n\r\n"
                 "[Manufacturer]\r\n"
                 "%%VendorName%% = Models,NTx86,NTamd64\r\n\r\n"
                 "[Models.NTx86]\r\n"
                 "%%DeviceName%% = USB_Install, %s\r\n\r\n"
                 "[Models.NTamd64]\r\n"
                 "%%DeviceName%% = USB_Install, %s\r\n\r\n"
                 "[USB_Install]\r\n"
                 "Include = winusb.inf\r\n"
                 "Needs   = WINUSB.NT",
                 INF_NAME, models_id, models_id);
    std::fclose(f);
}

struct file_bytes {
    BYTE data[16384];
    DWORD len;
};

void read_file(const char *path, file_bytes *out) {
    out->len = 0;
    FILE *f = std::fopen(path, "rb");
    ASSERT_NE(f, nullptr) << path;
    out->len = static_cast<DWORD>(std::fread(out->data, 1, sizeof out->data, f));
    std::fclose(f);
}

void hash_of(const char *path, BYTE *hash, DWORD *len) {
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    *len = 64;
    EXPECT_TRUE(CryptCATAdminCalcHashFromFileHandle(f, len, hash, 0));
    CloseHandle(f);
}

// How many members of the catalog at `cat_path` are listed under the file hash `hash`.
int catalog_members_with_hash(const char *cat_path, const BYTE *hash, DWORD len) {
    wchar_t cat_w[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, cat_path, -1, cat_w, MAX_PATH);
    HANDLE cat = CryptCATOpen(cat_w, CRYPTCAT_OPEN_EXISTING, 0, 0, 0);
    if (cat == INVALID_HANDLE_VALUE) return -1;
    int found = 0;
    for (CRYPTCATMEMBER *m = CryptCATEnumerateMember(cat, nullptr); m != nullptr;
         m = CryptCATEnumerateMember(cat, m)) {
        const CRYPT_HASH_BLOB &d = m->pIndirectData->Digest;
        found += d.cbData == len && std::memcmp(d.pbData, hash, len) == 0;
    }
    CryptCATClose(cat);
    return found;
}

HCERTSTORE open_store(const wchar_t *name) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name);
}

// The certificate of store `name` that signed `catalog`, or null.
PCCERT_CONTEXT signer_in_store(const file_bytes &catalog, const wchar_t *name) {
    HCRYPTMSG msg = CryptMsgOpenToDecode(ENCODING, 0, 0, 0, nullptr, nullptr);
    if (msg == nullptr || !CryptMsgUpdate(msg, catalog.data, catalog.len, TRUE)) return nullptr;
    BYTE info[4096];
    DWORD size = sizeof info;
    PCCERT_CONTEXT found = nullptr;
    if (CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, info, &size)) {
        HCERTSTORE store = open_store(name);
        if (store != nullptr) {
            found = CertGetSubjectCertificateFromStore(store, ENCODING,
                                                       reinterpret_cast<PCERT_INFO>(info));
            CertCloseStore(store, 0);
        }
    }
    CryptMsgClose(msg);
    return found;
}

// SHA-256 of `data`; 0 or -1.
int sha256(const BYTE *data, DWORD len, BYTE out[32]) {
    HCRYPTPROV prov = 0;
    HCRYPTHASH h = 0;
    DWORD size = 32;
    int ok = CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
             CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h) && CryptHashData(h, data, len, 0) &&
             CryptGetHashParam(h, HP_HASHVAL, out, &size, 0);
    if (h) CryptDestroyHash(h);
    if (prov) CryptReleaseContext(prov, 0);
    return ok ? 0 : -1;
}

// 1 when `cert` signed the catalog and the signed digest is the catalog content's. Both halves
// are checked here: Wine's signature check stops at the signed attributes.
int verify_signature(const file_bytes &catalog, PCCERT_CONTEXT cert) {
    HCRYPTMSG msg = CryptMsgOpenToDecode(ENCODING, 0, 0, 0, nullptr, nullptr);
    if (msg == nullptr) return 0;
    static BYTE content[8192], attrs[8192];
    DWORD content_len = sizeof content, attrs_len = sizeof attrs;
    BOOL ok = CryptMsgUpdate(msg, catalog.data, catalog.len, TRUE) &&
              CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo) &&
              CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, content, &content_len) &&
              CryptMsgGetParam(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, attrs, &attrs_len);
    CryptMsgClose(msg);
    if (!ok) return 0;
    const CRYPT_ATTRIBUTES *signed_attrs = reinterpret_cast<CRYPT_ATTRIBUTES *>(attrs);
    // Windows digests the content's value, without its outer tag and length; Wine, whose
    // encoder signed here, the whole encoding. Either way a changed content no longer matches.
    BYTE whole[32], value[32];
    DWORD head = content[1] < 0x80 ? 2 : 2 + (content[1] & 0x7f);
    if (sha256(content, content_len, whole) != 0 ||
        sha256(content + head, content_len - head, value) != 0)
        return 0;
    for (DWORD i = 0; i < signed_attrs->cAttr; ++i) {
        const CRYPT_ATTRIBUTE &a = signed_attrs->rgAttr[i];
        if (std::strcmp(a.pszObjId, szOID_RSA_messageDigest) != 0) continue;
        const BYTE *d = a.rgValue[0].pbData;  // an OCTET STRING of 32 bytes
        return a.rgValue[0].cbData == 34 &&
               (std::memcmp(d + 2, whole, 32) == 0 || std::memcmp(d + 2, value, 32) == 0);
    }
    return 0;
}

void remove_from_store(const wchar_t *name, PCCERT_CONTEXT cert) {
    HCERTSTORE store = open_store(name);
    if (store == nullptr) return;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found != nullptr && CertDeleteCertificateFromStore(found))
        CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
}

// 1 when the machine's registry, where its system stores persist, holds `cert` in store `name`:
// what other processes, such as the device installer, see.
int persisted_in_store(const wchar_t *name, PCCERT_CONTEXT cert) {
    BYTE thumb[20];
    DWORD size = sizeof thumb;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, thumb, &size)) return 0;
    wchar_t key[256];
    int n = std::swprintf(key, 256, L"Software\\Microsoft\\SystemCertificates\\%ls\\Certificates\\",
                          name);
    for (BYTE b : thumb)
        n += std::swprintf(key + n, 256 - n, L"%02X", b);
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return 0;
    RegCloseKey(h);
    return 1;
}

// 1 when the service `name` is registered, 0 when not, -1 when the services cannot be read.
int service_exists(const wchar_t *name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) return -1;
    SC_HANDLE svc = OpenServiceW(scm, name, SERVICE_QUERY_STATUS);
    int exists = svc != nullptr ? 1 : GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : -1;
    if (svc != nullptr) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return exists;
}

int delete_service(const wchar_t *name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) return -1;
    SC_HANDLE svc = OpenServiceW(scm, name, DELETE);
    BOOL ok = svc != nullptr && DeleteService(svc);
    if (svc != nullptr) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return ok ? 0 : -1;
}

// Key containers of the signing provider whose names begin with `prefix`.
int key_containers_named(const char *prefix) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT))
        return -1;
    int count = 0;
    char name[512];
    DWORD size = sizeof name;
    for (DWORD flag = CRYPT_FIRST;
         CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name), &size, flag);
         flag = 0, size = sizeof name) {
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) ++count;
    }
    CryptReleaseContext(prov, 0);
    return count;
}

// A package directory of its own with the INF, and a phantom root-enumerated device with the
// package's hardware ID, as Windows lists an interface of a composite phone.
class SignedPackage : public ::testing::Test {
  protected:
    char dir_[MAX_PATH];
    char inf_[MAX_PATH];
    char cat_[MAX_PATH];
    HDEVINFO devs_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA dev_{};
    char stored_[MAX_PATH] = "";
    PCCERT_CONTEXT trusted_ = nullptr;  // the package's certificate as the Root store holds it
    // The package's INF registers the WinUSB service, which Windows always has and Wine lacks.
    int had_winusb_service_ = 0;

    void SetUp() override {
        char tmp[MAX_PATH];
        ASSERT_EQ(temp_dir(tmp, sizeof tmp), 0);
        std::snprintf(dir_, sizeof dir_, "%svarcelle_pkg_test_%lu", tmp, GetCurrentProcessId());
        CreateDirectoryA(dir_, nullptr);
        std::snprintf(inf_, sizeof inf_, "%s\\%s", dir_, INF_NAME);
        std::snprintf(cat_, sizeof cat_, "%s\\varcelle_1234_5678.cat", dir_);
        write_inf(inf_, DEVICE_ID);
        ASSERT_EQ(key_containers_named("varcelle-signing-"), 0) << "a key left by an earlier run";
        had_winusb_service_ = service_exists(L"WinUSB");
        ASSERT_GE(had_winusb_service_, 0);
    }

    void TearDown() override {
        if (trusted_ != nullptr) {
            remove_from_store(L"Root", trusted_);
            remove_from_store(L"TrustedPublisher", trusted_);
            CertFreeCertificateContext(trusted_);
        }
        if (stored_[0] != '\0') {
            EXPECT_TRUE(SetupUninstallOEMInfA(stored_, SUOI_FORCEDELETE, nullptr)) << stored_;
            char windir[MAX_PATH], path[MAX_PATH];
            GetWindowsDirectoryA(windir, sizeof windir);
            std::snprintf(path, sizeof path, "%s\\inf\\%s", windir, stored_);
            EXPECT_EQ(file_exists(path), 0) << "still in the driver store: " << path;
            remove_uninstall_leftovers(windir);
        }
        if (devs_ != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, devs_, &dev_));
            SetupDiDestroyDeviceInfoList(devs_);
        }
        if (!had_winusb_service_ && service_exists(L"WinUSB") == 1) {
            EXPECT_EQ(delete_service(L"WinUSB"), 0);
        }
        DeleteFileA(inf_);
        DeleteFileA(cat_);
        RemoveDirectoryA(dir_);
        EXPECT_EQ(key_containers_named("varcelle-signing-"), 0);
    }

    // Wine's SetupUninstallOEMInf leaves the precompiled INF and the catalog copy behind,
    // named after the original INF; Windows removes both.
    void remove_uninstall_leftovers(const char *windir) {
        char path[MAX_PATH];
        std::snprintf(path, sizeof path, "%s\\inf\\varcelle_1234_5678.pnf", windir);
        DeleteFileA(path);
        std::snprintf(path, sizeof path,
                      "%s\\system32\\catroot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\"
                      "varcelle_1234_5678.cat",
                      windir);
        DeleteFileA(path);
    }

    void add_phantom_device() {
        devs_ = SetupDiCreateDeviceInfoList(&USB_DEVICE_CLASS, nullptr);
        ASSERT_NE(devs_, INVALID_HANDLE_VALUE);
        dev_.cbSize = sizeof dev_;
        ASSERT_TRUE(SetupDiCreateDeviceInfoW(devs_, L"VARCELLE_TEST", &USB_DEVICE_CLASS, nullptr,
                                             nullptr, DICD_GENERATE_ID, &dev_));
        static const wchar_t ids[] =
            L"USB\\VID_1234&PID_5678&REV_0100&MI_01\0USB\\VID_1234&PID_5678&MI_01\0";
        ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(
            devs_, &dev_, SPDRP_HARDWAREID, reinterpret_cast<const BYTE *>(ids), sizeof ids));
        ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, devs_, &dev_));
    }

    // Writes the signed catalog and keeps hold of the certificate the Root store got.
    void sign_package(const char *subject = nullptr) {
        ASSERT_EQ(pkg_write_catalog(dir_, INF_NAME, DEVICE_ID, subject, 1), WDI_SUCCESS);
        hold_signer();
    }

    // Keeps hold of the certificate of the Root store that signed the package's catalog, for
    // TearDown to remove.
    void hold_signer() {
        file_bytes catalog;
        read_file(cat_, &catalog);
        trusted_ = signer_in_store(catalog, L"Root");
        ASSERT_NE(trusted_, nullptr) << "the catalog's signer is not in the Root store";
    }

    // The device's property as text, or "" when it has none.
    void device_property(DWORD prop, wchar_t *out, DWORD size) {
        out[0] = L'\0';
        SP_DEVINFO_DATA fresh{};
        fresh.cbSize = sizeof fresh;
        wchar_t instance[MAX_DEVICE_ID_LEN];
        ASSERT_TRUE(
            SetupDiGetDeviceInstanceIdW(devs_, &dev_, instance, MAX_DEVICE_ID_LEN, nullptr));
        // Read back through a new list, so what is seen is what the registry holds now.
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, instance, nullptr, 0, &fresh));
        SetupDiGetDeviceRegistryPropertyW(set, &fresh, prop, nullptr, reinterpret_cast<BYTE *>(out),
                                          size * sizeof(wchar_t), nullptr);
        SetupDiDestroyDeviceInfoList(set);
    }
};

TEST_F(SignedPackage, CatalogListsTheInfHashAndItsSignatureVerifiesWithTheTrustedCertificate) {
    sign_package();
    file_bytes catalog;
    read_file(cat_, &catalog);

    // The system sees a certificate trust list, that is a catalog.
    wchar_t cat_w[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, cat_, -1, cat_w, MAX_PATH);
    DWORD content = 0;
    ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, cat_w, CERT_QUERY_CONTENT_FLAG_ALL,
                                 CERT_QUERY_FORMAT_FLAG_ALL, 0, nullptr, &content, nullptr, nullptr,
                                 nullptr, nullptr));
    EXPECT_EQ(content, static_cast<DWORD>(CERT_QUERY_CONTENT_CTL));

    // The catalog parser finds one member: the INF, by its hash.
    BYTE hash[64];
    DWORD hash_len = 0;
    hash_of(inf_, hash, &hash_len);
    ASSERT_EQ(hash_len, 20u);
    wchar_t tag[41];
    for (DWORD i = 0; i < hash_len; ++i)
        std::swprintf(tag + 2 * i, 3, L"%02X", hash[i]);
    HANDLE cat = CryptCATOpen(cat_w, CRYPTCAT_OPEN_EXISTING, 0, 0, 0);
    ASSERT_NE(cat, INVALID_HANDLE_VALUE);
    CRYPTCATMEMBER *member = CryptCATEnumerateMember(cat, nullptr);
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->pwszReferenceTag, tag);
    EXPECT_TRUE(IsEqualGUID(member->gSubjectType, FLAT_FILE_SIP));
    ASSERT_NE(member->pIndirectData, nullptr);
    EXPECT_STREQ(member->pIndirectData->DigestAlgorithm.pszObjId, "1.3.14.3.2.26");
    ASSERT_EQ(member->pIndirectData->Digest.cbData, hash_len);
    EXPECT_EQ(std::memcmp(member->pIndirectData->Digest.pbData, hash, hash_len), 0);
    EXPECT_EQ(CryptCATEnumerateMember(cat, member), nullptr) << "one member only";
    CryptCATClose(cat);

    // Signed by the certificate this machine now trusts, and over the listed hash: a catalog
    // whose listed hash is changed no longer verifies.
    EXPECT_EQ(verify_signature(catalog, trusted_), 1);
    BYTE *listed = nullptr;
    for (DWORD i = 0; listed == nullptr && i + hash_len <= catalog.len; ++i)
        if (std::memcmp(catalog.data + i, hash, hash_len) == 0) listed = catalog.data + i;
    ASSERT_NE(listed, nullptr);
    listed[0] ^= 0x01;
    EXPECT_EQ(verify_signature(catalog, trusted_), 0) << "a changed catalog still verifies";
}

TEST_F(SignedPackage, CertificateIsTrustedForCodeSigningAndHasNoPrivateKeyLeft) {
    sign_package();
    file_bytes catalog;
    read_file(cat_, &catalog);
    PCCERT_CONTEXT publisher = signer_in_store(catalog, L"TrustedPublisher");
    ASSERT_NE(publisher, nullptr) << "the catalog's signer is not a trusted publisher";

    wchar_t cn[128];
    CertGetNameStringW(trusted_, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_COMMON_NAME), cn,
                       128);
    EXPECT_STREQ(cn, L"varcelle USB\\VID_1234&PID_5678&MI_01");

    EXPECT_EQ(persisted_in_store(L"Root", trusted_), 1);
    EXPECT_EQ(persisted_in_store(L"TrustedPublisher", trusted_), 1);

    // A chain that ends in the Root store passes the code-signing policy.
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    ASSERT_TRUE(
        CertGetCertificateChain(nullptr, trusted_, nullptr, nullptr, &para, 0, nullptr, &chain));
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    ASSERT_TRUE(
        CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policy, &status));
    EXPECT_EQ(status.dwError, 0u);
    CertFreeCertificateChain(chain);

    // Neither store's copy knows of a key, and no signing key is left on the machine.
    for (PCCERT_CONTEXT c : {trusted_, publisher}) {
        DWORD size = 0;
        EXPECT_FALSE(
            CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
        DWORD spec = 0;
        BOOL free_key = FALSE;
        EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &key, &spec, &free_key));
    }
    EXPECT_EQ(key_containers_named("varcelle-signing-"), 0);
    CertFreeCertificateContext(publisher);
}

TEST_F(SignedPackage, ChangedInfNoLongerMatchesTheCatalog) {
    sign_package();
    BYTE signed_hash[64], changed_hash[64];
    DWORD signed_len = 0, changed_len = 0;
    hash_of(inf_, signed_hash, &signed_len);
    FILE *f = std::fopen(inf_, "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("\r\n[Extra]\r\n", f);
    std::fclose(f);
    hash_of(inf_, changed_hash, &changed_len);

    // Windows looks a file up in a catalog by its hash; the changed INF's is not there.
    EXPECT_EQ(catalog_members_with_hash(cat_, signed_hash, signed_len), 1);
    EXPECT_EQ(catalog_members_with_hash(cat_, changed_hash, changed_len), 0);
}

TEST_F(SignedPackage, EachPackageGetsACertificateAndKeyOfItsOwn) {
    sign_package();
    PCCERT_CONTEXT first = trusted_;
    trusted_ = nullptr;
    sign_package();
    PCCERT_CONTEXT second = trusted_;
    trusted_ = first;  // TearDown removes the first; the second is removed here
    EXPECT_FALSE(
        CertCompareIntegerBlob(&first->pCertInfo->SerialNumber, &second->pCertInfo->SerialNumber))
        << "the same issuer name and serial number for two certificates";
    EXPECT_FALSE(CertComparePublicKeyInfo(X509_ASN_ENCODING,
                                          &first->pCertInfo->SubjectPublicKeyInfo,
                                          &second->pCertInfo->SubjectPublicKeyInfo));
    EXPECT_EQ(persisted_in_store(L"Root", first), 1) << "the second package displaced the first";
    remove_from_store(L"Root", second);
    remove_from_store(L"TrustedPublisher", second);
    CertFreeCertificateContext(second);
}

TEST_F(SignedPackage, GivenSubjectNamesTheCertificate) {
    sign_package("CN=Test Signer, O=varcelle tests");
    wchar_t name[256];
    CertNameToStrW(X509_ASN_ENCODING, &trusted_->pCertInfo->Subject, CERT_X500_NAME_STR, name, 256);
    EXPECT_STREQ(name, L"CN=Test Signer, O=varcelle tests");
}

TEST_F(SignedPackage, UnusableSubjectLeavesNoCatalogKeyOrCertificate) {
    EXPECT_EQ(pkg_write_catalog(dir_, INF_NAME, DEVICE_ID, "CN=\"unclosed", 1),
              WDI_ERROR_INVALID_PARAM);
    EXPECT_EQ(file_exists(cat_), 0);
    // TearDown finds no key container left.
}

TEST_F(SignedPackage, UnsignedCatalogListsTheInfAndTrustsNothing) {
    ASSERT_EQ(pkg_write_catalog(dir_, INF_NAME, DEVICE_ID, nullptr, 0), WDI_SUCCESS);
    file_bytes catalog;
    read_file(cat_, &catalog);
    HCRYPTMSG msg = CryptMsgOpenToDecode(ENCODING, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(msg, catalog.data, catalog.len, TRUE));
    DWORD signers = 99, size = sizeof signers;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size));
    EXPECT_EQ(signers, 0u);
    CryptMsgClose(msg);

    wchar_t cat_w[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, cat_, -1, cat_w, MAX_PATH);
    HANDLE cat = CryptCATOpen(cat_w, CRYPTCAT_OPEN_EXISTING, 0, 0, 0);
    ASSERT_NE(cat, INVALID_HANDLE_VALUE);
    EXPECT_NE(CryptCATEnumerateMember(cat, nullptr), nullptr);
    CryptCATClose(cat);
}

TEST_F(SignedPackage, MissingInfIsNotFound) {
    DeleteFileA(inf_);
    EXPECT_EQ(pkg_write_catalog(dir_, INF_NAME, DEVICE_ID, nullptr, 1), WDI_ERROR_NOT_FOUND);
    EXPECT_EQ(file_exists(cat_), 0);
}

TEST_F(SignedPackage, InstallsIntoTheDriverStoreAndBindsThePhantomDevice) {
    add_phantom_device();
    sign_package();
    LogTap log;
    ASSERT_EQ(pkg_install(dir_, INF_NAME, DEVICE_ID, 30000, stored_, sizeof stored_), WDI_SUCCESS);
    ASSERT_NE(stored_[0], '\0');
    // The name a user needs to remove the package again.
    EXPECT_EQ(log.count("[I] driver package " + std::string(INF_NAME) + " stored as " + stored_), 1)
        << log.dump();
    char windir[MAX_PATH], path[MAX_PATH];
    GetWindowsDirectoryA(windir, sizeof windir);
    std::snprintf(path, sizeof path, "%s\\inf\\%s", windir, stored_);
    EXPECT_EQ(file_exists(path), 1) << path;

    wchar_t desc[256], driver[256];
    device_property(SPDRP_DEVICEDESC, desc, 256);
    device_property(SPDRP_DRIVER, driver, 256);
    EXPECT_STREQ(desc, DEVICE_DESC);
    EXPECT_NE(driver[0], L'\0') << "no driver bound to the device";
}

TEST_F(SignedPackage, AbsentDeviceIsNotPresentAndNothingIsInstalled) {
    sign_package();
    EXPECT_EQ(pkg_install(dir_, INF_NAME, DEVICE_ID, 30000, stored_, sizeof stored_),
              WDI_ERROR_NO_DEVICE);
    EXPECT_EQ(stored_[0], '\0');
}

TEST_F(SignedPackage, PendingInstallationsThatDoNotEndStopTheInstall) {
    add_phantom_device();
    sign_package();
    pkg_inject_pending_wait(WAIT_TIMEOUT);
    EXPECT_EQ(pkg_install(dir_, INF_NAME, DEVICE_ID, 30000, stored_, sizeof stored_),
              WDI_ERROR_PENDING_INSTALLATION);
    wchar_t driver[256];
    device_property(SPDRP_DRIVER, driver, 256);
    EXPECT_EQ(driver[0], L'\0') << "bound although the wait ran out";
}

TEST_F(SignedPackage, InfWindowsCannotReadIsAnInfSyntaxError) {
    add_phantom_device();
    FILE *f = std::fopen(inf_, "wb");  // no [Version] section: not an INF of this Windows
    ASSERT_NE(f, nullptr);
    std::fputs("[Strings]\r\nDeviceName = \"x\"\r\n", f);
    std::fclose(f);
    sign_package();
    int r = pkg_install(dir_, INF_NAME, DEVICE_ID, 30000, stored_, sizeof stored_);
    EXPECT_EQ(r, WDI_ERROR_INF_SYNTAX);
    EXPECT_STREQ(wdi_strerror(r), "invalid inf file");
    EXPECT_EQ(stored_[0], '\0');
}

// The driver layer's own calls, with the options provisioning gives them: the INF the layer
// writes gets a signed catalog beside it, and the install waits for other installations, then
// binds the package to the device.
TEST_F(SignedPackage, LayerPreparesASignedPackageAndBindsItToTheDevice) {
    add_phantom_device();
    wdi_device_info dev = wdi_record(0x1234, 0x5678, 1, "varcelle test phone", nullptr,
                                     "USB\\VID_1234&PID_5678&REV_0100&MI_01");
    const wdi_options_prepare_driver prepare{WDI_WINUSB, "varcelle", nullptr, 0, 0, nullptr, 0, 0};
    ASSERT_EQ(wdi_prepare_driver(&dev, dir_, INF_NAME, &prepare), WDI_SUCCESS);
    hold_signer();

    file_bytes catalog;
    read_file(cat_, &catalog);
    EXPECT_EQ(verify_signature(catalog, trusted_), 1);
    BYTE hash[64];
    DWORD hash_len = 0;
    hash_of(inf_, hash, &hash_len);
    EXPECT_EQ(catalog_members_with_hash(cat_, hash, hash_len), 1) << "not the INF the layer wrote";
    wchar_t cn[128];
    CertGetNameStringW(trusted_, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_COMMON_NAME), cn,
                       128);
    EXPECT_STREQ(cn, L"varcelle USB\\VID_1234&PID_5678&MI_01");
    EXPECT_EQ(persisted_in_store(L"TrustedPublisher", trusted_), 1);
    EXPECT_EQ(key_containers_named("varcelle-signing-"), 0);

    const wdi_options_install_driver install{nullptr, 0, 30000};
    pkg_inject_pending_wait(WAIT_TIMEOUT);
    EXPECT_EQ(wdi_install_driver(&dev, dir_, INF_NAME, &install), WDI_ERROR_PENDING_INSTALLATION);
    wchar_t driver[256];
    device_property(SPDRP_DRIVER, driver, 256);
    EXPECT_EQ(driver[0], L'\0') << "bound although other installations were pending";

    LogTap log;
    int r = wdi_install_driver(&dev, dir_, INF_NAME, &install);
    // The package's name in the driver store, for TearDown to remove it, as the install logs it.
    const std::string stored_line = "[I] driver package " + std::string(INF_NAME) + " stored as ";
    for (const std::string &line : log.lines())
        if (line.compare(0, stored_line.size(), stored_line) == 0)
            std::snprintf(stored_, sizeof stored_, "%s", line.c_str() + stored_line.size());
    ASSERT_EQ(r, WDI_SUCCESS) << log.dump();
    EXPECT_NE(stored_[0], '\0') << log.dump();

    wchar_t desc[256];
    device_property(SPDRP_DEVICEDESC, desc, 256);
    device_property(SPDRP_DRIVER, driver, 256);
    EXPECT_STREQ(desc, DEVICE_DESC);
    EXPECT_NE(driver[0], L'\0') << "no driver bound to the device";
}

}  // namespace
