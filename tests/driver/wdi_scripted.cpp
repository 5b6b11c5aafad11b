/*
 * Plays the driver layer from memory: a test sets records and faults, the code under test calls
 * the wdi functions, and the test then reads back what they were asked to do. List, prepare and
 * install first pass through one gate that counts the call and may fail it; only a call that gets
 * through builds a list or records a target. The state is global and guarded by one mutex, since
 * install workers call in from their own threads, so a test must reset it before it starts.
 */
#include "wdi_scripted.h"

#include <map>
#include <mutex>

#include "driver/wdi_records.h"
#include "driver/winusb_inf.h"

namespace wdi_scripted {
namespace {

// Owns a copy of a text and remembers whether it was null, so a record without a driver stays
// distinct from one with an empty driver name.
struct Text {
    bool present = false;
    std::string value;
    Text() = default;
    explicit Text(const char *s) : present(s != nullptr), value(s != nullptr ? s : "") {}
    const char *get() const { return present ? value.c_str() : nullptr; }
};

// Holds copies, so the texts behind a test's records may go away once they are set.
struct StoredRecord {
    std::uint16_t vid, pid;
    int is_composite;
    Text desc, driver, hardware_id, compatible_id;
};

struct Fault {
    int code = 0;
    int count = 0;  // -1: every call
};

std::mutex g_mutex;  // guards everything below
std::vector<StoredRecord> g_records;
std::map<Call, Fault> g_faults;
std::map<Call, int> g_calls;
int g_listsAlive = 0;
int g_winusbSupported = 1;
std::vector<Target> g_prepared, g_installed;
std::vector<wdi_options_create_list> g_listOptions;

// Counts the call and takes an injected failure for it; WDI_SUCCESS when there is none.
int enter(Call call) {
    // Counted before the fault is looked up, so failed calls show in the count too.
    g_calls[call]++;
    Fault &f = g_faults[call];
    if (f.count == 0) return WDI_SUCCESS;
    // A count of 2 fails two calls and then lets the third through; -1 is not lowered and so fails
    // every call until the fault is replaced or reset.
    if (f.count > 0) f.count--;
    return f.code;
}

std::string text_of(const char *s) { return s != nullptr ? s : ""; }

Target target_of(const wdi_device_info *d, const char *dir, const char *inf_name) {
    Target t{};
    t.vid = d->vid;
    t.pid = d->pid;
    t.hardware_id = text_of(d->hardware_id);
    t.desc = text_of(d->desc);
    t.dir = text_of(dir);
    t.inf_name = text_of(inf_name);
    return t;
}

}  // namespace

void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
    g_faults.clear();
    g_calls.clear();
    g_listsAlive = 0;
    g_winusbSupported = 1;
    g_prepared.clear();
    g_installed.clear();
    g_listOptions.clear();
}

void set_records(const std::vector<Record> &records) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
    for (const Record &r : records)
        g_records.push_back({r.vid, r.pid, r.is_composite, Text(r.desc), Text(r.driver),
                             Text(r.hardware_id), Text(r.compatible_id)});
}

void fail(Call call, int code, int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_faults[call] = Fault{code, count};
}

void set_winusb_supported(int supported) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_winusbSupported = supported;
}

int calls(Call call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls[call];
}

int lists_alive() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_listsAlive;
}

std::vector<Target> prepared() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_prepared;
}

std::vector<wdi_options_create_list> list_options() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_listOptions;
}

std::vector<Target> installed() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_installed;
}

}  // namespace wdi_scripted

using namespace wdi_scripted;

int wdi_create_list(wdi_device_info **list, const wdi_options_create_list *options) {
    std::lock_guard<std::mutex> lock(g_mutex);
    *list = nullptr;
    // Recorded ahead of the injected failure, so refused lists leave their options as well. The
    // options must not be null here.
    g_listOptions.push_back(*options);
    int r = enter(Call::CreateList);
    if (r != WDI_SUCCESS) return r;
    if (g_records.empty()) return WDI_ERROR_NOT_FOUND;
    // The tail points at the link to fill next, first the head and then each record's next field,
    // which keeps the records in the order they were set.
    wdi_device_info *head = nullptr, **tail = &head;
    for (const StoredRecord &s : g_records) {
        wdi_device_info *d =
            wdi_record_new(s.vid, s.pid, s.is_composite, s.desc.get(), s.driver.get(),
                           s.hardware_id.get(), s.compatible_id.get());
        if (d == nullptr) {
            // Frees the records built so far; the caller gets a null list and the count of living
            // lists is untouched.
            wdi_records_free(head);
            return WDI_ERROR_RESOURCE;
        }
        *tail = d;
        tail = &d->next;
    }
    *list = head;
    g_listsAlive++;
    return WDI_SUCCESS;
}

int wdi_destroy_list(wdi_device_info *list) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counted directly instead of through the gate, so a fault injected for this call has no
    // effect.
    g_calls[Call::DestroyList]++;
    // Destroying a null list is counted as a call but must not lower the number of living lists,
    // as none was created for it.
    if (list != nullptr) g_listsAlive--;
    wdi_records_free(list);
    return WDI_SUCCESS;
}

int wdi_prepare_driver(wdi_device_info *device, const char *path, const char *inf_name,
                       const wdi_options_prepare_driver *options) {
    std::lock_guard<std::mutex> lock(g_mutex);
    int r = enter(Call::Prepare);
    if (r != WDI_SUCCESS) return r;
    Target t = target_of(device, path, inf_name);
    t.prepare_options = *options;
    t.vendor_name = text_of(options->vendor_name);
    t.device_guid = text_of(options->device_guid);
    t.cert_subject = text_of(options->cert_subject);
    // The texts were copied above; the caller's pointers are dropped because the stored target may
    // outlive them.
    t.prepare_options.vendor_name = t.prepare_options.device_guid = nullptr;
    t.prepare_options.cert_subject = nullptr;
    // Stored before the INF is written, so a target appears here even when the writer fails.
    g_prepared.push_back(t);
    return winusb_inf_write(path, inf_name, device, options->vendor_name,
                            "{00000000-0000-0000-0000-000000000000}");
}

int wdi_install_driver(wdi_device_info *device, const char *path, const char *inf_name,
                       const wdi_options_install_driver *options) {
    std::lock_guard<std::mutex> lock(g_mutex);
    int r = enter(Call::Install);
    if (r != WDI_SUCCESS) return r;
    Target t = target_of(device, path, inf_name);
    t.install_options = *options;
    g_installed.push_back(t);
    return WDI_SUCCESS;
}

int wdi_is_driver_supported(int driver_type) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return driver_type == WDI_WINUSB ? g_winusbSupported : 0;
}
