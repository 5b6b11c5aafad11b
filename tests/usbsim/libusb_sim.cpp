// libusb-1.0 as the program sees it, answered by the simulated bus. Return codes follow what
// libusb itself gives in each situation, so the program's error paths meet real values.
#include "sim_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <thread>

using namespace usbsim;
using namespace usbsim::detail;

namespace usbsim {
namespace detail {

// Implements the libusb calls on top of the shared bus state, each holding the state's mutex while
// it reads or changes that state. Arguments are checked against the lists of objects handed out,
// so a stale pointer is recorded as misuse and refused. Injected faults are looked up before a
// call does its real work. Bulk transfers wait for the app, spend time on the simulated link and
// let go of the mutex while they wait or call into the app, so device state has to be read again
// afterwards. Control requests are answered by the phone attached to the device, if there is one.
void count_locked(Call c, libusb_device *d) {
    st().calls[static_cast<int>(c)]++;
    if (d) d->calls[static_cast<int>(c)]++;
}

// Whether `list` holds `p`, looking from its end: the list keeps all until a reset, and what is
// in use is nearly always the newest, so a long test does not slow every call down.
template <typename T>
static bool newest_first_holds(const std::vector<std::unique_ptr<T>> &list, const T *p) {
    // Compares addresses only and never follows p, so it also works for a pointer to freed memory.
    return std::any_of(list.rbegin(), list.rend(),
                       [p](const std::unique_ptr<T> &e) { return e.get() == p; });
}

// Membership has to be tested first, because only then may h be read. A closed handle stays in the
// list, which is what lets its later use be told apart from a foreign pointer.
bool handle_ok_locked(libusb_device_handle *h, const char *fn) {
    if (!newest_first_holds(st().handles, h)) {
        misuse_locked(std::string(fn) + ": not a handle of this bus");
        return false;
    }
    if (h->closed) {
        misuse_locked(std::string(fn) + ": handle used after libusb_close");
        return false;
    }
    return true;
}

// The alternate setting currently selected on interface `n` of the device.
static const AltSetting *selected_alt(const libusb_device *d, int n) {
    const Interface &itf = d->spec.interfaces[n];
    // d->alt holds the number of the setting, which need not be its index, hence the search.
    for (auto &a : itf.alts)
        if (a.number == d->alt[n]) return &a;
    return nullptr;
}

// Finds the endpoint only on interfaces this handle has claimed, and there only in the selected
// setting. Null therefore covers an unclaimed interface, a setting without that endpoint, and an
// endpoint of another type. The result points into the device's spec.
const Endpoint *bulk_endpoint(const libusb_device_handle *h, unsigned char ep) {
    const libusb_device *d = h->dev;
    // Claims are bits of a 32-bit mask, so an interface from 32 on can never be claimed, and
    // shifting that far would be undefined.
    for (std::size_t n = 0; n < d->spec.interfaces.size() && n < 32; n++) {
        if (!(h->claimed & (1u << n))) continue;
        const AltSetting *a = selected_alt(d, static_cast<int>(n));
        if (!a) continue;
        // The address includes the direction bit, so 0x81 and 0x01 are different endpoints.
        for (auto &e : a->endpoints)
            if (e.address == ep && (e.attributes & 3) == LIBUSB_TRANSFER_TYPE_BULK) return &e;
    }
    return nullptr;
}

}  // namespace detail
}  // namespace usbsim

namespace {

typedef std::unique_lock<std::mutex> Lock;

// A device the program may use: one of ours, and still referenced.
bool device_ok_locked(libusb_device *d, const char *fn) {
    // As with handles, the pointer must be known before its count is read.
    if (!newest_first_holds(st().devices, d)) {
        misuse_locked(std::string(fn) + ": not a device of this bus");
        return false;
    }
    // The bus owns the object until a reset, so the count can still be read after the last
    // reference was dropped.
    if (d->refs <= 0) {
        misuse_locked(std::string(fn) + ": device used after its last reference was dropped");
        return false;
    }
    return true;
}

// Without a request and an index, -1 is passed for both, so only faults that leave them open can
// match.
bool fault_locked(libusb_device *d, Call c, Fault *f, int request = -1, int windex = -1) {
    return take_fault_locked(d->faults, c, request, windex, f);
}

// 0 means no failure, a negative value is returned unchanged, and a positive one becomes
// LIBUSB_ERROR_NOT_FOUND.
int config_error(int fails) {
    if (fails == 0) return 0;
    return fails < 0 ? fails : LIBUSB_ERROR_NOT_FOUND;
}

// Builds a separate tree for each call, with one array for the interfaces, one for each
// interface's settings and one for each setting's endpoints. free_config_tree walks the same
// counts, so the two must change together.
libusb_config_descriptor *build_config(const DeviceSpec &spec) {
    auto *c = new libusb_config_descriptor();
    // Zeroing leaves the interface pointer null for a device without interfaces, and deleting null
    // is harmless.
    std::memset(c, 0, sizeof *c);
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->bNumInterfaces = static_cast<std::uint8_t>(spec.interfaces.size());
    c->bConfigurationValue = 1;
    c->bmAttributes = 0x80;
    // Counted in units of 2 mA for a USB 2 device, so this is 500 mA.
    c->MaxPower = 250;
    // Adds up the descriptors as they would follow each other on the wire. Two interfaces with
    // three settings and five endpoints in all give 9 + 3 * 9 + 5 * 7 = 71.
    int total = LIBUSB_DT_CONFIG_SIZE;
    if (!spec.interfaces.empty()) {
        auto *ifs = new libusb_interface[spec.interfaces.size()];
        for (std::size_t i = 0; i < spec.interfaces.size(); i++) {
            const Interface &src = spec.interfaces[i];
            ifs[i].num_altsetting = static_cast<int>(src.alts.size());
            // The array is not zeroed by new, so the pointer needs a value before an interface
            // without settings is skipped.
            ifs[i].altsetting = nullptr;
            if (src.alts.empty()) continue;
            auto *alts = new libusb_interface_descriptor[src.alts.size()];
            for (std::size_t a = 0; a < src.alts.size(); a++) {
                const AltSetting &as = src.alts[a];
                libusb_interface_descriptor &d = alts[a];
                std::memset(&d, 0, sizeof d);
                d.bLength = LIBUSB_DT_INTERFACE_SIZE;
                d.bDescriptorType = LIBUSB_DT_INTERFACE;
                d.bInterfaceNumber = static_cast<std::uint8_t>(i);
                d.bAlternateSetting = static_cast<std::uint8_t>(as.number);
                d.bNumEndpoints = static_cast<std::uint8_t>(as.endpoints.size());
                d.bInterfaceClass = as.cls;
                d.bInterfaceSubClass = as.subcls;
                d.bInterfaceProtocol = as.proto;
                total += LIBUSB_DT_INTERFACE_SIZE;
                // The endpoint pointer is already null from the memset above.
                if (as.endpoints.empty()) continue;
                auto *eps = new libusb_endpoint_descriptor[as.endpoints.size()];
                for (std::size_t e = 0; e < as.endpoints.size(); e++) {
                    std::memset(&eps[e], 0, sizeof eps[e]);
                    eps[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
                    eps[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
                    eps[e].bEndpointAddress = as.endpoints[e].address;
                    eps[e].bmAttributes = as.endpoints[e].attributes;
                    eps[e].wMaxPacketSize = as.endpoints[e].max_packet;
                    total += LIBUSB_DT_ENDPOINT_SIZE;
                }
                d.endpoint = eps;
            }
            ifs[i].altsetting = alts;
        }
        c->interface = ifs;
    }
    c->wTotalLength = static_cast<std::uint16_t>(total);
    return c;
}

// Occupies the link from `start` for `cost`; false when the device left meanwhile.
bool occupy_link(Lock &lock, libusb_device *d, Clock::time_point &free_at, Clock::time_point start,
                 Clock::duration cost) {
    Clock::time_point end = start + cost;
    // Set before the wait, so that whoever reads it while this transfer is still running sees when
    // the link will be free.
    free_at = end;
    // Each wake checks both conditions again, so an unplug ends the wait early.
    while (d->present && Clock::now() < end)
        wait_link_step(lock, st().cv, end);
    return d->present;
}

// Waits on the bus until woken or the deadline; false once the deadline has passed.
bool wait_step(Lock &lock, bool forever, Clock::time_point deadline) {
    // Without a deadline only a wake ends the wait, so whatever a caller waits for has to notify
    // the bus.
    if (forever) {
        st().cv.wait(lock);
        return true;
    }
    if (Clock::now() >= deadline) return false;
    // Returns true even when this wait ran out. The caller then checks its condition once more,
    // and only the next call reports the time-out.
    st().cv.wait_until(lock, deadline);
    return true;
}

// Works in three steps: collect bytes from the app until the read ends or the buffer is full,
// spend the time they need on the link, then tell the app that they were read. A length of 0 skips
// all three and succeeds.
int bulk_in(Lock &lock, libusb_device *d, std::size_t packet, unsigned char *data, int length,
            int *transferred, unsigned int timeout) {
    // In libusb a time-out of 0 means no limit.
    bool forever = timeout == 0;
    Clock::time_point submitted = Clock::now();
    Clock::time_point deadline = submitted + std::chrono::milliseconds(timeout);
    if (d->spec.in_reads == InReads::PerWrite) packet = 0;
    std::size_t want = static_cast<std::size_t>(length);
    std::size_t n = 0;
    std::shared_ptr<App> app;
    int r = 0;
    bool ended = false;
    while (!ended && n < want) {
        // Presence and app are read afresh in each round, because both can change while wait_step
        // has let go of the mutex.
        if (!d->present) return d->spec.gone_error;
        app = d->spec.app;
        if (!app || !AppAccess::has_in(*app)) {
            // A read that has taken packets keeps them when its time runs out.
            if (!wait_step(lock, forever, deadline)) {
                // If 512 of 1024 bytes had been taken, the call returns the time-out together with
                // a transferred count of 512.
                r = LIBUSB_ERROR_TIMEOUT;
                break;
            }
            continue;
        }
        // Writes behind what is already there and never past the buffer. It can set ended to
        // finish the read before the buffer is full.
        n += AppAccess::take_in(*app, data + n, want - n, packet, &ended);
        wake_all_locked();
    }
    const Link &l = d->spec.link;
    // The cost follows from the bytes really taken, so a read that got none does not occupy the
    // link.
    if (n > 0 &&
        !occupy_link(lock, d, d->in_free, link_start(l, submitted, d->in_free, Clock::now()),
                     link_bytes(l, l.in_bytes_per_sec, n)))
        return d->spec.gone_error;  // the bytes were on the wire when the device left
    if (transferred) *transferred = static_cast<int>(n);
    if (n > 0) {
        // The app is called without the mutex, since it may use bus functions that take it and the
        // mutex is not recursive. The shared_ptr keeps the app alive even if set_app replaces it
        // meanwhile.
        lock.unlock();
        AppAccess::in_read(*app);
        lock.lock();
    }
    return r;
}

// Waits for its turn, spends the link time, then hands the data to the app. The result is what the
// caller gets once the data has been delivered, which lets a short write report an error together
// with the bytes it moved.
int bulk_out(Lock &lock, libusb_device *d, const unsigned char *data, int length, int *transferred,
             unsigned int timeout, int result) {
    bool forever = timeout == 0;
    Clock::time_point submitted = Clock::now();
    Clock::time_point deadline = submitted + std::chrono::milliseconds(timeout);
    for (;;) {
        if (!d->present) return d->spec.gone_error;
        std::shared_ptr<App> app = d->spec.app;
        // Two things hold a write back: another write on the same device, and an app that accepts
        // nothing for now.
        if (!d->out_busy && !(app && AppAccess::out_held(*app))) break;
        // The time-out covers only this wait for a turn; the time on the link below is not cut
        // short by it.
        if (!wait_step(lock, forever, deadline)) return LIBUSB_ERROR_TIMEOUT;
    }
    // Needed because the mutex is given up further down; the flag keeps other writers out during
    // that time.
    d->out_busy = true;
    std::size_t n = static_cast<std::size_t>(length);
    const Link &l = d->spec.link;
    if (!occupy_link(lock, d, d->out_free, link_start(l, submitted, d->out_free, Clock::now()),
                     link_bytes(l, l.out_bytes_per_sec, n))) {
        // Cleared and announced on this path as well, or a waiting writer would sleep on.
        d->out_busy = false;
        wake_all_locked();
        return d->spec.gone_error;
    }
    // Read again, as the app may have been replaced while the data was on the link. The app sees
    // the data only after the link time has passed.
    std::shared_ptr<App> app = d->spec.app;
    if (app) {
        lock.unlock();
        AppAccess::out_transfer(*app, data, n);
        lock.lock();
    }
    // Cleared only after the app has returned, so it gets these writes one at a time.
    d->out_busy = false;
    wake_all_locked();
    if (transferred) *transferred = length;
    return result;
}

// A control request the device leaves unanswered: libusb gives up after the time-out (0: never),
// or when the device leaves.
int wait_unanswered(Lock &lock, libusb_device *d, unsigned int timeout) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
        // A wake does not end the wait by itself; it only leads to another look at whether the
        // device is present.
        if (!wait_step(lock, timeout == 0, deadline)) return LIBUSB_ERROR_TIMEOUT;
    }
}

int bulk_transfer_locked(Lock &lock, libusb_device_handle *dev_handle, unsigned char endpoint,
                         unsigned char *data, int length, int *transferred, unsigned int timeout);

}  // namespace

namespace usbsim {
namespace detail {

// Frees from the inside out, because each array is reached through the one around it. Arrays that
// were never allocated are null, which delete[] accepts.
void free_config_tree(const libusb_config_descriptor *c) {
    for (int i = 0; i < c->bNumInterfaces; i++) {
        const libusb_interface &itf = c->interface[i];
        for (int a = 0; a < itf.num_altsetting; a++)
            delete[] itf.altsetting[a].endpoint;
        delete[] itf.altsetting;
    }
    delete[] c->interface;
    delete c;
}

}  // namespace detail
}  // namespace usbsim

extern "C" {

// With a null argument the new context becomes the default one, which later calls use when they
// too pass null.
int LIBUSB_CALL libusb_init(libusb_context **ctx) {
    Lock lock(st().mu);
    count_locked(Call::Init);
    Fault f;
    // Counting comes first, so an attempt refused by a fault still shows in the call counter.
    if (take_fault_locked(st().bus_faults, Call::Init, -1, -1, &f)) return f.code;
    st().contexts.emplace_back(new libusb_context());
    st().contexts.back()->live = true;
    libusb_context *c = st().contexts.back().get();
    if (ctx)
        *ctx = c;
    else
        st().default_ctx = c;
    return 0;
}

// Only marks the context as dead and keeps the object, so using it again can be recognised.
void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
    Lock lock(st().mu);
    count_locked(Call::Exit);
    if (!ctx) {
        ctx = st().default_ctx;
        st().default_ctx = nullptr;
    }
    bool known = false;
    // The pointer is looked up before ctx->live is read, since it may not be a context at all. A
    // missing default context is null and matches none.
    for (auto &c : st().contexts)
        known = known || c.get() == ctx;
    if (!known || !ctx->live) {
        misuse_locked("libusb_exit: no such context");
        return;
    }
    // libusb leaks and warns about what is still open; a sound program has closed it all.
    for (auto &h : st().handles)
        if (!h->closed && h->ctx == ctx) misuse_locked("libusb_exit: a device is still open");
    // One misuse is recorded for each list that is still out, as for each open handle above.
    for (auto &l : st().lists)
        if (l.second == ctx) misuse_locked("libusb_exit: a device list was not freed");
    if (transfers_pending_locked(ctx)) misuse_locked("libusb_exit: a transfer is still in flight");
    ctx->live = false;
}

// Only the log level is supported, so the variable argument is read only for that option.
int LIBUSB_CALL libusb_set_option(libusb_context *ctx, enum libusb_option option, ...) {
    (void)ctx;
    Lock lock(st().mu);
    count_locked(Call::SetOption);
    if (option == LIBUSB_OPTION_LOG_LEVEL) {
        va_list ap;
        va_start(ap, option);
        st().log_level = va_arg(ap, int);
        va_end(ap);
        return 0;
    }
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// Returns the number of devices and an array with a null at its end. The array holds one reference
// on each device.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
    Lock lock(st().mu);
    State &s = st();
    count_locked(Call::GetDeviceList);
    if (ctx ? !ctx->live : !st().default_ctx) {
        misuse_locked("libusb_get_device_list: context not initialised");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Comes before the snapshot, so devices that arrive or leave through it are reflected in the
    // list.
    process_events_locked();
    Fault f;
    if (take_fault_locked(s.bus_faults, Call::GetDeviceList, -1, -1, &f)) return f.code;
    std::vector<libusb_device *> found = s.present;
    auto **l = new libusb_device *[found.size() + 1];
    for (std::size_t i = 0; i < found.size(); i++) {
        found[i]->refs++;
        // The device remembers the context that listed it last, and libusb_open copies it into the
        // handle.
        found[i]->ctx = ctx ? ctx : s.default_ctx;
        l[i] = found[i];
    }
    // The terminator lets libusb_free_device_list walk the array without a count.
    l[found.size()] = nullptr;
    // Records who owns the list, for the check in libusb_exit and for the clean-up in reset().
    s.lists[l] = ctx ? ctx : s.default_ctx;
    *list = l;
    return static_cast<ssize_t>(found.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
    if (!list) return;
    Lock lock(st().mu);
    count_locked(Call::FreeDeviceList);
    // Erasing doubles as the test whether the list is live: an unknown or already freed pointer is
    // only compared, never read.
    if (!st().lists.erase(list)) {
        misuse_locked("libusb_free_device_list: not a live list");
        return;
    }
    // With 0 the references pass to the program, which then has to drop each one itself.
    if (unref_devices)
        for (libusb_device **p = list; *p; p++)
            if (--(*p)->refs < 0)
                misuse_locked("libusb_free_device_list: device unreferenced too often");
    delete[] list;
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) {
    Lock lock(st().mu);
    count_locked(Call::RefDevice, dev);
    if (device_ok_locked(dev, "libusb_ref_device")) dev->refs++;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev) {
    if (!dev) return;
    Lock lock(st().mu);
    count_locked(Call::UnrefDevice, dev);
    if (device_ok_locked(dev, "libusb_unref_device")) dev->refs--;
}

// Does not ask whether the device is present, as libusb answers this from its cache.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev,
                                             struct libusb_device_descriptor *desc) {
    Lock lock(st().mu);
    if (!device_ok_locked(dev, "libusb_get_device_descriptor")) return LIBUSB_ERROR_INVALID_PARAM;
    count_locked(Call::GetDeviceDescriptor, dev);
    Fault f;
    if (fault_locked(dev, Call::GetDeviceDescriptor, &f)) return f.code;
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bDeviceClass = dev->spec.device_class;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = dev->spec.vid;
    desc->idProduct = dev->spec.pid;
    desc->bcdDevice = 0x0100;
    // Index 0 says that there is no such string. The numbers 1 to 3 must match those in
    // libusb_get_string_descriptor_ascii.
    desc->iManufacturer = dev->spec.manufacturer.empty() ? 0 : 1;
    desc->iProduct = dev->spec.product.empty() ? 0 : 2;
    desc->iSerialNumber = dev->spec.serial.empty() ? 0 : 3;
    desc->bNumConfigurations = 1;
    return 0;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *dev_handle,
                                                   uint8_t desc_index, unsigned char *data,
                                                   int length) {
    Lock lock(st().mu);
    if (!handle_ok_locked(dev_handle, "libusb_get_string_descriptor_ascii"))
        return LIBUSB_ERROR_INVALID_PARAM;
    const libusb_device *d = dev_handle->dev;
    if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
    const std::string *text = desc_index == 1   ? &d->spec.manufacturer
                              : desc_index == 2 ? &d->spec.product
                              : desc_index == 3 ? &d->spec.serial
                                                : nullptr;
    if (!text || text->empty()) return LIBUSB_ERROR_PIPE;  // a device stalls an unknown index
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    // Like libusb: as much as fits, with the terminating zero.
    int n = std::min(static_cast<int>(text->size()), length - 1);
    // With a length of 4, a text of 6 characters gives 3 bytes and the zero; the return value 3
    // leaves the zero out.
    std::memcpy(data, text->data(), n);
    data[n] = 0;
    return n;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers,
                                        int port_numbers_len) {
    Lock lock(st().mu);
    if (!device_ok_locked(dev, "libusb_get_port_numbers")) return LIBUSB_ERROR_INVALID_PARAM;
    const std::vector<std::uint8_t> &ports = dev->spec.ports;
    // All or nothing: when the buffer is too small, nothing is copied.
    if (static_cast<int>(ports.size()) > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev,
                                                    struct libusb_config_descriptor **config) {
    Lock lock(st().mu);
    if (!device_ok_locked(dev, "libusb_get_active_config_descriptor"))
        return LIBUSB_ERROR_INVALID_PARAM;
    count_locked(Call::GetActiveConfigDescriptor, dev);
    // A failure set in the spec lasts and is checked first, so it does not use up an injected
    // fault.
    if (int e = config_error(dev->spec.active_config_fails)) return e;
    Fault f;
    if (fault_locked(dev, Call::GetActiveConfigDescriptor, &f)) return f.code;
    *config = build_config(dev->spec);
    // Registered so that libusb_free_config_descriptor can recognise it and reset() can free what
    // a test forgot.
    st().configs.insert(*config);
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                             struct libusb_config_descriptor **config) {
    Lock lock(st().mu);
    if (!device_ok_locked(dev, "libusb_get_config_descriptor")) return LIBUSB_ERROR_INVALID_PARAM;
    count_locked(Call::GetConfigDescriptor, dev);
    // Matches bNumConfigurations being 1: index 0 is the only one.
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (int e = config_error(dev->spec.config0_fails)) return e;
    Fault f;
    if (fault_locked(dev, Call::GetConfigDescriptor, &f)) return f.code;
    *config = build_config(dev->spec);
    st().configs.insert(*config);
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config) {
    if (!config) return;
    Lock lock(st().mu);
    count_locked(Call::FreeConfigDescriptor);
    // Removing the entry is also the check. A second free finds none and stops before the tree is
    // touched.
    if (!st().configs.erase(config)) {
        misuse_locked("libusb_free_config_descriptor: not a live descriptor (freed twice?)");
        return;
    }
    free_config_tree(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev) {
    Lock lock(st().mu);
    if (!device_ok_locked(dev, "libusb_get_bus_number")) return 0;
    count_locked(Call::GetBusNumber, dev);
    return dev->spec.bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) {
    Lock lock(st().mu);
    if (!device_ok_locked(dev, "libusb_get_device_address")) return 0;
    count_locked(Call::GetDeviceAddress, dev);
    return dev->spec.address;
}

// The handle belongs to the bus state and takes its own reference, so the caller may drop the one
// it used for opening.
int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
    Lock lock(st().mu);
    if (!device_ok_locked(dev, "libusb_open")) return LIBUSB_ERROR_INVALID_PARAM;
    count_locked(Call::Open, dev);
    // Tested before the faults, so opening a device that has left does not use one up.
    if (!dev->present) return LIBUSB_ERROR_NO_DEVICE;
    Fault f;
    if (fault_locked(dev, Call::Open, &f)) return f.code;
    st().handles.emplace_back(new libusb_device_handle{dev, dev->ctx, false, 0, 0});
    dev->refs++;
    *dev_handle = st().handles.back().get();
    return 0;
}

// Gives up the handle's claims and its reference but keeps the object, marked as closed, so that
// later use is noticed.
void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle) {
    if (!dev_handle) return;
    Lock lock(st().mu);
    count_locked(Call::Close);
    if (!handle_ok_locked(dev_handle, "libusb_close")) return;
    // Possible because a running transfer lets go of the mutex while it waits.
    if (dev_handle->inflight)
        misuse_locked("libusb_close: a bulk transfer is still in flight on the handle");
    close_transfers_locked(dev_handle);
    libusb_device *d = dev_handle->dev;
    // Booked apart from the total above, because the device can only be read once the handle is
    // known to be good.
    d->calls[static_cast<int>(Call::Close)]++;
    // Clears only this handle's bits: a device mask of 0b11 with 0b01 held here leaves 0b10 for
    // the other handle.
    d->claimed &= ~dev_handle->claimed;
    dev_handle->claimed = 0;
    dev_handle->closed = true;
    d->refs--;
    wake_all_locked();
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *dev_handle) {
    Lock lock(st().mu);
    count_locked(Call::GetDevice);
    if (!handle_ok_locked(dev_handle, "libusb_get_device")) return nullptr;
    return dev_handle->dev;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number) {
    Lock lock(st().mu);
    if (!handle_ok_locked(dev_handle, "libusb_claim_interface")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device *d = dev_handle->dev;
    count_locked(Call::ClaimInterface, d);
    // The claim is a bit in a 32-bit mask, so the number must be below 32 before it is used in a
    // shift.
    if (interface_number < 0 || interface_number >= 32) return LIBUSB_ERROR_INVALID_PARAM;
    if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
    std::uint32_t bit = 1u << interface_number;
    // Claiming again through the same handle succeeds, and returns before a fault could be taken.
    if (dev_handle->claimed & bit) return 0;
    if (interface_number >= static_cast<int>(d->spec.interfaces.size()))
        return LIBUSB_ERROR_NOT_FOUND;
    Fault f;
    if (fault_locked(d, Call::ClaimInterface, &f)) return f.code;
    // The handle's own claim was handled above, so a bit set here belongs to another handle.
    if (d->claimed & bit) return LIBUSB_ERROR_BUSY;
    d->claimed |= bit;
    dev_handle->claimed |= bit;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int interface_number) {
    Lock lock(st().mu);
    if (!handle_ok_locked(dev_handle, "libusb_release_interface"))
        return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device *d = dev_handle->dev;
    count_locked(Call::ReleaseInterface, d);
    if (interface_number < 0 || interface_number >= 32) return LIBUSB_ERROR_INVALID_PARAM;
    std::uint32_t bit = 1u << interface_number;
    // Comes before the check for presence, so a second release after an unplug reports a missing
    // claim and not a missing device.
    if (!(dev_handle->claimed & bit)) return LIBUSB_ERROR_NOT_FOUND;
    Fault f;
    // Returns with the claim still in place, so the program can try again. A device that has left
    // takes no fault.
    if (d->present && fault_locked(d, Call::ReleaseInterface, &f)) return f.code;
    // libusb forgets the claim also when the device has gone.
    dev_handle->claimed &= ~bit;
    d->claimed &= ~bit;
    wake_all_locked();
    return d->present ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *dev_handle,
                                                 int interface_number, int alternate_setting) {
    Lock lock(st().mu);
    if (!handle_ok_locked(dev_handle, "libusb_set_interface_alt_setting"))
        return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device *d = dev_handle->dev;
    count_locked(Call::SetAltSetting, d);
    if (interface_number < 0 || interface_number >= 32) return LIBUSB_ERROR_INVALID_PARAM;
    if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
    // A claim was only granted for an interface that exists, so this also keeps the index below
    // within the spec.
    if (!(dev_handle->claimed & (1u << interface_number))) return LIBUSB_ERROR_NOT_FOUND;
    Fault f;
    if (fault_locked(d, Call::SetAltSetting, &f)) return f.code;
    for (auto &a : d->spec.interfaces[interface_number].alts)
        if (a.number == alternate_setting) {
            // The new number takes effect with the next transfer, when bulk_endpoint looks up the
            // selected setting.
            d->alt[interface_number] = alternate_setting;
            return 0;
        }
    return LIBUSB_ERROR_NOT_FOUND;
}

// Picks the answer in a fixed order: a missing device, a fault on the device, an answer scripted
// on the phone, the phone's own handling, and at last a stall. The result is recorded on the phone
// whichever way it came about.
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength,
                                        unsigned int timeout) {
    Lock lock(st().mu);
    if (!handle_ok_locked(dev_handle, "libusb_control_transfer")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device *d = dev_handle->dev;
    count_locked(Call::ControlTransfer, d);
    process_events_locked();
    bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    // Every request the program makes is recorded, also one that finds the device gone.
    ControlRequest rec{request_type, bRequest, wValue, wIndex, wLength, Bytes(), 0, timeout};
    // Only outgoing data is kept; for an IN request the record has the length but no bytes.
    if (!in && data && wLength) rec.data.assign(data, data + wLength);
    Phone *phone = d->phone;  // the device may leave during the request (START)
    Fault f;
    int r;
    if (!d->present) {
        r = LIBUSB_ERROR_NO_DEVICE;
    } else if (fault_locked(d, Call::ControlTransfer, &f, bRequest, wIndex)) {
        r = f.code;
        // A positive code is a byte count and cannot exceed what was asked for: 10 with a wLength
        // of 2 becomes 2. Errors are negative and pass unchanged.
        if (r > wLength) r = wLength;
        if (r > 0 && in) {
            // A short answer still carries the first bytes of the real one.
            std::vector<unsigned char> full(wLength);
            int n = phone ? phone_control_locked(d, request_type, bRequest, wValue, wIndex,
                                                 full.data(), wLength)
                          : LIBUSB_ERROR_PIPE;
            if (n > 0) std::memcpy(data, full.data(), static_cast<std::size_t>(std::min(n, r)));
        }
    } else if (phone &&
               take_fault_locked(phone->answers, Call::ControlTransfer, bRequest, wIndex, &f)) {
        // A scripted time-out here really waits, unlike one injected on the device, which returns
        // at once.
        r = f.code == LIBUSB_ERROR_TIMEOUT ? wait_unanswered(lock, d, timeout) : f.code;
    } else if (phone) {
        r = phone_control_locked(d, request_type, bRequest, wValue, wIndex, data, wLength);
    } else {
        r = LIBUSB_ERROR_PIPE;  // no vendor requests: the default pipe stalls
    }
    if (phone) {
        // Added after the answer, because only now is the result known. Without a phone nothing is
        // recorded.
        rec.result = r;
        phone->requests.push_back(rec);
    }
    // libusb waits for a synchronous transfer by handling events: other callbacks may run here.
    dispatch_if_idle_locked(lock, dev_handle->ctx);
    return r;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint,
                                     unsigned char *data, int length, int *transferred,
                                     unsigned int timeout) {
    // Zeroed before anything can fail, so the error paths that set no count report 0 bytes.
    if (transferred) *transferred = 0;
    Lock lock(st().mu);
    if (!handle_ok_locked(dev_handle, "libusb_bulk_transfer")) return LIBUSB_ERROR_INVALID_PARAM;
    // Lets libusb_close notice a transfer that is still running in another thread.
    dev_handle->inflight++;
    int r = bulk_transfer_locked(lock, dev_handle, endpoint, data, length, transferred, timeout);
    dev_handle->inflight--;
    dispatch_if_idle_locked(lock, dev_handle->ctx);
    return r;
}

}  // extern "C"

namespace {

// Checks the transfer and takes a fault, then passes it on to bulk_in or bulk_out. Both may
// release the mutex, which they hold again when they return.
int bulk_transfer_locked(Lock &lock, libusb_device_handle *dev_handle, unsigned char endpoint,
                         unsigned char *data, int length, int *transferred, unsigned int timeout) {
    libusb_device *d = dev_handle->dev;
    // The top bit of the address is the direction: 0x81 reads, 0x01 writes.
    bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    Call c = in ? Call::BulkIn : Call::BulkOut;
    count_locked(c, d);
    process_events_locked();
    // The spec chooses this error, while the other calls report LIBUSB_ERROR_NO_DEVICE.
    if (!d->present) return d->spec.gone_error;
    if (length < 0 || (length > 0 && !data)) return LIBUSB_ERROR_INVALID_PARAM;
    // Looked up before the faults, so a transfer on a wrong or unclaimed endpoint does not use one
    // up.
    const Endpoint *ep = bulk_endpoint(dev_handle, endpoint);
    if (!ep) return LIBUSB_ERROR_NOT_FOUND;
    Fault f;
    if (fault_locked(d, c, &f)) {
        // IN: the error, or 0 for a zero-length packet. OUT: an error with nothing moved, or a
        // short write, which libusb reports as an error together with the bytes that moved.
        if (in || f.transferred <= 0) return f.code;
        // A fault for 3 bytes moves 3 of 8, and no more than the program offered when the write is
        // smaller.
        int n = std::min(f.transferred, length);
        return bulk_out(lock, d, data, n, transferred, timeout, f.code);
    }
    if (in) return bulk_in(lock, d, ep->max_packet, data, length, transferred, timeout);
    return bulk_out(lock, d, data, length, transferred, timeout, 0);
}

}  // namespace

extern "C" {

const char *LIBUSB_CALL libusb_error_name(int errcode) {
    {
        // The mutex is needed only for the counter; the names are string literals and stay valid
        // for good.
        Lock lock(st().mu);
        count_locked(Call::ErrorName);
    }
    // Error codes are negative and failed transfer states positive, so one switch can serve both
    // without a clash.
    switch (errcode) {
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR:
        return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED:
        return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL:
        return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "LIBUSB_TRANSFER_OVERFLOW";
    case 0:
        return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    default:
        return "**UNKNOWN**";
    }
}

}  // extern "C"
