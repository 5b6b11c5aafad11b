// The phone model: a device in normal mode that answers the accessory requests as Android
// does, and comes back in accessory mode after the start request.
#include "sim_internal.h"

#include <algorithm>

namespace usbsim {
namespace detail {

// Builds the device that a phone becomes after the start request, or that plug_accessory plugs at
// once. Identity, ports, app, link and error settings are copied from the phone, while its
// normal-mode interfaces are left behind.
DeviceSpec accessory_spec(const PhoneSpec &p) {
    DeviceSpec d;
    d.vid = 0x18D1;
    d.pid = p.accessory_pid;
    d.bus = p.bus;
    d.serial = p.serial;
    d.ports = p.ports;
    d.app = p.app;
    d.link = p.link;
    d.gone_error = p.gone_error;
    d.in_reads = p.in_reads;
    AltSetting a0;
    a0.number = 0;
    a0.cls = 0xFF;
    a0.subcls = 0xFF;
    a0.proto = 0;
    std::vector<Endpoint> eps = {bulk_in(p.ep_in), bulk_out(p.ep_out)};
    Interface acc;
    // Here alternate setting 0 has no endpoints and setting 1 holds the bulk pair, so a host must
    // select setting 1 before it can transfer. The copy into a1 is made while a0 still has no
    // endpoints.
    if (p.accessory_alt1_only) {
        AltSetting a1 = a0;
        a1.number = 1;
        a1.endpoints = eps;
        acc.alts = {a0, a1};
    } else {
        a0.endpoints = eps;
        acc.alts = {a0};
    }
    d.interfaces.push_back(acc);
    // The "+ ADB" accessory products carry the debug-bridge interface beside it.
    if (p.accessory_pid == 0x2D01 || p.accessory_pid == 0x2D05)
        d.interfaces.push_back(adb_interface(0x82, 0x02));
    return d;
}

static Phone *find_phone_locked(int id) {
    for (auto &p : st().phones)
        if (p->id == id) return p.get();
    return nullptr;
}

// Links both ways: the phone learns its current device number, and the device points back so that
// control requests reach the phone's state.
static void attach_phone_locked(Phone *ph, int device) {
    ph->device = device;
    device_locked(device)->phone = ph;
}

// Under st().mu.
static void set_pending_locked(Phone *ph, bool pending) {
    // Count only real changes: setting the same value twice must not shift reenumerating, because
    // process_events_locked skips its scan when that is zero.
    if (ph->pending != pending) st().reenumerating += pending ? 1 : -1;
    ph->pending = pending;
}

// Plugs the accessory device of each phone whose delay has passed. Nothing here runs on a timer,
// so a due phone appears only when some call gets here.
void process_events_locked() {
    // Every libusb call comes here, and a long test has plugged many phones.
    if (st().reenumerating == 0) return;
    for (auto &p : st().phones) {
        if (!p->pending || Clock::now() < p->due) continue;
        set_pending_locked(p.get(), false);
        attach_phone_locked(p.get(), plug_locked(accessory_spec(p->spec)));
    }
}

// Returns the bytes transferred, or LIBUSB_ERROR_PIPE for a request the phone does not support.
// The device must belong to a phone, since d->phone is used unchecked.
int phone_control_locked(libusb_device *d, std::uint8_t type, std::uint8_t request,
                         std::uint16_t value, std::uint16_t index, unsigned char *data,
                         std::uint16_t length) {
    Phone *ph = d->phone;
    int proto = ph->spec.aoa_protocol;
    if (type == 0xC0 && request == AOA_GET_PROTOCOL) {
        if (proto < 0) return LIBUSB_ERROR_PIPE;
        // Low byte first: protocol 2 is sent as 02 00, and a length of 1 returns just the 02.
        unsigned char v[2] = {static_cast<unsigned char>(proto & 0xFF),
                              static_cast<unsigned char>((proto >> 8) & 0xFF)};
        int n = std::min<int>(2, length);
        std::copy(v, v + n, data);
        return n;
    }
    if (type == 0x40 && request == AOA_SEND_STRING && proto >= 1) {
        SentString s;
        s.index = index;
        s.length = length;
        // Without data the string is still recorded with its length, but its bytes stay empty.
        if (data) s.bytes.assign(data, data + length);
        ph->strings.push_back(s);
        return length;
    }
    if (type == 0x40 && request == AOA_SET_AUDIO_MODE && proto >= 2 && index == 0 && length == 0) {
        ph->audio_mode = value;
        return 0;
    }
    if (type == 0x40 && request == AOA_START && proto >= 1) {
        // A repeated start is acknowledged too, but neither restarts the delay nor unplugs again.
        if (!ph->accessory) {
            // The phone acknowledges, drops off the bus and re-enumerates as an accessory.
            ph->accessory = true;
            set_pending_locked(ph, true);
            ph->due = Clock::now() + std::chrono::milliseconds(ph->spec.reenumerate_delay_ms);
            unplug_locked(d);
        }
        return 0;
    }
    return LIBUSB_ERROR_PIPE;
}

}  // namespace detail

using namespace detail;

// The first device number becomes the phone's lasting id; after re-enumeration ph->device changes
// and the id does not.
static int add_phone(const PhoneSpec &spec, bool accessory) {
    std::lock_guard<std::mutex> lock(st().mu);
    int device;
    if (accessory) {
        device = plug_locked(accessory_spec(spec));
    } else {
        DeviceSpec d;
        d.vid = spec.vid;
        d.pid = spec.pid;
        d.device_class = spec.device_class;
        d.bus = spec.bus;
        d.serial = spec.serial;
        d.ports = spec.ports;
        d.interfaces = spec.interfaces;
        d.gone_error = spec.gone_error;
        device = plug_locked(d);
    }
    std::unique_ptr<Phone> ph(new Phone());
    ph->id = device;
    ph->spec = spec;
    ph->accessory = accessory;
    // Set directly, as this phone has not been counted in reenumerating.
    ph->pending = false;
    ph->audio_mode = -1;
    attach_phone_locked(ph.get(), device);
    st().phones.push_back(std::move(ph));
    return device;
}

int plug_phone(const PhoneSpec &spec) { return add_phone(spec, false); }

int plug_accessory(const PhoneSpec &spec) { return add_phone(spec, true); }

std::vector<ControlRequest> phone_requests(int phone) {
    std::lock_guard<std::mutex> lock(st().mu);
    Phone *ph = find_phone_locked(phone);
    return ph ? ph->requests : std::vector<ControlRequest>();
}

std::vector<SentString> phone_strings(int phone) {
    std::lock_guard<std::mutex> lock(st().mu);
    Phone *ph = find_phone_locked(phone);
    return ph ? ph->strings : std::vector<SentString>();
}

// Queues a fault for matching control transfers: Stall becomes a pipe error, any other answer a
// timeout. An unknown phone is ignored.
void phone_answer(int phone, int bRequest, int wIndex, ControlAnswer answer, int count) {
    std::lock_guard<std::mutex> lock(st().mu);
    Phone *ph = find_phone_locked(phone);
    if (!ph) return;
    int code = answer == ControlAnswer::Stall ? LIBUSB_ERROR_PIPE : LIBUSB_ERROR_TIMEOUT;
    ph->answers.push_back(Fault{Call::ControlTransfer, code, count, bRequest, wIndex, 0});
}

// Due events run first, so a phone whose delay has just ended reports its new device.
int phone_device(int phone) {
    std::lock_guard<std::mutex> lock(st().mu);
    process_events_locked();
    Phone *ph = find_phone_locked(phone);
    return ph ? ph->device : -1;
}

bool phone_in_accessory_mode(int phone) {
    std::lock_guard<std::mutex> lock(st().mu);
    process_events_locked();
    Phone *ph = find_phone_locked(phone);
    // The accessory flag is already set at the start request, before the new device exists, so the
    // device number is checked as well.
    return ph && ph->accessory && ph->device >= 0;
}

int phone_audio_mode(int phone) {
    std::lock_guard<std::mutex> lock(st().mu);
    Phone *ph = find_phone_locked(phone);
    return ph ? ph->audio_mode : -1;
}

// Returns the accessory's device number, or -1 on timeout. The condition locks st().mu itself, so
// the caller must not hold it.
int wait_phone_accessory(int phone, int timeout_ms) {
    if (!wait_until([phone] { return phone_in_accessory_mode(phone); }, timeout_ms)) return -1;
    return phone_device(phone);
}

void unplug_phone(int phone) {
    std::lock_guard<std::mutex> lock(st().mu);
    Phone *ph = find_phone_locked(phone);
    if (!ph) return;
    // Cancelling the pending return keeps a phone unplugged during its delay from coming back as
    // an accessory.
    set_pending_locked(ph, false);
    if (ph->device >= 0) unplug_locked(device_locked(ph->device));
}

}  // namespace usbsim
