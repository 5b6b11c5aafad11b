// usbsim: a simulated USB bus behind libusb-1.0's own API, for tests and benchmarks.
//
// Test programs link the `usbsim` library in place of libusb. It defines the libusb functions
// the program calls (libusb_init ... libusb_bulk_transfer, libusb_error_name) against
// <libusb.h>, so types, constants and error codes are the real ones, and those calls act on
// the bus scripted below. Every function here may be called from any thread.
//
//   usbsim::reset();
//   auto app = std::make_shared<usbsim::EchoApp>();
//   usbsim::PhoneSpec phone;                       // 04E8:6860 with MTP and ADB, AOA 2
//   phone.app = app;
//   int ph = usbsim::plug_phone(phone);            // the program sees a phone in normal mode
//   ... the program does its handshake ...
//   int acc = usbsim::wait_phone_accessory(ph, 10000);   // 18D1:2D00 at a new address
//   ... app->wait_frames(1, 10000); app->queue_in(usbsim::encode_frame(2, 2, bytes)) ...
//   usbsim::unplug(acc);                           // blocked transfers fail at once
//
// The bus
//   reset()                  empties the bus and forgets faults, counters, phones and misuse
//                            records; frees every libusb object it handed out. Call it between
//                            tests, when no thread is inside a libusb call.
//   int id = plug(DeviceSpec)   a device appears (ids start at 1 and are never reused; address
//                            0 in the DeviceSpec takes the next free address on its bus)
//   unplug(id)               it leaves. Bulk transfers waiting on it, and later ones, fail with
//                            spec.gone_error: LIBUSB_ERROR_NO_DEVICE by default, what libusb
//                            gives on Linux; set LIBUSB_ERROR_IO to play WinUSB, which can
//                            report a vanished device that way mid-transfer. Every other call
//                            on its handles gives LIBUSB_ERROR_NO_DEVICE, except that
//                            descriptors, bus and address still read (libusb caches them) and
//                            libusb_close works. Its libusb_device lives while referenced.
//   present(id), address(id), device_ids(), set_app(id, app), set_link(id, Link)
//
// Strings: libusb_get_string_descriptor_ascii answers index 1 (manufacturer), 2 (product) and
// 3 (serial number) through an open handle; libusb_get_port_numbers gives spec.ports.
//
// Descriptors: a DeviceSpec has one configuration. get_active_config_descriptor and
// get_config_descriptor(0) return fresh libusb_config_descriptor trees (counted until freed),
// or fail when active_config_fails / config0_fails is set (a negative value is the error
// code, any other non-zero value gives LIBUSB_ERROR_NOT_FOUND).
//
// Faults (per device; `count` = how many matching calls fail, -1 = all of them)
//   inject(id, Call::Open, LIBUSB_ERROR_ACCESS, 1)      the next open fails
//   inject(id, Call::ControlTransfer, code)             every control request fails
//   inject_control(id, bRequest, wIndex, result, count) only that request (wIndex -1 = any);
//                                                       a result >= 0 is a short transfer
//   inject(id, Call::BulkOut / Call::BulkIn, code)      an error or LIBUSB_ERROR_TIMEOUT
//   inject_short_write(id, bytes, count, code)          bulk OUT moves `bytes`, then fails with
//                                                       `code` (a time-out unless given), as
//                                                       libusb reports a short transfer
//   inject_zero_length_read(id, count)                  bulk IN succeeds with 0 bytes
//   inject(id, Call::GetDeviceDescriptor / GetActiveConfigDescriptor / GetConfigDescriptor /
//          ClaimInterface / ReleaseInterface / SetAltSetting, code)
//   inject(BUS, Call::Init / Call::GetDeviceList, code) context-wide faults
//   clear_faults(id)
// Injected faults answer at once (an injected time-out does not wait), and come after the
// checks libusb itself makes (a gone device gives NO_DEVICE, not the injected code; a call
// that fails those checks does not use up a fault).
//
// Counters and leak checks: calls(Call), calls(id, Call), open_handles(), config_descriptors(),
// device_refs() (references the program holds: lists, libusb_ref_device, open handles),
// device_lists(), contexts(), log_level(). misuse() lists calls that real libusb would crash
// or misbehave on (a device used after its last unref, a closed handle used, a list or a
// descriptor freed twice, a pointer that is not ours); each is also printed on stderr, and
// the call does nothing (LIBUSB_ERROR_INVALID_PARAM where it returns a code). A sound program
// leaves misuse() empty.
//
// Control transfers are answered at once, except a request the phone was told not to answer
// (phone_answer): that one waits out its time-out and fails with LIBUSB_ERROR_TIMEOUT, as in
// libusb (a time-out of 0 waits until the device leaves, and a device that leaves ends the wait
// with LIBUSB_ERROR_NO_DEVICE). A device that is not a phone stalls every request
// (LIBUSB_ERROR_PIPE).
//
// Bulk transfers: each device has one IN stream and one OUT stream, served by its App. An
// endpoint must be a bulk endpoint of that address (its direction bit included) on an
// interface claimed through the same handle, at its selected alternate setting, else
// LIBUSB_ERROR_NOT_FOUND. The app's IN side is a sequence of writes (App::queue_in). A bulk IN
// read ends as USB ends it (InReads::Packets, the default): a write goes out as packets of the
// endpoint's size, and the read completes at a short packet (the last one of a write whose
// length is not a multiple of the packet size, or an empty write: a zero-length packet) or
// when its buffer is full. So a write whose length is a multiple of the packet size runs on
// into the next write in the same read, and a read that has taken such a write and finds no
// more before its time-out ends with LIBUSB_ERROR_TIMEOUT and the bytes it took (counted in
// *transferred; they are gone from the app). With InReads::PerWrite a read ends at the end of
// each write instead. A read blocks until there are bytes or the time-out passes
// (LIBUSB_ERROR_TIMEOUT with 0 bytes; a time-out of 0 waits forever, as in libusb). A bulk OUT
// transfer waits while the link is busy with an earlier one or the app holds its OUT side
// (App::hold_out, or App::write_before_read while it has bytes the PC has not read), then
// hands the whole transfer to App::on_out_transfer on the caller's thread, one at a time and
// in order, and completes when that returns. Without an app, OUT transfers are taken and
// dropped and IN reads time out. With a Link set, each transfer also occupies its direction
// for its packets at the rate; it starts at once behind a transfer that was still on the link
// when it was submitted, and turnaround_us after its submission on an idle pipe.
//
// Asynchronous transfers (libusb_alloc_transfer, libusb_fill_bulk_transfer,
// libusb_submit_transfer, libusb_cancel_transfer, libusb_free_transfer, the
// libusb_handle_events family, libusb_interrupt_event_handler) behave as the blocking ones
// above and as libusb's: each direction of a device has a queue served in submission order by
// a thread of the bus (the host controller and the phone), started by the first submission
// and ended when the device leaves or at reset(). A submission counts as a BulkIn/BulkOut call
// and takes injected faults in order. Callbacks run only inside libusb_handle_events* (one
// thread at a time per context: another caller waits for that thread's round and returns), or
// inside a blocking libusb_bulk_transfer/libusb_control_transfer when no thread handles the
// context's events, as libusb's own waiting does. Cancel ends a queued transfer at once and one
// on the link at its next step, with LIBUSB_TRANSFER_CANCELLED; a second cancel, or one after
// the transfer ended, gives LIBUSB_ERROR_NOT_FOUND. A transfer cut off by a cancel, its
// time-out or an unplug keeps the whole packets that had moved (actual_length; for OUT the
// phone got exactly those, unless it left). After an unplug everything in flight ends with
// the status of spec.gone_error (LIBUSB_TRANSFER_NO_DEVICE by default) and a submission gives
// spec.gone_error. Event handling returns at once on an unplug, a plug, or an interrupt (one
// made while nobody handles events ends the next round). Misuse: freeing or submitting a
// transfer in flight (LIBUSB_ERROR_BUSY), freeing one twice, closing a handle or exiting a
// context with transfers in flight while the device is present (once it has left, libusb_close
// lets them end with dev_handle NULL). LIBUSB_TRANSFER_FREE_TRANSFER, FREE_BUFFER and
// SHORT_NOT_OK are honoured; only bulk transfers are supported.
//   hold_completions(id)          ended transfers of the device wait (held_completions(id)),
//   release_completions(id, Release::Reversed)   then reach event handling in that order,
//                                 so a test can deliver callbacks out of submission order
//   pending_transfers(id, in)     submitted on that direction and not yet ended; with
//                                 App::hold_out (a full phone) every OUT transfer waits here
//   transfers(), transfers_in_flight(), event_handlers()   leak and progress checks
//
// The phone
//   int ph = plug_phone(PhoneSpec)   a phone in normal mode (ph is also its first device id).
//     It answers ACCESSORY_GET_PROTOCOL (0xC0/51: spec.aoa_protocol as 2 bytes LE, or fewer
//     if wLength is smaller; -1 stalls), ACCESSORY_SEND_STRING (0x40/52), SET_AUDIO_MODE
//     (0x40/58, protocol 2 and up) and ACCESSORY_START (0x40/53): it acknowledges, leaves the
//     bus and comes back reenumerate_delay_ms later at a new address as 0x18D1:accessory_pid
//     with the accessory interface (class 0xFF, subclass 0xFF, bulk IN ep_in and bulk OUT
//     ep_out; only at alt 1 if accessory_alt1_only; 0x2D01 adds an ADB interface) and
//     spec.app on its pipes. The return is noticed by the next libusb call or query once the
//     delay has passed (no timer thread). Other requests, and all but GET_PROTOCOL on a
//     protocol below 1, stall.
//   phone_answer(ph, bRequest, wIndex, ControlAnswer::Stall / NoAnswer, count)
//                       the phone stalls that request, or never answers it, instead of
//                       handling it (wIndex -1 = any; count -1 = every one); it takes nothing
//                       from such a request. Injected faults (inject_control) come first.
//   phone_requests(ph)  every control request the program made, in the order they ended, with
//                       its data and result (also those made after the phone left)
//   phone_strings(ph)   the SEND_STRING requests the phone took (index, bytes with the zero)
//   phone_device(ph)    its current device id, -1 while off the bus
//   wait_phone_accessory(ph, timeout_ms)   its accessory-mode device id, or -1
//   unplug_phone(ph)    the cable is pulled, also while it re-enumerates
//   int id = plug_accessory(PhoneSpec)     a phone already in accessory mode
//
// Opening: open_accessory(ctx, id, &acc) finds, opens and claims a phone in accessory mode
// as a host program would, and reads its bulk endpoints; tests and benchmarks use it instead
// of repeating those steps.
//
// Apps (the companion app on the phone): App is the raw side (on_out_transfer, queue_in,
// hold_out, recorded transfers); FrameApp decodes the OUT stream with the simulator's own
// codec (encode_frame, FrameDecoder) and calls on_frame; EchoApp, SinkApp, SourceApp and
// TcpRelayApp are ready made. Frames: 0xA0 0x5A, u32 LE id, u8 command (1 open, 2 data,
// 3 close), u32 LE length (0..16384), payload.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbsim {

typedef std::vector<std::uint8_t> Bytes;

// ---- devices ------------------------------------------------------------------------------
struct Endpoint {
    std::uint8_t address = 0;     // bit 0x80 set: IN
    std::uint8_t attributes = 2;  // transfer type in bits 0..1 (2 = bulk, 3 = interrupt)
    std::uint16_t max_packet = 512;
};

struct AltSetting {
    int number = -1;  // bAlternateSetting; -1: its position among the interface's alts
    std::uint8_t cls = 0xFF, subcls = 0, proto = 0;
    std::vector<Endpoint> endpoints;
};

struct Interface {
    std::vector<AltSetting> alts;  // the interface number is its position in the config
};

// Ready-made interfaces.
Interface adb_interface(std::uint8_t ep_in = 0x81, std::uint8_t ep_out = 0x01);
Interface mtp_interface(std::uint8_t ep_in = 0x82, std::uint8_t ep_out = 0x02);
Interface vendor_interface(std::uint8_t subcls, std::uint8_t proto, std::vector<Endpoint> eps);
Endpoint bulk_in(std::uint8_t address);
Endpoint bulk_out(std::uint8_t address);
Endpoint interrupt_in(std::uint8_t address);

// Bandwidth and turnaround of a device's bulk pipes; 0 = free.
struct Link {
    double in_bytes_per_sec = 0;   // device to PC
    double out_bytes_per_sec = 0;  // PC to device
    int turnaround_us = 0;         // per transfer, each direction
    int packet_size = 0;           // > 0: a transfer costs whole packets (at least one)
    static Link ideal() { return Link(); }
    // USB 2.0 high speed: 13 bulk packets of 512 bytes per 125 us microframe at most
    // (53.248 MB/s). A transfer submitted to an idle pipe waits one microframe, so one
    // synchronous 16,395-byte frame at a time moves about 37 MB/s of payload; transfers kept
    // queued follow each other without that gap.
    static Link usb2_high_speed() {
        Link l;
        l.in_bytes_per_sec = l.out_bytes_per_sec = 53248000.0;
        l.turnaround_us = 125;
        l.packet_size = 512;
        return l;
    }
    // USB 3.0 SuperSpeed: 5 Gbit/s with 8b/10b coding is 500 MB/s of symbols each way. A
    // 1024-byte bulk packet travels with about 32 bytes of framing, header and CRC
    // (1056 bytes: at most 485 MB/s of payload); link commands, SKP sets, flow control and
    // host scheduling leave 400-450 MB/s in measured bulk throughput, of which this takes
    // the top, 450 MB/s. An idle pipe's turnaround is 40 us: xHCI controllers on Linux
    // moderate completion interrupts to one per 40 us, and SuperSpeed bulk is not bound to
    // 125 us microframes.
    static Link usb3_super_speed() {
        Link l;
        l.in_bytes_per_sec = l.out_bytes_per_sec = 450e6;
        l.turnaround_us = 40;
        l.packet_size = 1024;
        return l;
    }
};

// How a bulk IN read ends (see the header comment).
enum class InReads {
    Packets,   // at a short packet, a full buffer or the time-out, as USB does
    PerWrite,  // at the end of each write of the app
};

class App;
namespace detail {
struct AppAccess;
}

struct DeviceSpec {
    std::uint16_t vid = 0x1234, pid = 0x5678;
    std::uint8_t device_class = 0;
    std::uint8_t bus = 1;
    std::uint8_t address = 0;  // 0: the next free address on the bus
    std::vector<Interface> interfaces;
    int active_config_fails = 0;  // 0: readable; < 0: that error; else LIBUSB_ERROR_NOT_FOUND
    int config0_fails = 0;
    int gone_error = LIBUSB_ERROR_NO_DEVICE;  // what transfers get once the device has left
    std::shared_ptr<App> app;                 // serves the bulk pipes (null: none)
    Link link;
    InReads in_reads = InReads::Packets;
    // String descriptors, read through an open handle (empty: the descriptor has no index for
    // it), and the port numbers from the root hub down (empty: none, as for a root hub).
    std::string manufacturer, product, serial;
    std::vector<std::uint8_t> ports;
};

enum class Call {
    Init,
    Exit,
    SetOption,
    GetDeviceList,
    FreeDeviceList,
    RefDevice,
    UnrefDevice,
    GetDeviceDescriptor,
    GetActiveConfigDescriptor,
    GetConfigDescriptor,
    FreeConfigDescriptor,
    GetBusNumber,
    GetDeviceAddress,
    Open,
    Close,
    GetDevice,
    ClaimInterface,
    ReleaseInterface,
    SetAltSetting,
    ControlTransfer,
    BulkOut,
    BulkIn,
    ErrorName,
    Count_
};

constexpr int BUS = 0;  // the device id of context-wide faults (Init, GetDeviceList)

void reset();
int plug(const DeviceSpec &spec);  // the new device id
void unplug(int id);
bool present(int id);
int address(int id);            // -1 for an unknown id
std::vector<int> device_ids();  // devices on the bus, in plug order
void set_app(int id, std::shared_ptr<App> app);
void set_link(int id, const Link &link);

void inject(int id, Call call, int code, int count = -1);
void inject_control(int id, int bRequest, int wIndex, int result, int count = -1);
void inject_short_write(int id, int bytes, int count = 1, int code = LIBUSB_ERROR_TIMEOUT);
void inject_zero_length_read(int id, int count = 1);
void clear_faults(int id);

int calls(Call call);
int calls(int id, Call call);
int open_handles();
int config_descriptors();
int device_refs();
int device_lists();
int contexts();
int log_level();  // last LIBUSB_OPTION_LOG_LEVEL set, -1 if none
std::vector<std::string> misuse();

// Asynchronous transfers (see the header comment).
enum class Release { InOrder, Reversed };
void hold_completions(int id);  // ended transfers of the device wait, unseen by event handling
std::size_t held_completions(int id);
void release_completions(int id, Release order);  // hands them over and stops holding
int pending_transfers(int id, bool in);           // submitted on that direction, not yet ended
int transfers();                                  // allocated and not freed
int transfers_in_flight();                        // submitted, callback not yet called
int event_handlers();                             // threads inside libusb_handle_events*

// Waits until pred() holds, re-checking whenever the bus changes and at least every 5 ms.
bool wait_until(const std::function<bool()> &pred, int timeout_ms);

// ---- the phone ----------------------------------------------------------------------------
constexpr std::uint8_t AOA_GET_PROTOCOL = 51, AOA_SEND_STRING = 52, AOA_START = 53,
                       AOA_SET_AUDIO_MODE = 58;

struct PhoneSpec {
    std::uint16_t vid = 0x04E8, pid = 0x6860;  // normal mode
    std::uint8_t device_class = 0;
    std::uint8_t bus = 1;
    std::vector<Interface> interfaces = {mtp_interface(), adb_interface(0x83, 0x03)};
    int aoa_protocol = 2;  // answer to GET_PROTOCOL; -1: no accessory support (stalls)
    std::uint16_t accessory_pid = 0x2D00;  // 0x2D01 adds an ADB interface
    bool accessory_alt1_only = false;      // accessory endpoints only at alternate setting 1
    std::uint8_t ep_in = 0x81, ep_out = 0x01;
    int reenumerate_delay_ms = 0;
    int gone_error = LIBUSB_ERROR_NO_DEVICE;  // as DeviceSpec::gone_error
    std::shared_ptr<App> app;                 // serves the accessory pipes
    Link link;
    InReads in_reads = InReads::Packets;  // of the accessory's bulk IN endpoint
    // The same in both modes, as a phone keeps them: its USB serial number (empty: none) and
    // the port numbers from the root hub down.
    std::string serial;
    std::vector<std::uint8_t> ports;
};

struct ControlRequest {
    std::uint8_t bmRequestType, bRequest;
    std::uint16_t wValue, wIndex, wLength;
    Bytes data;           // host-to-device data as sent
    int result;           // what libusb_control_transfer returned
    unsigned timeout_ms;  // the time-out it was given
};

struct SentString {
    int index;
    Bytes bytes;  // as sent, with the zero byte
    int length;   // wLength
};

enum class ControlAnswer {
    Stall,     // LIBUSB_ERROR_PIPE at once
    NoAnswer,  // LIBUSB_ERROR_TIMEOUT once the transfer's time-out has passed
};

int plug_phone(const PhoneSpec &spec);
int plug_accessory(const PhoneSpec &spec);  // the device id; phone_* take it too
std::vector<ControlRequest> phone_requests(int phone);
std::vector<SentString> phone_strings(int phone);
void phone_answer(int phone, int bRequest, int wIndex, ControlAnswer answer, int count = -1);
int phone_device(int phone);
bool phone_in_accessory_mode(int phone);
int phone_audio_mode(int phone);  // last SET_AUDIO_MODE wValue, -1 if none
int wait_phone_accessory(int phone, int timeout_ms);
void unplug_phone(int phone);  // also cancels a pending re-enumeration

// A phone in accessory mode, opened as a host program opens it.
struct Accessory {
    libusb_device_handle *handle = nullptr;
    int iface = -1;  // the claimed accessory interface
    std::uint8_t ep_in = 0, ep_out = 0;
};
// Finds device `id` in ctx's device list by its address, takes the first interface of class
// and subclass 0xFF with a bulk IN and a bulk OUT endpoint (at whichever alternate setting has
// them), opens the device, claims the interface and selects that setting. 0, or -1 with
// nothing left open or referenced.
int open_accessory(libusb_context *ctx, int id, Accessory *out);

// ---- the frame format, coded independently of the program ----------------------------------
constexpr std::uint8_t SIM_CMD_OPEN = 1, SIM_CMD_DATA = 2, SIM_CMD_CLOSE = 3;
// Version 2: HELLO answers the PC's probe (DATA on id 0), CREDIT grants, SHUT half-closes.
constexpr std::uint8_t SIM_CMD_HELLO = 4, SIM_CMD_CREDIT = 5, SIM_CMD_SHUT = 6;
constexpr std::uint32_t SIM_PHONE_ID_FIRST = 0x80000000u;
constexpr std::size_t SIM_HEADER_LEN = 11, SIM_MAX_PAYLOAD = 16384;
constexpr std::size_t SIM_V2_MAX_PAYLOAD = 65536;  // the most either side may take in version 2

struct Frame {
    std::uint32_t id = 0;
    std::uint8_t cmd = 0;
    Bytes payload;
};

Bytes encode_frame(std::uint32_t id, std::uint8_t cmd, const Bytes &payload = Bytes());
Bytes encode_frame(std::uint32_t id, std::uint8_t cmd, const void *payload, std::size_t len);

// A stream decoder: bytes in any cuts, frames out. A bad magic or a length above the largest
// payload taken (16384 unless told otherwise) counts an error and drops what is held, like the
// receiving side of the program.
class FrameDecoder {
  public:
    std::vector<Frame> feed(const std::uint8_t *data, std::size_t len);
    void set_max_payload(std::size_t n) { max_payload_ = n; }
    int errors() const { return errors_; }
    std::size_t held() const { return buf_.size(); }

  private:
    Bytes buf_;
    std::size_t max_payload_ = SIM_MAX_PAYLOAD;
    int errors_ = 0;
};

// ---- apps ---------------------------------------------------------------------------------
class App {
  public:
    virtual ~App();

    // Queues one write of the app to the PC (an empty one is a zero-length packet).
    void queue_in(const Bytes &bytes);
    // Queues `bytes` cut into writes of the given sizes; what remains is one more write.
    void queue_in(const Bytes &bytes, const std::vector<std::size_t> &cuts);
    void clear_in();
    std::size_t in_pending_reads() const;  // writes not yet wholly read by the PC
    std::size_t in_pending_bytes() const;
    // While held, bulk OUT transfers wait (and time out), as when the app does not read.
    void hold_out(bool hold);
    // While on, bulk OUT transfers also wait while the app has bytes the PC has not read, as
    // for an app whose one loop writes its reply before it reads the next request.
    void write_before_read(bool on);

    // Recorded bulk OUT transfers, and frames of a FrameApp, while recording is on (the
    // default; benchmarks turn it off). The counts are kept either way.
    void set_record_out(bool on);
    std::vector<Bytes> out_transfers() const;
    std::size_t out_transfer_count() const;
    std::uint64_t out_bytes() const;
    bool wait_out_transfers(std::size_t n, int timeout_ms) const;
    bool wait_in_drained(int timeout_ms) const;

  protected:
    // Called for every bulk OUT transfer, on the PC thread that made it, one at a time.
    virtual void on_out_transfer(const std::uint8_t *data, std::size_t len);
    // Called after a bulk IN read took bytes, on the reading thread. An app that overrides it
    // sets `hears_in_reads_` in its constructor: a read moved at the app's own write (on a link
    // that costs no time) is told to it only then, so that other apps cost no wake-up per read.
    virtual void on_in_read() {}
    bool hears_in_reads_ = false;
    // Set by an app whose on_out_transfer never blocks and takes no lock a PC thread may hold
    // (one that counts, say): on a link that costs no time, its transfers are then taken in the
    // thread that submits them, as hardware takes them without the host's CPU, and not by a
    // pipe worker whose wake-up would be the only cost left.
    bool takes_out_inline_ = false;
    bool record_ = true;  // keep what arrives; guarded by the bus lock

  private:
    friend struct detail::AppAccess;
    std::deque<Bytes> in_;  // pending reads; guarded by the bus lock
    std::size_t in_bytes_ = 0;
    std::size_t in_offset_ = 0;  // bytes of in_.front() already read
    bool hold_out_ = false;
    bool write_before_read_ = false;
    std::vector<Bytes> out_;
    std::size_t out_count_ = 0;
    std::uint64_t out_bytes_ = 0;
};

// The probe's payload and a HELLO's, as the simulator reads and writes them.
struct SimHello {
    std::uint8_t version = 2;
    std::uint32_t max_payload = SIM_MAX_PAYLOAD;
    std::uint32_t window = 0;
};
Bytes encode_hello(const SimHello &h);
// False when `payload` is not a probe ("VARCELLE", version, max_payload, window).
bool decode_probe(const Bytes &payload, SimHello *h);
bool decode_hello(const Bytes &payload, SimHello *h);
Bytes encode_u32(std::uint32_t v);

// Decodes the OUT stream into frames; protocol errors are counted.
//
// As an app written to the version 1 rules: DATA for an id it does not hold (the PC's probe
// among them) is answered with one CLOSE and not handed on, unless the app closed that id
// itself. With speak_v2(), it answers the probe with HELLO and, once the PC's HELLO follows,
// speaks version 2: send_data() keeps to the PC's credit (holding the rest until CREDIT comes),
// the PC's DATA is granted back as it is consumed (at once, unless the app consumes it itself
// with consumed()), and DATA beyond the app's credit is counted. If the PC's first frame after
// the HELLO is anything else, the app speaks version 1 on.
class FrameApp : public App {
  public:
    // Before the phone is plugged: answer the probe, granting `window` per connection and
    // taking DATA payloads of up to `max_payload` bytes (a longer one is a protocol error).
    void speak_v2(std::uint32_t window = 1u << 20, bool auto_consume = true,
                  std::uint32_t max_payload = SIM_MAX_PAYLOAD);
    // Drops DATA for ids it does not hold without a word, as an app that breaks the rule.
    void silent_on_unknown_ids();
    // The version agreed: 0 before a probe or while waiting for the PC's HELLO, then 1 or 2.
    int version() const;
    // Sends DATA on `id`: in version 2 within the PC's credit, the rest later, in order.
    void send_data(std::uint32_t id, const Bytes &payload);
    // Version 2: the app is done sending on `id` (after what send_data holds); SHUT.
    void send_shut(std::uint32_t id);
    // Version 2: the app's reader took `n` bytes of `id` (with speak_v2(w, false)).
    void consumed(std::uint32_t id, std::uint32_t n);
    // Version 2: opens a connection to the PC's `port`; its id.
    std::uint32_t open_reverse(std::uint16_t port);
    // The largest DATA payload the PC takes in the version agreed.
    std::size_t pc_max_payload() const;
    // Version 2: the credit the PC granted on `id` and not used yet, and bytes held for it.
    std::uint32_t credit(std::uint32_t id) const;
    std::size_t held(std::uint32_t id) const;
    // DATA the PC sent beyond the app's credit.
    int credit_violations() const;

    void send(std::uint32_t id, std::uint8_t cmd, const Bytes &payload = Bytes());
    std::vector<Frame> frames() const;  // every frame received, in order
    std::size_t frame_count() const;
    int protocol_errors() const;
    bool wait_frames(std::size_t n, int timeout_ms) const;

  protected:
    void on_out_transfer(const std::uint8_t *data, std::size_t len) override;
    // Every frame of the PC but the probe, the PC's HELLO and DATA for ids the app does not hold.
    virtual void on_frame(const Frame &f) { (void)f; }

  private:
    // The protocol side of a frame; false when the app is not to see it.
    bool take_frame(const Frame &f);
    struct Conn {
        std::uint32_t send_credit = 0;  // what the app may still send
        std::uint32_t recv_left = 0;    // what the PC may still send
        std::uint32_t owed = 0;         // consumed since the last grant
        std::deque<Bytes> held;         // DATA waiting for credit; an empty one stands for SHUT
        std::size_t held_bytes = 0;
        bool shut_in = false, shut_out = false;  // SHUT received, SHUT sent
    };
    void flush(std::uint32_t id, Conn &c);                   // under ids_mu_
    void grant(std::uint32_t id, Conn &c, std::uint32_t n);  // under ids_mu_

    FrameDecoder dec_;           // used by the one transfer in progress
    std::vector<Frame> frames_;  // guarded by the bus lock
    std::size_t frame_count_ = 0;
    int errors_ = 0;

    mutable std::mutex ids_mu_;             // guards what follows; taken before the bus lock
    std::map<std::uint32_t, bool> open_;    // ids the app holds
    std::map<std::uint32_t, bool> closed_;  // ids the app closed itself
    bool v2_ = false, auto_consume_ = true, silent_ = false;
    std::uint32_t window_ = 0;
    std::uint32_t max_payload_ = SIM_MAX_PAYLOAD;  // what the app's HELLO announces
    int version_ = 0;
    bool hello_sent_ = false;
    SimHello pc_;  // the PC's probe
    std::map<std::uint32_t, Conn> conns_;
    std::uint32_t next_reverse_ = SIM_PHONE_ID_FIRST;
    int violations_ = 0;
};

// Sends every CMD_DATA back on the same id. By default it writes its reply before it reads
// the next transfer (App::write_before_read), as simple apps on a phone do.
class EchoApp : public FrameApp {
  public:
    explicit EchoApp(bool write_before_read = true);

  protected:
    void on_frame(const Frame &f) override;
};

// Counts bytes per id.
class SinkApp : public FrameApp {
  public:
    std::uint64_t bytes(std::uint32_t id) const;
    std::uint64_t total() const;
    bool wait_total(std::uint64_t n, int timeout_ms) const;

  protected:
    void on_frame(const Frame &f) override;

  private:
    std::map<std::uint32_t, std::uint64_t> bytes_;  // guarded by the bus lock
    std::uint64_t total_ = 0;
};

// Sends `amount` bytes on every opened id (byte k of a stream is k mod 256), in frames of up
// to `frame_payload` bytes (and no more than the PC takes: 16384 in version 1, what its probe
// says in version 2), one frame per write, keeping at most `window` writes queued; then
// CMD_CLOSE if asked. Several ids take turns; a CMD_CLOSE from the PC ends the id's stream.
class SourceApp : public FrameApp {
  public:
    explicit SourceApp(std::uint64_t amount, std::size_t frame_payload = SIM_MAX_PAYLOAD,
                       bool close_after = false, std::size_t window = 16);

  protected:
    void on_frame(const Frame &f) override;
    void on_in_read() override;

  private:
    void refill();
    void apply_pending();  // under refill_mutex_
    void fill();           // under refill_mutex_
    struct Stream {
        std::uint32_t id;
        std::uint64_t sent;
    };
    struct Change {
        std::uint8_t cmd;  // SIM_CMD_OPEN or SIM_CMD_CLOSE
        std::uint32_t id;
    };
    std::uint64_t amount_;
    std::size_t frame_payload_, window_;
    bool close_after_;
    std::mutex refill_mutex_;      // one refill at a time, so each stream's frames stay in order
    std::vector<Stream> streams_;  // guarded by refill_mutex_
    std::size_t next_ = 0;         // round-robin position in streams_
    // The PC's OPEN and CLOSE wait here for the refill that applies them, so that the thread
    // that delivers them never waits for a refill in progress.
    std::mutex pending_mutex_;
    std::vector<Change> pending_;     // guarded by pending_mutex_
    std::atomic<bool> again_{false};  // a refill was asked for while another one ran
};

// Connects every opened id to 127.0.0.1:port and relays both ways; a TCP end or a failed
// connect sends CMD_CLOSE, a CMD_CLOSE from the PC closes the socket once the bytes before it
// are written. Writes to the server happen on the relay's own thread. Back-pressure as on a
// phone: while more than PENDING_LIMIT bytes wait for slow servers the app stops taking bulk
// OUT transfers (they wait and time out), and while more than PENDING_LIMIT bytes wait for the
// PC to read, it stops reading its servers.
//
// With `v2` it speaks version 2 when the PC does: it grants the PC's bytes as the server takes
// them, sends the server's within its credit, and half-closes both ways (the PC's SHUT shuts the
// server's input; the server's end of stream goes to the PC as SHUT).
class TcpRelayApp : public FrameApp {
  public:
    static constexpr std::size_t PENDING_LIMIT = 1 << 20;
    explicit TcpRelayApp(int port, bool v2 = false);
    ~TcpRelayApp() override;
    int connections_opened() const;
    int connections_failed() const;

  protected:
    void on_frame(const Frame &f) override;

  private:
    struct Relay;
    void relay_thread(std::shared_ptr<Relay> r);
    void pending_changed(long delta);
    int port_;
    // Guarded by the bus lock:
    std::map<std::uint32_t, std::shared_ptr<Relay>> relays_;  // open ids
    std::vector<std::shared_ptr<Relay>> all_;                 // every relay started
    std::vector<std::thread> threads_;
    std::size_t pending_ = 0;
    int opened_ = 0, failed_ = 0;
    bool net_ok_ = false;
};

}  // namespace usbsim
