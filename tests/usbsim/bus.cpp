// The scriptable bus: devices coming and going, injected faults, counters.
#include "sim_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbsim {
namespace detail {

// Holds the one shared State of the simulated bus and the calls a test uses to script and inspect
// it. Plugged devices are appended to a list that owns them until reset(), while a second list
// names those still present, so an id stays meaningful after its device has left. Functions ending
// in _locked expect the caller to hold the state's mutex; the public ones take it themselves and
// must not be called with it held. Changes to the bus wake the waiting transfers, which then look
// at the state again. Injected faults are queued here and used up by the libusb calls.
State::~State() {
    // Pipe workers must not outlive the bus they run on, nor transfers look leaked at exit.
    stop_pipe_workers();
    std::lock_guard<std::mutex> lock(mu);
    free_all_transfers_locked();
}

// Built on first use, so the order in which static objects start does not matter. The second
// static runs its lambda once, to fill the members that are set by hand.
State &st() {
    static State s;
    static bool init = [] {
        std::memset(s.calls, 0, sizeof s.calls);
        std::memset(s.next_address, 0, sizeof s.next_address);
        s.log_level = -1;
        s.default_ctx = nullptr;
        return true;
    }();
    (void)init;
    return s;
}

// An id is the device's position in the list plus one: id 1 is devices[0]. A device that has left
// is still found until reset(); an id out of range gives null.
libusb_device *device_locked(int id) {
    State &s = st();
    if (id < 1 || id > static_cast<int>(s.devices.size())) return nullptr;
    return s.devices[id - 1].get();
}

// Looks only at present devices, so the address of one that left counts as free. The same address
// on another bus does not clash.
static bool address_taken_locked(int bus, int addr) {
    for (libusb_device *d : st().present)
        if (d->spec.bus == bus && d->spec.address == addr) return true;
    return false;
}

// Completes a copy of the spec, sets the run-time fields and only then puts the device on the bus.
// The caller's spec stays unchanged and can be plugged again. Returns the new id.
int plug_locked(const DeviceSpec &spec) {
    State &s = st();
    std::unique_ptr<libusb_device> d(new libusb_device());
    d->spec = spec;
    // Address 0 asks the bus to choose one; any other value is kept as given.
    if (d->spec.address == 0) {
        // Hosts hand out addresses in rising order and wrap at 127.
        int &next = s.next_address[d->spec.bus];
        for (int tries = 0; tries < 127; tries++) {
            // The counter holds the last address handed out: 2 gives 3, and 127 gives 127 % 127 +
            // 1 = 1. With 1 and 2 used and 1 freed again, the next device still gets 3.
            next = next % 127 + 1;
            if (!address_taken_locked(d->spec.bus, next)) break;
        }
        d->spec.address = static_cast<std::uint8_t>(next);
    }
    // A negative number means the alternate setting is numbered by its position, so two unnumbered
    // ones become 0 and 1.
    for (auto &itf : d->spec.interfaces)
        for (std::size_t a = 0; a < itf.alts.size(); a++)
            if (itf.alts[a].number < 0) itf.alts[a].number = static_cast<int>(a);
    d->present = true;
    d->refs = 0;
    d->ctx = nullptr;
    // Runs parallel to spec.interfaces and holds the number of the selected setting, not its
    // index. Each interface starts on its first one.
    for (auto &itf : d->spec.interfaces)
        d->alt.push_back(itf.alts.empty() ? 0 : itf.alts[0].number);
    d->claimed = 0;
    d->phone = nullptr;
    d->out_busy = false;
    d->in_free = d->out_free = Clock::now();
    d->hold_completions = false;
    std::memset(d->calls, 0, sizeof d->calls);
    // Must be worked out before the push below: with an empty list the id is 1 and the device
    // lands at index 0, as device_locked expects.
    d->id = static_cast<int>(s.devices.size()) + 1;
    // The raw pointer is taken first, because d is empty once it has been moved into the owning
    // list.
    s.present.push_back(d.get());
    s.devices.push_back(std::move(d));
    s.bus_events++;
    wake_all_locked();
    return static_cast<int>(s.devices.size());
}

// Each pipe has its own condition variable, which a notify on the bus-wide one does not reach.
static void wake_device_pipes_locked(libusb_device *d) {
    for (Pipe &p : d->pipes)
        p.cv.notify_all();
}

void wake_pipes_locked() {
    State &s = st();
    s.cv.notify_all();
    // A device that left has no pipe worker waiting: each one ends once its queue is empty.
    for (libusb_device *d : s.present)
        wake_device_pipes_locked(d);
}

void wake_all_locked() {
    wake_pipes_locked();
    for (auto &c : st().contexts)
        c->cv.notify_all();
}

// Takes the device off the bus but keeps the object, so handles and references to it remain
// usable. A second call does nothing.
void unplug_locked(libusb_device *d) {
    if (!d->present) return;
    d->present = false;
    State &s = st();
    // Relies on the present flag and the present list changing together; the early return above
    // keeps the search from missing.
    s.present.erase(std::find(s.present.begin(), s.present.end(), d));
    // The phone may already belong to another device id, and that link must stay.
    if (d->phone && d->phone->device == d->id) d->phone->device = -1;
    s.bus_events++;
    // The device is no longer in the present list, so wake_all_locked would not reach its pipes.
    wake_device_pipes_locked(d);
    wake_all_locked();
}

// Only prints and records; the caller decides what the faulty call returns.
void misuse_locked(const std::string &what) {
    std::fprintf(stderr, "usbsim: misuse: %s\n", what.c_str());
    st().misuse.push_back(what);
}

// Takes the first fault that fits, in the order of injection. A negative request or windex in the
// fault fits any value. A negative count never runs out; a count of 2 goes to 1, then 0, after
// which the entry stays in the list but is skipped.
bool take_fault_locked(std::vector<Fault> &faults, Call call, int request, int windex, Fault *out) {
    for (auto &f : faults) {
        if (f.call != call || f.remaining == 0) continue;
        if (f.request >= 0 && f.request != request) continue;
        if (f.windex >= 0 && f.windex != windex) continue;
        if (f.remaining > 0) f.remaining--;
        *out = f;
        return true;
    }
    return false;
}

// Takes the lock itself. A fault for an unknown id is dropped silently.
static void add_fault(int id, const Fault &f) {
    State &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (id == BUS) {
        s.bus_faults.push_back(f);
        return;
    }
    libusb_device *d = device_locked(id);
    if (d) d->faults.push_back(f);
}

}  // namespace detail

using namespace detail;

// Brings the bus back to its starting state between tests. Ids and addresses begin at 1 again, and
// each device, handle, context and list pointer from before is dead afterwards.
void reset() {
    State &s = st();
    // Apps are destroyed after the lock is released: a relay app joins threads that take it.
    std::vector<std::unique_ptr<libusb_device>> devices;
    std::vector<std::unique_ptr<Phone>> phones;
    stop_pipe_workers();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        free_all_transfers_locked();  // what a test leaked
        // The flags are cleared before the wake below, so a woken waiter finds its device gone.
        for (auto &d : s.devices)
            d->present = false;
        s.present.clear();
        wake_all_locked();
        for (auto *c : s.configs)
            free_config_tree(c);  // what a test leaked
        s.configs.clear();
        // Frees only the arrays of pointers; the devices belong to s.devices.
        for (auto &l : s.lists)
            delete[] l.first;
        s.lists.clear();
        // The swap moves ownership into the locals, which are destroyed at the end of the
        // function, phones before devices.
        devices.swap(s.devices);
        phones.swap(s.phones);
        s.reenumerating = 0;
        s.handles.clear();
        s.contexts.clear();
        s.default_ctx = nullptr;
        s.bus_faults.clear();
        std::memset(s.calls, 0, sizeof s.calls);
        std::memset(s.next_address, 0, sizeof s.next_address);
        s.log_level = -1;
        s.misuse.clear();
    }
}

int plug(const DeviceSpec &spec) {
    std::lock_guard<std::mutex> lock(st().mu);
    return plug_locked(spec);
}

void unplug(int id) {
    std::lock_guard<std::mutex> lock(st().mu);
    libusb_device *d = device_locked(id);
    if (d) unplug_locked(d);
}

// Runs process_events_locked first, so a change it makes to the bus shows in the answer.
bool present(int id) {
    std::lock_guard<std::mutex> lock(st().mu);
    process_events_locked();
    libusb_device *d = device_locked(id);
    return d && d->present;
}

// Also answers for a device that has left; -1 means an unknown id.
int address(int id) {
    std::lock_guard<std::mutex> lock(st().mu);
    libusb_device *d = device_locked(id);
    return d ? d->spec.address : -1;
}

// Lists present devices in the order they were plugged, since erasing one keeps the order of the
// rest.
std::vector<int> device_ids() {
    std::lock_guard<std::mutex> lock(st().mu);
    process_events_locked();
    std::vector<int> ids;
    for (libusb_device *d : st().present)
        ids.push_back(d->id);
    return ids;
}

// The wake makes a blocked bulk transfer read the app again, so it can go on with the new one.
void set_app(int id, std::shared_ptr<App> app) {
    std::lock_guard<std::mutex> lock(st().mu);
    libusb_device *d = device_locked(id);
    if (d) d->spec.app = std::move(app);
    wake_all_locked();
}

// A bulk transfer already waiting for its time on the link keeps the end it worked out from the
// old values.
void set_link(int id, const Link &link) {
    std::lock_guard<std::mutex> lock(st().mu);
    libusb_device *d = device_locked(id);
    if (d) d->spec.link = link;
}

void inject(int id, Call call, int code, int count) {
    add_fault(id, Fault{call, code, count, -1, -1, 0});
}

void inject_control(int id, int bRequest, int wIndex, int result, int count) {
    add_fault(id, Fault{Call::ControlTransfer, result, count, bRequest, wIndex, 0});
}

// The byte count travels in the fault, and the write moves at most that many bytes before it
// returns the code.
void inject_short_write(int id, int bytes, int count, int code) {
    add_fault(id, Fault{Call::BulkOut, code, count, -1, -1, bytes});
}

// Code 0 on a read means success with nothing transferred.
void inject_zero_length_read(int id, int count) {
    add_fault(id, Fault{Call::BulkIn, 0, count, -1, -1, 0});
}

void clear_faults(int id) {
    std::lock_guard<std::mutex> lock(st().mu);
    if (id == BUS) {
        st().bus_faults.clear();
        return;
    }
    libusb_device *d = device_locked(id);
    if (d) d->faults.clear();
}

int calls(Call call) {
    std::lock_guard<std::mutex> lock(st().mu);
    return st().calls[static_cast<int>(call)];
}

// Counts only calls that were booked on this device; the overload without an id counts the whole
// bus.
int calls(int id, Call call) {
    std::lock_guard<std::mutex> lock(st().mu);
    libusb_device *d = device_locked(id);
    return d ? d->calls[static_cast<int>(call)] : 0;
}

int open_handles() {
    std::lock_guard<std::mutex> lock(st().mu);
    int n = 0;
    // Closed handles stay in the list until reset(), so they have to be left out here.
    for (auto &h : st().handles)
        n += !h->closed;
    return n;
}

int config_descriptors() {
    std::lock_guard<std::mutex> lock(st().mu);
    return static_cast<int>(st().configs.size());
}

// Includes devices that have left, as a program may still hold references to them.
int device_refs() {
    std::lock_guard<std::mutex> lock(st().mu);
    int n = 0;
    for (auto &d : st().devices)
        n += d->refs;
    return n;
}

int device_lists() {
    std::lock_guard<std::mutex> lock(st().mu);
    return static_cast<int>(st().lists.size());
}

int contexts() {
    std::lock_guard<std::mutex> lock(st().mu);
    int n = 0;
    for (auto &c : st().contexts)
        n += c->live;
    return n;
}

int log_level() {
    std::lock_guard<std::mutex> lock(st().mu);
    return st().log_level;
}

std::vector<std::string> misuse() {
    std::lock_guard<std::mutex> lock(st().mu);
    return st().misuse;
}

// Tests the predicate without the lock, so it may call the public functions here. It is tested
// before the deadline, so even a time-out of 0 gives it one chance.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred()) return true;
        if (Clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(st().mu);
        process_events_locked();
        // The wait is capped at 5 ms because the predicate may depend on something that never
        // notifies this condition variable.
        st().cv.wait_for(lock, std::chrono::milliseconds(5));
    }
}

// Sets the direction bit, so 0x01 and 0x81 both give 0x81.
Endpoint bulk_in(std::uint8_t address) {
    Endpoint e;
    e.address = static_cast<std::uint8_t>(address | 0x80);
    e.attributes = LIBUSB_TRANSFER_TYPE_BULK;
    return e;
}

// Clears the direction bit, so 0x81 and 0x01 both give 0x01.
Endpoint bulk_out(std::uint8_t address) {
    Endpoint e;
    e.address = static_cast<std::uint8_t>(address & 0x7F);
    e.attributes = LIBUSB_TRANSFER_TYPE_BULK;
    return e;
}

Endpoint interrupt_in(std::uint8_t address) {
    Endpoint e;
    e.address = static_cast<std::uint8_t>(address | 0x80);
    e.attributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
    e.max_packet = 64;
    return e;
}

static Interface one_alt(std::uint8_t cls, std::uint8_t subcls, std::uint8_t proto,
                         std::vector<Endpoint> eps) {
    AltSetting a;
    a.number = 0;
    a.cls = cls;
    a.subcls = subcls;
    a.proto = proto;
    a.endpoints = std::move(eps);
    Interface i;
    i.alts.push_back(a);
    return i;
}

// Class 0xFF, subclass 0x42, protocol 0x01 is the triple by which ADB hosts recognise the
// interface.
Interface adb_interface(std::uint8_t ep_in, std::uint8_t ep_out) {
    return one_alt(0xFF, 0x42, 0x01, {bulk_in(ep_in), bulk_out(ep_out)});
}

// The event endpoint is fixed at 0x84, so ep_in has to be another number.
Interface mtp_interface(std::uint8_t ep_in, std::uint8_t ep_out) {
    return one_alt(0x06, 0x01, 0x01, {bulk_in(ep_in), bulk_out(ep_out), interrupt_in(0x84)});
}

Interface vendor_interface(std::uint8_t subcls, std::uint8_t proto, std::vector<Endpoint> eps) {
    return one_alt(0xFF, subcls, proto, std::move(eps));
}

}  // namespace usbsim
