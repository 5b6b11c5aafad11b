// The companion app's side of the accessory pipes, and the frame codec of the simulator.
#include "sim_internal.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

using namespace detail;

// A unique_lock because the condition variable must release and retake the mutex while it waits.
typedef std::unique_lock<std::mutex> Lock;

// Waits on the bus until pred() holds under the lock, or the time-out passes.
template <class Pred>
static bool wait_locked(int timeout_ms, Pred pred) {
    // The predicate runs with st().mu held, so it reads fields directly; calling a getter that
    // locks the same mutex would deadlock. wait_for returns the predicate's last value, so false
    // means the condition still did not hold at the deadline.
    Lock lock(st().mu);
    return st().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

// ---- frame codec ---------------------------------------------------------------------------
static void put_u32(Bytes &b, std::uint32_t v) {
    // Lowest byte first: 0x01020304 is written as 04 03 02 01, the order get_u32 reads back.
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

static std::uint32_t get_u32(const std::uint8_t *p) {
    // Each byte is widened to unsigned before the shift, since p[3] << 24 as an int could reach
    // the sign bit. The caller makes sure that four bytes are there.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Layout by offset: two marker bytes at 0, the id at 2, the command at 6, the payload length at 7,
// then the payload. FrameDecoder::feed reads the same offsets, so the two must change together.
Bytes encode_frame(std::uint32_t id, std::uint8_t cmd, const void *payload, std::size_t len) {
    Bytes b;
    b.reserve(SIM_HEADER_LEN + len);
    b.push_back(0xA0);
    b.push_back(0x5A);
    put_u32(b, id);
    b.push_back(cmd);
    put_u32(b, static_cast<std::uint32_t>(len));
    const auto *p = static_cast<const std::uint8_t *>(payload);
    // A frame without payload may come with a null pointer, which must not reach insert.
    if (len) b.insert(b.end(), p, p + len);
    return b;
}

Bytes encode_frame(std::uint32_t id, std::uint8_t cmd, const Bytes &payload) {
    return encode_frame(id, cmd, payload.data(), payload.size());
}

Bytes encode_u32(std::uint32_t v) {
    Bytes b;
    put_u32(b, v);
    return b;
}

Bytes encode_hello(const SimHello &h) {
    Bytes b;
    b.push_back(h.version);
    put_u32(b, h.max_payload);
    put_u32(b, h.window);
    return b;
}

bool decode_hello(const Bytes &payload, SimHello *h) {
    // One version byte and two 32-bit numbers: 1 + 4 + 4 = 9. Any other size is refused and *h is
    // left untouched.
    if (payload.size() != 9) return false;
    h->version = payload[0];
    h->max_payload = get_u32(payload.data() + 1);
    h->window = get_u32(payload.data() + 5);
    return true;
}

bool decode_probe(const Bytes &payload, SimHello *h) {
    static const char magic[] = "VARCELLE";
    // Eight marker bytes and a nine-byte hello make 17. The size is tested first so that memcmp
    // cannot run past a short payload, and comparing 8 bytes leaves out the literal's terminating
    // zero.
    if (payload.size() != 17 || std::memcmp(payload.data(), magic, 8) != 0) return false;
    return decode_hello(Bytes(payload.begin() + 8, payload.end()), h);
}

// Transfers need not match frames: bytes are gathered in buf_, each complete frame is cut off the
// front, and an unfinished rest waits for the next call. One call may return no frame or several.
std::vector<Frame> FrameDecoder::feed(const std::uint8_t *data, std::size_t len) {
    std::vector<Frame> out;
    buf_.insert(buf_.end(), data, data + len);
    std::size_t pos = 0;
    while (buf_.size() - pos >= SIM_HEADER_LEN) {
        const std::uint8_t *h = buf_.data() + pos;
        std::uint32_t n = get_u32(h + 7);
        // The length is judged as soon as the header is in, before waiting for the payload;
        // otherwise a bogus length would hold the decoder waiting for bytes that may never come.
        if (h[0] != 0xA0 || h[1] != 0x5A || n > max_payload_) {
            // There is no search for the next marker: everything buffered is dropped and counts as
            // one error. Frames already decoded in this call are still returned.
            errors_++;
            buf_.clear();
            return out;
        }
        if (buf_.size() - pos < SIM_HEADER_LEN + n) break;
        Frame f;
        f.id = get_u32(h + 2);
        f.cmd = h[6];
        f.payload.assign(h + SIM_HEADER_LEN, h + SIM_HEADER_LEN + n);
        out.push_back(std::move(f));
        pos += SIM_HEADER_LEN + n;
    }
    // The used bytes are removed once, after the loop, because h points into buf_ while frames are
    // being cut.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
    return out;
}

// ---- App -------------------------------------------------------------------------------------
std::size_t detail::AppAccess::take_in(App &a, unsigned char *data, std::size_t len,
                                       std::size_t packet, bool *ends) {
    // The caller holds the lock and has checked that in_ is not empty. One call takes from the
    // front write only, and in_offset_ remembers how much of it earlier calls have taken.
    Bytes &front = a.in_.front();
    std::size_t n = std::min(front.size() - a.in_offset_, len);
    if (n) std::memcpy(data, front.data() + a.in_offset_, n);
    a.in_offset_ += n;
    a.in_bytes_ -= n;
    *ends = false;
    // With packets of 512, a write of 1000 bytes ends in a short packet and so ends the read,
    // while one of 1024 does not and the read may go on into the next write. A packet of 0 makes
    // the end of each write end the read.
    if (a.in_offset_ == front.size()) {
        // A write that fills its last packet has no short packet to end the read; an empty
        // write is a zero-length packet.
        *ends = packet == 0 || front.empty() || front.size() % packet != 0;
        a.in_.pop_front();
        a.in_offset_ = 0;
    }
    return n;
}

std::size_t detail::AppAccess::peek_in(const App &a, std::size_t len, std::size_t packet,
                                       bool *ends) {
    // Works out what repeated take_in calls would put into a buffer of len bytes, without taking
    // anything. The rules for *ends must stay the same in both.
    std::size_t n = 0, offset = a.in_offset_;
    *ends = false;
    for (const Bytes &w : a.in_) {
        std::size_t k = std::min(w.size() - offset, len - n);
        n += k;
        if (offset + k < w.size()) break;  // the buffer is full inside this write
        if (packet == 0 || w.empty() || w.size() % packet != 0) {
            *ends = true;
            break;
        }
        // Only the front write can be partly taken; those behind it count from their first byte.
        offset = 0;
        if (n == len) break;
    }
    return n;
}

void detail::AppAccess::out_transfer(App &a, const std::uint8_t *data, std::size_t len) {
    // The hook runs before the lock is taken, since handlers may call queue_in, which locks the
    // same mutex. Counting afterwards also means that a thread woken by wait_out_transfers finds
    // the hook's work for those transfers done.
    a.on_out_transfer(data, len);
    std::lock_guard<std::mutex> lock(st().mu);
    if (a.record_) a.out_.emplace_back(data, data + len);
    a.out_count_++;
    a.out_bytes_ += len;
    st().cv.notify_all();
}

App::~App() {}

void App::on_out_transfer(const std::uint8_t *data, std::size_t len) {
    (void)data;
    (void)len;
}

void App::queue_in(const Bytes &bytes) {
    Lock lock(st().mu);
    // Each call stays a write of its own, because its end can end a read. Empty bytes are kept
    // too: they stand for a zero-length packet.
    in_.push_back(bytes);
    in_bytes_ += bytes.size();
    app_wrote_locked(lock, this);
}

void App::queue_in(const Bytes &bytes, const std::vector<std::size_t> &cuts) {
    Lock lock(st().mu);
    std::size_t pos = 0;
    // Cuts are lengths, not positions: 10 bytes with cuts 4 and 3 become writes of 4, 3 and 3. A
    // cut beyond the end is shortened, so cuts 4 and 20 give 4 and 6, and a cut after the last
    // byte gives an empty write.
    for (std::size_t c : cuts) {
        c = std::min(c, bytes.size() - pos);
        in_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         bytes.begin() + static_cast<std::ptrdiff_t>(pos + c));
        pos += c;
    }
    // Without cuts there is still one write, even when bytes is empty, as in the other overload.
    if (pos < bytes.size() || cuts.empty())
        in_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
    in_bytes_ += bytes.size();
    app_wrote_locked(lock, this);
}

void App::clear_in() {
    std::lock_guard<std::mutex> lock(st().mu);
    in_.clear();
    in_bytes_ = 0;
    // The offset belongs to the front write just dropped; left standing, it would skip the start
    // of the next one.
    in_offset_ = 0;
    wake_pipes_locked();
}

std::size_t App::in_pending_reads() const {
    std::lock_guard<std::mutex> lock(st().mu);
    // A write that is only partly read still counts as one.
    return in_.size();
}

std::size_t App::in_pending_bytes() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return in_bytes_;
}

void App::hold_out(bool hold) {
    std::lock_guard<std::mutex> lock(st().mu);
    hold_out_ = hold;
    wake_pipes_locked();
}

void App::write_before_read(bool on) {
    std::lock_guard<std::mutex> lock(st().mu);
    write_before_read_ = on;
    wake_pipes_locked();
}

void App::set_record_out(bool on) {
    std::lock_guard<std::mutex> lock(st().mu);
    record_ = on;
}

std::vector<Bytes> App::out_transfers() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return out_;
}

std::size_t App::out_transfer_count() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return out_count_;
}

std::uint64_t App::out_bytes() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return out_bytes_;
}

bool App::wait_out_transfers(std::size_t n, int timeout_ms) const {
    // Counts from the app's beginning, not from this call: transfers that came earlier satisfy it
    // at once.
    return wait_locked(timeout_ms, [&] { return out_count_ >= n; });
}

bool App::wait_in_drained(int timeout_ms) const {
    return wait_locked(timeout_ms, [&] { return in_.empty(); });
}

// ---- FrameApp --------------------------------------------------------------------------------
void FrameApp::send(std::uint32_t id, std::uint8_t cmd, const Bytes &payload) {
    if (cmd == SIM_CMD_CLOSE) {
        std::lock_guard<std::mutex> lock(ids_mu_);
        open_.erase(id);
        conns_.erase(id);
        // Remembers that a CLOSE went out, so that take_frame does not answer data still under way
        // for this id with a second one.
        closed_[id] = true;
    }
    queue_in(encode_frame(id, cmd, payload));
}

void FrameApp::speak_v2(std::uint32_t window, bool auto_consume, std::uint32_t max_payload) {
    std::lock_guard<std::mutex> lock(ids_mu_);
    // Only lets the app answer a probe. The version in use is settled later, in take_frame, by the
    // frame that follows the app's HELLO.
    v2_ = true;
    window_ = window;
    auto_consume_ = auto_consume;
    max_payload_ = max_payload;
    // Before the phone is plugged, so no transfer is feeding the decoder yet.
    dec_.set_max_payload(max_payload);
}

void FrameApp::silent_on_unknown_ids() {
    std::lock_guard<std::mutex> lock(ids_mu_);
    silent_ = true;
}

int FrameApp::version() const {
    std::lock_guard<std::mutex> lock(ids_mu_);
    return version_;
}

std::size_t FrameApp::pc_max_payload() const {
    std::lock_guard<std::mutex> lock(ids_mu_);
    if (version_ != 2) return SIM_MAX_PAYLOAD;
    return std::min<std::size_t>(pc_.max_payload, SIM_V2_MAX_PAYLOAD);
}

// The caller holds ids_mu_. Sends held pieces in order as far as the credit goes; an empty piece
// is the mark for SHUT, which thus goes out after the data before it. It may erase the connection,
// so callers must not touch c or their iterator afterwards.
void FrameApp::flush(std::uint32_t id, Conn &c) {
    std::size_t most = std::min<std::size_t>(pc_.max_payload, SIM_V2_MAX_PAYLOAD);
    while (!c.held.empty()) {
        Bytes &front = c.held.front();
        if (front.empty()) {
            queue_in(encode_frame(id, SIM_CMD_SHUT));
            c.held.pop_front();
            c.shut_out = true;
            // Both sides said SHUT: the connection is over and forgotten.
            if (c.shut_in) {
                open_.erase(id);
                conns_.erase(id);
            }
            return;
        }
        // With 5000 bytes in front, a credit of 3000 and a limit of 4096, 3000 go out and 2000
        // stay. The next round finds no credit and returns, until a CREDIT frame calls flush
        // again.
        std::size_t n = std::min<std::size_t>({front.size(), c.send_credit, most});
        if (n == 0) return;
        queue_in(encode_frame(id, SIM_CMD_DATA, front.data(), n));
        c.send_credit -= static_cast<std::uint32_t>(n);
        c.held_bytes -= n;
        if (n == front.size())
            c.held.pop_front();
        else
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

void FrameApp::grant(std::uint32_t id, Conn &c, std::uint32_t n) {
    c.owed += n;
    // Credit is returned in batches: with a window of 1000 the threshold is 250, so after two
    // reads of 100 nothing is sent, and a third sends one CREDIT of 300. The lower bound of 1
    // keeps windows under 4 from sending a CREDIT of zero.
    if (c.owed < std::max<std::uint32_t>(window_ / 4, 1)) return;
    queue_in(encode_frame(id, SIM_CMD_CREDIT, encode_u32(c.owed)));
    // Raised only along with the CREDIT frame, since the PC may not use what it has not been told
    // of. ids_mu_ is held over both, so take_frame cannot judge the PC's data in between.
    c.recv_left += c.owed;
    c.owed = 0;
}

void FrameApp::send_data(std::uint32_t id, const Bytes &payload) {
    // An empty piece in held means SHUT, so empty data must never get there.
    if (payload.empty()) return;
    // The lock order is ids_mu_ first, then st().mu inside queue_in. Code that holds st().mu must
    // therefore not take ids_mu_.
    std::lock_guard<std::mutex> lock(ids_mu_);
    if (version_ != 2) {
        queue_in(encode_frame(id, SIM_CMD_DATA, payload));
        return;
    }
    auto it = conns_.find(id);
    if (it == conns_.end()) return;  // closed meanwhile
    it->second.held.push_back(payload);
    it->second.held_bytes += payload.size();
    flush(id, it->second);
}

void FrameApp::send_shut(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(ids_mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    // Queued behind the data still held, so the SHUT waits for credit with it instead of
    // overtaking it.
    it->second.held.push_back(Bytes());
    flush(id, it->second);
}

// For an app with auto_consume_ off: take_frame then returns no credit itself, and the PC runs out
// of window until this is called.
void FrameApp::consumed(std::uint32_t id, std::uint32_t n) {
    std::lock_guard<std::mutex> lock(ids_mu_);
    auto it = conns_.find(id);
    if (it != conns_.end()) grant(id, it->second, n);
}

std::uint32_t FrameApp::open_reverse(std::uint16_t port) {
    std::lock_guard<std::mutex> lock(ids_mu_);
    std::uint32_t id = next_reverse_++;
    open_[id] = true;
    // The connection is entered before the OPEN is queued, so that an answer from the PC finds it.
    Conn &c = conns_[id];
    c.send_credit = pc_.window;
    c.recv_left = window_;
    // The port goes low byte first: 8088, or 0x1F98, is sent as 98 1F.
    Bytes p = {static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8)};
    queue_in(encode_frame(id, SIM_CMD_OPEN, p));
    return id;
}

std::uint32_t FrameApp::credit(std::uint32_t id) const {
    std::lock_guard<std::mutex> lock(ids_mu_);
    auto it = conns_.find(id);
    return it == conns_.end() ? 0 : it->second.send_credit;
}

std::size_t FrameApp::held(std::uint32_t id) const {
    std::lock_guard<std::mutex> lock(ids_mu_);
    auto it = conns_.find(id);
    return it == conns_.end() ? 0 : it->second.held_bytes;
}

int FrameApp::credit_violations() const {
    std::lock_guard<std::mutex> lock(ids_mu_);
    return violations_;
}

// Updates the connection state and returns whether on_frame should see the frame. The handler is
// called only after ids_mu_ is released, because it may call send_data or send_shut, which take it
// again.
bool FrameApp::take_frame(const Frame &f) {
    std::lock_guard<std::mutex> lock(ids_mu_);
    if (hello_sent_ && version_ == 0) {
        // The first frame after the app's HELLO tells whether the PC speaks version 2.
        version_ = f.cmd == SIM_CMD_HELLO && f.id == 0 ? 2 : 1;
        // The PC's HELLO is used up here. A frame that settles on version 1 is an ordinary one and
        // goes on to the code below.
        if (version_ == 2) return false;
    }
    SimHello h;
    // A probe is disguised as DATA on id 0. An app without v2_ lets it pass on to the DATA case
    // like other data.
    if (v2_ && f.id == 0 && f.cmd == SIM_CMD_DATA && decode_probe(f.payload, &h)) {
        // A new run of the PC: whatever the app held is gone.
        open_.clear();
        closed_.clear();
        conns_.clear();
        pc_ = h;
        hello_sent_ = true;
        // Zero means undecided: the next frame settles the version again, even if an earlier run
        // had already settled it.
        version_ = 0;
        SimHello mine;
        mine.window = window_;
        mine.max_payload = max_payload_;
        queue_in(encode_frame(0, SIM_CMD_HELLO, encode_hello(mine)));
        return false;
    }
    switch (f.cmd) {
    case SIM_CMD_OPEN:
        open_[f.id] = true;
        // A reused id starts afresh: should the app lose track of it again, one more CLOSE may be
        // sent.
        closed_.erase(f.id);
        if (version_ == 2) {
            Conn &c = conns_[f.id];
            // An entry left from an earlier use of the id must not pass on its held data, credit
            // or SHUT marks.
            c = Conn();
            c.send_credit = pc_.window;
            c.recv_left = window_;
        }
        return true;
    case SIM_CMD_CLOSE:
        open_.erase(f.id);
        conns_.erase(f.id);
        return true;
    case SIM_CMD_DATA: {
        if (open_.count(f.id) == 0) {
            // Lost track of it: one CLOSE, so the PC ends its client.
            if (!silent_ && closed_.count(f.id) == 0) {
                closed_[f.id] = true;
                queue_in(encode_frame(f.id, SIM_CMD_CLOSE));
            }
            return false;
        }
        auto it = conns_.find(f.id);
        if (version_ == 2 && it != conns_.end()) {
            std::uint32_t n = static_cast<std::uint32_t>(f.payload.size());
            // Data beyond the granted window is only counted: with 100 left, a frame of 150 adds
            // one violation, leaves the 100 as they are and still reaches the handler.
            if (n > it->second.recv_left) {
                violations_++;
            } else {
                it->second.recv_left -= n;
                if (auto_consume_) grant(f.id, it->second, n);
            }
        }
        return true;
    }
    case SIM_CMD_CREDIT: {
        auto it = conns_.find(f.id);
        // The size is checked before get_u32 reads four bytes.
        if (version_ == 2 && it != conns_.end() && f.payload.size() == 4) {
            it->second.send_credit += get_u32(f.payload.data());
            // Must come last, since flush may erase the entry that `it` points to.
            flush(f.id, it->second);
        }
        return true;
    }
    case SIM_CMD_SHUT: {
        auto it = conns_.find(f.id);
        if (it == conns_.end()) return true;
        // Until this side has sent its SHUT too, the entry stays, so a handler can still send data
        // and its own SHUT.
        it->second.shut_in = true;
        if (it->second.shut_out) {
            open_.erase(f.id);
            conns_.erase(it);
        }
        return true;
    }
    default:
        return true;
    }
}

void FrameApp::on_out_transfer(const std::uint8_t *data, std::size_t len) {
    std::vector<Frame> got = dec_.feed(data, len);
    {
        std::lock_guard<std::mutex> lock(st().mu);
        // A copy under the bus lock, so that protocol_errors need not touch the decoder while a
        // transfer feeds it.
        errors_ = dec_.errors();
    }
    for (const Frame &f : got) {
        // The handler runs without the bus lock, which it may take itself. The frame is counted
        // afterwards, so once wait_frames(n) succeeds, the handlers of the first n frames have
        // returned.
        if (take_frame(f)) on_frame(f);
        std::lock_guard<std::mutex> lock(st().mu);
        if (record_) frames_.push_back(f);
        frame_count_++;
        st().cv.notify_all();
    }
}

std::vector<Frame> FrameApp::frames() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return frames_;
}

std::size_t FrameApp::frame_count() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return frame_count_;
}

int FrameApp::protocol_errors() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return errors_;
}

bool FrameApp::wait_frames(std::size_t n, int timeout_ms) const {
    return wait_locked(timeout_ms, [&] { return frame_count_ >= n; });
}

// ---- ready-made apps -------------------------------------------------------------------------
EchoApp::EchoApp(bool write_before_read) { this->write_before_read(write_before_read); }

void EchoApp::on_frame(const Frame &f) {
    if (f.cmd == SIM_CMD_DATA) send_data(f.id, f.payload);
    // The PC's client is done sending: so is the echo, once all is sent back.
    if (f.cmd == SIM_CMD_SHUT) send_shut(f.id);
}

void SinkApp::on_frame(const Frame &f) {
    if (f.cmd != SIM_CMD_DATA) return;
    std::lock_guard<std::mutex> lock(st().mu);
    // Counts payload bytes only, per id and in total, and the notify below wakes wait_total.
    bytes_[f.id] += f.payload.size();
    total_ += f.payload.size();
    st().cv.notify_all();
}

std::uint64_t SinkApp::bytes(std::uint32_t id) const {
    std::lock_guard<std::mutex> lock(st().mu);
    auto it = bytes_.find(id);
    return it == bytes_.end() ? 0 : it->second;
}

std::uint64_t SinkApp::total() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return total_;
}

bool SinkApp::wait_total(std::uint64_t n, int timeout_ms) const {
    return wait_locked(timeout_ms, [&] { return total_ >= n; });
}

SourceApp::SourceApp(std::uint64_t amount, std::size_t frame_payload, bool close_after,
                     std::size_t window)
    : amount_(amount),
      frame_payload_(std::min(std::max<std::size_t>(frame_payload, 1), SIM_V2_MAX_PAYLOAD)),
      window_(std::max<std::size_t>(window, 1)), close_after_(close_after) {
    hears_in_reads_ = true;
}

void SourceApp::on_frame(const Frame &f) {
    if (f.cmd == SIM_CMD_OPEN || f.cmd == SIM_CMD_CLOSE) {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        // Only noted here: streams_ belongs to whoever holds refill_mutex_, which may be another
        // thread in the middle of fill.
        pending_.push_back(Change{f.cmd, f.id});
    }
    // Runs for every frame, not just OPEN and CLOSE, so that a CREDIT sets stalled streams going
    // again.
    refill();
}

void SourceApp::on_in_read() { refill(); }

void SourceApp::apply_pending() {
    std::vector<Change> changes;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        changes.swap(pending_);
    }
    // Applied in order of arrival, so an OPEN and a CLOSE of the same id in one batch leave no
    // stream behind.
    for (const Change &c : changes) {
        if (c.cmd == SIM_CMD_OPEN) streams_.push_back(Stream{c.id, 0});
        if (c.cmd != SIM_CMD_CLOSE) continue;
        // The PC ended the connection: its stream stops.
        for (std::size_t i = 0; i < streams_.size(); i++) {
            if (streams_[i].id != c.id) continue;
            streams_.erase(streams_.begin() + static_cast<long>(i));
            break;
        }
    }
}

void SourceApp::refill() {
    // Whoever holds the refill also does what is asked meanwhile: `again_` is raised before
    // trying, so a refill that is just ending sees it and goes round once more.
    for (;;) {
        again_ = true;
        std::unique_lock<std::mutex> lock(refill_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        // Lowered before the work, not after it: a request that comes in during fill raises it
        // again and is not lost.
        again_ = false;
        apply_pending();
        fill();
        // Released before again_ is read. Were it read first, a caller arriving between the check
        // and the release would be turned away with nobody left to do its work.
        lock.unlock();
        if (!again_) return;
    }
}

void SourceApp::fill() {
    const bool v2 = version() == 2;
    const std::size_t most = std::min(frame_payload_, pc_max_payload());
    std::size_t stalled = 0;  // streams in a row without credit
    // A window's worth at most per call: a PC that takes the writes as fast as they come would
    // otherwise keep this call, and the pipe that called it, for ever. Each read that takes
    // some calls again.
    for (std::size_t writes = 0; writes < window_ && !streams_.empty() &&
                                 in_pending_reads() < window_ && stalled < streams_.size();) {
        // Streams take turns, one frame each. Erasing streams can leave next_ past the end, and
        // the remainder brings it back into range.
        next_ %= streams_.size();
        Stream &s = streams_[next_];
        std::uint64_t left = amount_ - s.sent;
        if (left == 0) {
            if (close_after_) send(s.id, SIM_CMD_CLOSE);
            // next_ stays, since the following stream moves into this place. The CLOSE comes first
            // because s refers to the erased element.
            streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(next_));
            continue;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, most));
        // Never more than the credit, so flush sends the piece whole. Anything left in held would
        // be lost when the CLOSE at the stream's end erases the connection. A closed id has a
        // credit of 0 and merely stalls.
        if (v2) n = std::min<std::size_t>(n, credit(s.id));
        if (n == 0) {
            stalled++;
            next_++;
            continue;
        }
        stalled = 0;
        // Each byte is the low eight bits of its position in the stream, so byte 300 holds 44. The
        // content thus does not depend on how the stream is split into frames.
        Bytes p(n);
        for (std::size_t i = 0; i < n; i++)
            p[i] = static_cast<std::uint8_t>(s.sent + i);
        s.sent += n;
        send_data(s.id, p);
        writes++;
        next_++;
    }
}

}  // namespace usbsim
