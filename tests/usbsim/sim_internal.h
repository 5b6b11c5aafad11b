// The simulator's shared state: the objects behind libusb's opaque types, and the one lock
// that guards the whole bus.
#pragma once

#include "usbsim.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>

namespace usbsim {
namespace detail {

typedef std::chrono::steady_clock Clock;

struct Fault {
    Call call;
    int code;       // error code, or the result of a short control transfer
    int remaining;  // -1: forever
    int request;    // control only: bRequest, -1 any
    int windex;     // control only: wIndex, -1 any
    int transferred;
};

struct Phone;

}  // namespace detail
}  // namespace usbsim

// libusb's opaque types are defined here, outside any namespace, as libusb.h names them.
struct libusb_context {
    bool live;
};

struct libusb_device {
    int id;
    usbsim::DeviceSpec spec;
    bool present;
    int refs;               // references the program holds
    libusb_context *ctx;    // the context that listed it last
    std::vector<int> alt;   // selected alternate setting number per interface
    std::uint32_t claimed;  // interfaces claimed through any handle
    std::vector<usbsim::detail::Fault> faults;
    usbsim::detail::Phone *phone;  // null unless a phone model answers its requests
    bool out_busy;                 // a bulk OUT transfer is on the link
    usbsim::detail::Clock::time_point in_free, out_free;  // when each direction is free again
    int calls[static_cast<int>(usbsim::Call::Count_)];
};

struct libusb_device_handle {
    libusb_device *dev;
    libusb_context *ctx;
    bool closed;
    std::uint32_t claimed;  // interfaces claimed through this handle
    int inflight;           // bulk transfers inside libusb_bulk_transfer
};

namespace usbsim {
namespace detail {

struct Phone {
    int id;  // its first device id
    PhoneSpec spec;
    int device;      // current device id, -1 while off the bus
    bool accessory;  // in accessory mode (or on its way there)
    bool pending;    // re-enumeration scheduled
    Clock::time_point due;
    int audio_mode;
    std::vector<ControlRequest> requests;
    std::vector<SentString> strings;
    std::vector<Fault> answers;  // requests it stalls or leaves unanswered (phone_answer)
};

struct State {
    std::mutex mu;               // guards everything below and every App's queues and records
    std::condition_variable cv;  // notified on every change a waiter may care about
    std::vector<std::unique_ptr<libusb_device>> devices;  // index = id - 1; kept until reset
    std::vector<std::unique_ptr<libusb_device_handle>> handles;
    std::vector<std::unique_ptr<libusb_context>> contexts;
    libusb_context *default_ctx;  // libusb_init(NULL)
    std::vector<std::unique_ptr<Phone>> phones;
    std::set<const libusb_config_descriptor *> configs;  // handed out, not yet freed
    std::map<libusb_device **, libusb_context *> lists;
    std::vector<Fault> bus_faults;
    int calls[static_cast<int>(Call::Count_)];
    int next_address[256];
    int log_level;
    std::vector<std::string> misuse;
};

State &st();

// Under st().mu:
libusb_device *device_locked(int id);  // null for an unknown id
int plug_locked(const DeviceSpec &spec);
void unplug_locked(libusb_device *d);
void process_events_locked();  // phones whose re-enumeration is due come back
void misuse_locked(const std::string &what);
// Finds the first matching fault with calls left, counts it down and copies it to *out.
bool take_fault_locked(std::vector<Fault> &faults, Call call, int request, int windex, Fault *out);
int phone_control_locked(libusb_device *d, std::uint8_t type, std::uint8_t request,
                         std::uint16_t value, std::uint16_t index, unsigned char *data,
                         std::uint16_t length);
DeviceSpec accessory_spec(const PhoneSpec &p);
void free_config_tree(const libusb_config_descriptor *c);

// App internals the bus needs.
struct AppAccess {
    static bool has_in(const App &a) { return !a.in_.empty(); }
    static bool out_held(const App &a) {
        return a.hold_out_ || (a.write_before_read_ && !a.in_.empty());
    }
    // Takes up to `len` bytes of the next write. *ends is set when a read ends with them: the
    // write is done and its last packet was short (`packet` 0: every write ends a read).
    static std::size_t take_in(App &a, unsigned char *data, std::size_t len, std::size_t packet,
                               bool *ends);
    static void out_transfer(App &a, const std::uint8_t *data, std::size_t len);
    static void in_read(App &a) { a.on_in_read(); }
};

}  // namespace detail
}  // namespace usbsim
