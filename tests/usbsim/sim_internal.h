// The simulator's shared state: the objects behind libusb's opaque types, and the one lock
// that guards the whole bus. Waiters on the hot paths have condition variables of their own
// (each pipe's worker, each context's event handlers), so that a transfer's progress wakes
// the thread it concerns and not every thread of the bus.
#pragma once

#include "usbsim.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

// An asynchronous transfer as the bus sees it. Its life: Idle (allocated, or its callback has
// been called) -> Queued (submitted, waiting on its pipe) -> Active (its pipe's worker moves
// it) -> Done (ended, waiting for event handling to call its callback) -> Idle.
enum class XferState { Idle, Queued, Active, Done };

struct Xfer {
    libusb_transfer *pub;
    XferState state = XferState::Idle;
    libusb_context *ctx = nullptr;           // whose event handling calls the callback
    libusb_device_handle *handle = nullptr;  // null once closed after its device left
    libusb_device *dev = nullptr;
    Clock::time_point submitted, deadline;
    bool has_deadline = false;
    int ending = 0;  // set while Active: the status that ends it early (cancel, time-out)
    bool faulted = false;
    Fault fault;
    // Taken at submission, as libusb hands them to the kernel then:
    int dir = 0;  // 0 OUT, 1 IN
    unsigned char *buffer = nullptr;
    std::size_t length = 0;
    std::size_t packet = 0;  // the endpoint's packet size
    bool per_write = false;  // IN: every write of the app ends a read (InReads::PerWrite)
    std::size_t moved = 0;   // bytes moved so far
};

// One direction of a device's bulk pipes: the transfers submitted on it, in order, and the
// thread that plays the host controller and the device for them.
struct Pipe {
    std::deque<Xfer *> queue;
    std::thread worker;
    std::condition_variable cv;  // the worker waits here
    bool read_due = false;       // IN: a read moved elsewhere; the worker tells the app
};

}  // namespace detail
}  // namespace usbsim

// libusb's opaque types are defined here, outside any namespace, as libusb.h names them.
struct libusb_context {
    bool live = false;
    std::deque<usbsim::detail::Xfer *> done;  // ended transfers whose callbacks are due
    bool handling = false;                    // a thread holds the event handling of this context
    bool interrupted = false;    // libusb_interrupt_event_handler, until a handler returns
    std::uint64_t rounds = 0;    // event handling rounds finished, for threads waiting on one
    std::condition_variable cv;  // its event handlers wait here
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
    usbsim::detail::Pipe pipes[2];                        // asynchronous transfers: [0] OUT, [1] IN
    bool hold_completions;  // ended transfers wait in `held` instead of `ctx->done`
    std::vector<usbsim::detail::Xfer *> held;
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
    std::mutex mu;  // guards everything below and every App's queues and records
    // Notified on every change a waiter may care about; pipe workers and event handlers wait on
    // their own (see wake_all_locked).
    std::condition_variable cv;
    std::vector<std::unique_ptr<libusb_device>> devices;  // index = id - 1; kept until reset
    std::vector<libusb_device *> present;                 // those on the bus now, in plug order
    std::vector<std::unique_ptr<libusb_device_handle>> handles;
    std::vector<std::unique_ptr<libusb_context>> contexts;
    libusb_context *default_ctx;  // libusb_init(NULL)
    std::vector<std::unique_ptr<Phone>> phones;
    int reenumerating = 0;  // phones with `pending` set: only then are the phones walked
    std::set<const libusb_config_descriptor *> configs;  // handed out, not yet freed
    std::map<libusb_device **, libusb_context *> lists;
    std::vector<Fault> bus_faults;
    int calls[static_cast<int>(Call::Count_)];
    int next_address[256];
    int log_level;
    std::vector<std::string> misuse;
    std::map<const libusb_transfer *, std::unique_ptr<Xfer>> transfers;  // allocated, not freed
    std::uint64_t bus_events = 0;  // plugs and unplugs: each one wakes event handling
    int event_handlers = 0;        // threads inside libusb_handle_events*
    ~State();
};

State &st();

// Under st().mu:
// Wakes every waiter of the bus: st().cv, every pipe worker and every event handler. For the
// changes that are rare or concern everyone (plugs, resets, handles, interfaces).
void wake_all_locked();
// Wakes st().cv and every pipe worker: an app's queues or holds changed, which decide what
// the pipes may move.
void wake_pipes_locked();
// After `app` queued bytes: on a device whose IN link costs no time, the reads those bytes end
// move now, in this thread (not from inside a transfer's callback); the pipes of the app's
// devices that have work left are woken.
void app_wrote_locked(std::unique_lock<std::mutex> &lock, const App *app);
libusb_device *device_locked(int id);  // null for an unknown id
int plug_locked(const DeviceSpec &spec);
void unplug_locked(libusb_device *d);
void process_events_locked();  // phones whose re-enumeration is due come back
void misuse_locked(const std::string &what);
bool handle_ok_locked(libusb_device_handle *h, const char *fn);
void count_locked(Call c, libusb_device *d = nullptr);
// The bulk endpoint `ep` of an interface claimed through the handle, at its selected setting.
const Endpoint *bulk_endpoint(const libusb_device_handle *h, unsigned char ep);
// Ends every pipe worker: devices leave, workers fail what they hold and are joined. Takes the
// lock itself; call without it.
void stop_pipe_workers();
// Calls the callbacks of ended transfers as a round of event handling, unless another thread
// handles the context's events or this thread is inside a callback.
void dispatch_if_idle_locked(std::unique_lock<std::mutex> &lock, libusb_context *ctx);
int transfer_status(int error);  // a LIBUSB_ERROR_* as the status libusb gives a transfer
// libusb_close: the handle's transfers in flight let go of it (misuse while its device is here).
void close_transfers_locked(libusb_device_handle *h);
bool transfers_pending_locked(libusb_context *ctx);  // submitted, callback not yet called
void free_all_transfers_locked();
// Finds the first matching fault with calls left, counts it down and copies it to *out.
bool take_fault_locked(std::vector<Fault> &faults, Call call, int request, int windex, Fault *out);
int phone_control_locked(libusb_device *d, std::uint8_t type, std::uint8_t request,
                         std::uint16_t value, std::uint16_t index, unsigned char *data,
                         std::uint16_t length);
DeviceSpec accessory_spec(const PhoneSpec &p);

// The link model. A transfer's first packet goes out when its direction is free: at once
// behind a transfer that was still on the link when it was submitted, else `turnaround_us`
// after its submission (the host controller picks up an idle pipe's work on a later frame).
Clock::time_point link_start(const Link &l, Clock::time_point submitted, Clock::time_point free_at,
                             Clock::time_point now);
Clock::duration link_bytes(const Link &l, double rate, std::size_t n);  // n bytes, whole packets
// Whole packets of an n-byte transfer moved after `elapsed` of the `cost` it takes.
std::size_t link_moved(std::size_t packet, std::size_t n, Clock::duration elapsed,
                       Clock::duration cost);
// Waits on `cv` until `end` or until notified, whichever is first; precise to a few
// microseconds near `end`.
void wait_link_step(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                    Clock::time_point end);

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
    static bool hears_in_reads(const App &a) { return a.hears_in_reads_; }
    static bool takes_out_inline(const App &a) { return a.takes_out_inline_; }
    // Whether the PC's reads can release a write the app holds (see write_before_read).
    static bool writes_wait_for_reads(const App &a) { return a.write_before_read_; }
    // What a read of up to `len` bytes would take now, without taking it.
    static std::size_t peek_in(const App &a, std::size_t len, std::size_t packet, bool *ends);
};

}  // namespace detail
}  // namespace usbsim
