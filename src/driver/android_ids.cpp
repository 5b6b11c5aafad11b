#include "driver/android_ids.h"

#include <cstring>

#include "driver/handled_devices.h"

namespace {

// Not tolower(): that depends on the locale and would fold Latin-1 bytes too.
unsigned char fold_ascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

int starts_with_nocase(const unsigned char *text, const unsigned char *word) {
    for (; *word; text++, word++) {
        if (*text == 0 || fold_ascii(*text) != fold_ascii(*word)) return 0;
    }
    return 1;
}

const vendor_brands *brands_of(std::uint16_t vid) {
    for (const vendor_brands &b : brand_keywords) {
        if (b.vid == vid) return &b;
    }
    return nullptr;
}

int has_brand_keyword(std::uint16_t vid, const char *desc) {
    const vendor_brands *b = brands_of(vid);
    if (!b) return 0;
    for (const char *kw : b->keywords) {
        if (!kw) break;
        if (contains_nocase(desc, kw)) return 1;
    }
    return 0;
}

// Whether the class field of a compatible ID ("USB\Class_06&SubClass_01&Prot_01": the text after
// "Class_" up to the next "&" or the end) is `cls`, ASCII case folded. Only a field that starts
// the ID or follows "\" or "&" counts, so "SubClass_06" is not class 06.
int compatible_class_is(const char *compatible_id, const char *cls) {
    if (!compatible_id) return 0;
    static const char key[] = "class_";
    const auto *id = reinterpret_cast<const unsigned char *>(compatible_id);
    for (const unsigned char *p = id; *p; p++) {
        if (p != id && p[-1] != '\\' && p[-1] != '&') continue;
        if (!starts_with_nocase(p, reinterpret_cast<const unsigned char *>(key))) continue;
        const unsigned char *value = p + sizeof key - 1;
        std::size_t len = 0;
        while (value[len] && value[len] != '&')
            len++;
        if (len == strlen(cls) &&
            starts_with_nocase(value, reinterpret_cast<const unsigned char *>(cls)))
            return 1;
    }
    return 0;
}

bool is_bulk(const libusb_endpoint_descriptor &ep) {
    return (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
}

bool is_phone_altsetting(const libusb_interface_descriptor &alt, std::uint16_t vid) {
    if (alt.bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC && alt.bInterfaceSubClass == 0x42 &&
        alt.bInterfaceProtocol == 0x01)
        return true;  // Android debug bridge
    if (alt.bInterfaceClass == LIBUSB_CLASS_IMAGE && alt.bInterfaceSubClass == 0x01 &&
        alt.bInterfaceProtocol == 0x01)
        return true;  // still image / MTP
    if (alt.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC) return false;
    if (is_android_vendor(vid)) return true;
    for (int e = 0; e < alt.bNumEndpoints; e++) {
        if (is_bulk(alt.endpoint[e])) return true;
    }
    return false;
}

bool config_has_phone_interface(const libusb_config_descriptor *cfg, std::uint16_t vid) {
    for (int i = 0; i < cfg->bNumInterfaces; i++) {
        const libusb_interface &itf = cfg->interface[i];
        for (int a = 0; a < itf.num_altsetting; a++) {
            if (is_phone_altsetting(itf.altsetting[a], vid)) return true;
        }
    }
    return false;
}

}  // namespace

int contains_nocase(const char *text, const char *word) {
    if (!text || !word || !*text) return 0;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    const auto *w = reinterpret_cast<const unsigned char *>(word);
    for (; *t; t++) {
        if (starts_with_nocase(t, w)) return 1;
    }
    return 0;
}

int is_android_vendor(std::uint16_t vid) {
    for (std::uint16_t v : vendors) {
        if (v == vid) return 1;
    }
    return 0;
}

int is_charge_only_pair(std::uint16_t vid, std::uint16_t pid) {
    return vid == VID_HUAWEI && pid == PID_HUAWEI_CHARGE_ONLY;
}

int is_accessory_pair(std::uint16_t vid, std::uint16_t pid) {
    if (vid != VID_GOOGLE) return 0;
    for (std::uint16_t p : accessory_pids)
        if (p == pid) return 1;
    return 0;
}

int is_rejected_description(const char *desc) {
    if (!desc) return 0;
    for (const char *kw : rejected) {
        if (contains_nocase(desc, kw)) return 1;
    }
    return 0;
}

int is_android_description(const char *desc) {
    for (const char *kw : android_description_keywords) {
        if (contains_nocase(desc, kw)) return 1;
    }
    return 0;
}

int is_charge_only_android_device(const wdi_device_info *dev) {
    if (!dev) return 0;
    if (dev->vid == VID_GOOGLE) return 0;
    if (!is_android_vendor(dev->vid)) return 0;
    if (is_charge_only_pair(dev->vid, dev->pid)) return 1;
    if (is_rejected_description(dev->desc)) return 0;
    // The Windows portable-device driver serves it over MTP.
    if (contains_nocase(dev->driver, "wpdmtp")) return 1;
    if (compatible_class_is(dev->compatible_id, "06")) return 1;  // still image
    if (has_brand_keyword(dev->vid, dev->desc)) return 1;
    return compatible_class_is(dev->compatible_id, "ff");  // vendor-specific
}

int is_android_wdi_device(const wdi_device_info *dev) {
    if (!dev) return 0;
    if (!is_android_vendor(dev->vid)) return 0;
    // Google's own devices and every accessory-mode device: no keyword applies to them.
    if (dev->vid == VID_GOOGLE) return 1;
    if (is_rejected_description(dev->desc)) return 0;
    return is_charge_only_android_device(dev) || is_android_description(dev->desc);
}

int is_phone_candidate(libusb_device *dev, const libusb_device_descriptor *desc) {
    if (!desc) return 0;
    if (desc->bDeviceClass == LIBUSB_CLASS_HUB) return 0;
    if (desc->idVendor == VID_GOOGLE) return 1;
    if (is_charge_only_pair(desc->idVendor, desc->idProduct)) return 1;
    // Its driver was found usable or queued already: a phone we are dealing with.
    if (driver_pid_marked(desc->idVendor, desc->idProduct)) return 1;

    // Some devices report no active configuration (not yet configured, or the OS will not
    // say); their first configuration still shows what they offer.
    libusb_config_descriptor *cfg = nullptr;
    if (libusb_get_active_config_descriptor(dev, &cfg) != LIBUSB_SUCCESS || !cfg) {
        cfg = nullptr;
        if (libusb_get_config_descriptor(dev, 0, &cfg) != LIBUSB_SUCCESS || !cfg) return 0;
    }
    int found = config_has_phone_interface(cfg, desc->idVendor) ? 1 : 0;
    libusb_free_config_descriptor(cfg);
    return found;
}
