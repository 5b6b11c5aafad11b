// The Windows driver database through SetupAPI: every present USB device and interface with its
// description, bound service and first hardware and compatible IDs.
#include "driver/win32/wdi_win32.h"

#include <cstdlib>
#include <cstring>

#include <windows.h>

#include <setupapi.h>

#include "driver/wdi_records.h"

namespace {

// A UTF-8 copy on the heap; null for a null text or when memory runs out.
char *utf8_of(const wchar_t *text) {
    if (text == nullptr) return nullptr;
    // With a length of -1 the size includes the closing zero, so an empty text gives 1 and a
    // result of 0 means that the conversion failed.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return nullptr;
    char *out = static_cast<char *>(malloc(static_cast<std::size_t>(size)));
    if (out == nullptr) return nullptr;
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr) != size) {
        free(out);
        return nullptr;
    }
    return out;
}

// The four hexadecimal digits after `key` in an ID such as "USB\VID_18D1&PID_4EE7"; 0 if none.
std::uint16_t id_field(const char *id, const char *key) {
    const char *at = id != nullptr ? strstr(id, key) : nullptr;
    if (at == nullptr) return 0;
    // Only four characters are copied, so the fifth byte stays zero and ends the text for strtoul.
    char digits[5] = {0};
    strncpy(digits, at + strlen(key), 4);
    char *end = nullptr;
    unsigned long value = strtoul(digits, &end, 16);
    // All four characters must be hexadecimal digits: "VID_18D1" gives 0x18D1, while in
    // "VID_18D&PID_" the parse stops after three and the result is 0.
    return end == digits + 4 ? static_cast<std::uint16_t>(value) : 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void trim(char *text) {
    if (text == nullptr) return;
    std::size_t start = 0, len = strlen(text);
    while (start < len && is_blank(text[start]))
        ++start;
    while (len > start && is_blank(text[len - 1]))
        --len;
    // The text moves within its own block, so the pointer stays valid for a later free, and the
    // overlap calls for memmove. A text of blanks alone ends up empty.
    memmove(text, text + start, len - start);
    text[len - start] = '\0';
}

bool is_hub_or_parent(const wdi_device_info *r) {
    // Class 09 is the USB hub class and usbccgp is the Windows parent driver of composite devices.
    // One match is enough; a null field matches nothing.
    return (r->compatible_id != nullptr && strstr(r->compatible_id, "Class_09") != nullptr) ||
           (r->hardware_id != nullptr && strstr(r->hardware_id, "ROOT_HUB") != nullptr) ||
           (r->driver != nullptr && _stricmp(r->driver, "usbccgp") == 0);
}

bool wanted(const wdi_device_info *r, const wdi_options_create_list *options) {
    // A bound service of any name counts as a driver, not just WinUSB. A null or empty service
    // name passes.
    if (!options->list_all && r->driver != nullptr && r->driver[0] != '\0') return false;
    if (!options->list_hubs && is_hub_or_parent(r)) return false;
    return true;
}

}  // namespace

wchar_t *wdi_read_property(HDEVINFO set, SP_DEVINFO_DATA *dev, DWORD property) {
    DWORD needed = 0;
    // This call has no buffer and serves only to learn the size in bytes; `needed` stays 0 when
    // there is no such property.
    SetupDiGetDeviceRegistryPropertyW(set, dev, property, nullptr, nullptr, 0, &needed);
    if (needed == 0) return nullptr;
    // The two extra characters are zeroed by calloc and kept out of the size passed to the second
    // call, so a value stored without its closing zeros still ends as a multi-string.
    std::size_t bytes = needed + 2 * sizeof(wchar_t);
    auto *buf = static_cast<wchar_t *>(calloc(1, bytes));
    if (buf == nullptr) return nullptr;
    if (!SetupDiGetDeviceRegistryPropertyW(set, dev, property, nullptr,
                                           reinterpret_cast<BYTE *>(buf), needed, nullptr)) {
        free(buf);
        return nullptr;
    }
    return buf;
}

wdi_device_info *wdi_record_from_properties(const wchar_t *desc, const wchar_t *service,
                                            const wchar_t *hardware_ids,
                                            const wchar_t *compatible_ids) {
    // The first entry of a multi-string is the text up to its first zero.
    char *texts[4] = {utf8_of(desc), utf8_of(service), utf8_of(hardware_ids),
                      utf8_of(compatible_ids)};
    // A property that was given but has no UTF-8 copy was lost on the way. The whole record is
    // then refused, so that a missing field means that the device has no such property.
    bool lost = (desc && !texts[0]) || (service && !texts[1]) || (hardware_ids && !texts[2]) ||
                (compatible_ids && !texts[3]);
    wdi_device_info *r = nullptr;
    if (!lost) {
        const char *hwid = texts[2];
        int composite = hwid != nullptr && strstr(hwid, "MI_") != nullptr;
        r = wdi_record_new(id_field(hwid, "VID_"), id_field(hwid, "PID_"), composite, texts[0],
                           texts[1], texts[2], texts[3]);
    }
    // The texts are freed whether or not a record was made, so the record must not rely on these
    // pointers.
    for (char *t : texts)
        free(t);
    return r;
}

int wdi_list_enumerator(const wchar_t *enumerator, const wdi_options_create_list *options,
                        wdi_device_info **list) {
    if (list == nullptr) return WDI_ERROR_INVALID_PARAM;
    *list = nullptr;
    static const wdi_options_create_list defaults{};  // only devices without a driver
    if (options == nullptr) options = &defaults;
    // Failure is reported as INVALID_HANDLE_VALUE, not as null. From here on the set must be
    // destroyed on each way out.
    HDEVINFO set =
        SetupDiGetClassDevsW(nullptr, enumerator, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return WDI_ERROR_IO;

    // `tail` is the link to fill next: first `head`, then the `next` of the last record kept.
    // Records are so appended in enumeration order.
    wdi_device_info *head = nullptr, **tail = &head;
    int result = WDI_SUCCESS;
    SP_DEVINFO_DATA dev;
    // SetupAPI requires the size to be set before the structure is first passed in.
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        wchar_t *props[4] = {wdi_read_property(set, &dev, SPDRP_DEVICEDESC),
                             wdi_read_property(set, &dev, SPDRP_SERVICE),
                             wdi_read_property(set, &dev, SPDRP_HARDWAREID),
                             wdi_read_property(set, &dev, SPDRP_COMPATIBLEIDS)};
        wdi_device_info *r = wdi_record_from_properties(props[0], props[1], props[2], props[3]);
        for (wchar_t *p : props)
            free(p);
        if (r == nullptr) {
            result = WDI_ERROR_RESOURCE;
            // Leaving the loop instead of returning lets the code below destroy the set and free
            // the records gathered so far.
            break;
        }
        if (options->trim_whitespaces) trim(r->desc);
        if (!wanted(r, options)) {
            // The record is not linked in yet, so freeing it does not touch the list.
            wdi_records_free(r);
            continue;
        }
        *tail = r;
        tail = &r->next;
    }
    SetupDiDestroyDeviceInfoList(set);
    // An empty result becomes an error only if nothing failed before, so running out of memory is
    // not reported as "not found".
    if (result == WDI_SUCCESS && head == nullptr) result = WDI_ERROR_NOT_FOUND;
    if (result != WDI_SUCCESS) {
        wdi_records_free(head);
        return result;
    }
    *list = head;
    return WDI_SUCCESS;
}

int wdi_create_list(wdi_device_info **list, const wdi_options_create_list *options) {
    return wdi_list_enumerator(L"USB", options, list);
}

int wdi_destroy_list(wdi_device_info *list) {
    wdi_records_free(list);
    return WDI_SUCCESS;
}
