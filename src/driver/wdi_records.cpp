/*
 * Builds and releases the linked records of a device list. A record owns heap copies of its four
 * texts, so the caller's strings may go away once it is built. A half-built record and a finished
 * one are released by the same helper.
 */
#include "driver/wdi_records.h"

#include <cstdlib>
#include <cstring>

namespace {

// A copy that keeps null as null; false only when a copy was needed and failed.
bool copy_text(const char *text, char **out) {
    *out = nullptr;
    if (text == nullptr) return true;
    std::size_t len = strlen(text);
    *out = static_cast<char *>(malloc(len + 1));
    if (*out == nullptr) return false;
    memcpy(*out, text, len + 1);
    return true;
}

void free_record(wdi_device_info *r) {
    free(r->desc);
    free(r->driver);
    free(r->hardware_id);
    free(r->compatible_id);
    free(r);
}

}  // namespace

wdi_device_info *wdi_record_new(std::uint16_t vid, std::uint16_t pid, int is_composite,
                                const char *desc, const char *driver, const char *hardware_id,
                                const char *compatible_id) {
    // Zeroed memory keeps the texts not yet copied null: if copying driver fails, hardware_id and
    // compatible_id are still null and free ignores them.
    auto *r = static_cast<wdi_device_info *>(calloc(1, sizeof(wdi_device_info)));
    if (r == nullptr) return nullptr;
    r->vid = vid;
    r->pid = pid;
    r->is_composite = is_composite;
    if (!copy_text(desc, &r->desc) || !copy_text(driver, &r->driver) ||
        !copy_text(hardware_id, &r->hardware_id) || !copy_text(compatible_id, &r->compatible_id)) {
        free_record(r);
        return nullptr;
    }
    return r;
}

void wdi_records_free(wdi_device_info *list) {
    while (list != nullptr) {
        // Read first, because next lives inside the record being freed.
        wdi_device_info *next = list->next;
        free_record(list);
        list = next;
    }
}
