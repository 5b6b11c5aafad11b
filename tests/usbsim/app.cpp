// The companion app's side of the accessory pipes, and the frame codec of the simulator.
#include "sim_internal.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

using namespace detail;

typedef std::unique_lock<std::mutex> Lock;

// Waits on the bus until pred() holds under the lock, or the time-out passes.
template <class Pred>
static bool wait_locked(int timeout_ms, Pred pred) {
    Lock lock(st().mu);
    return st().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

// ---- frame codec ---------------------------------------------------------------------------
static void put_u32(Bytes &b, std::uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

static std::uint32_t get_u32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

Bytes encode_frame(std::uint32_t id, std::uint8_t cmd, const void *payload, std::size_t len) {
    Bytes b;
    b.reserve(SIM_HEADER_LEN + len);
    b.push_back(0xA0);
    b.push_back(0x5A);
    put_u32(b, id);
    b.push_back(cmd);
    put_u32(b, static_cast<std::uint32_t>(len));
    const auto *p = static_cast<const std::uint8_t *>(payload);
    if (len) b.insert(b.end(), p, p + len);
    return b;
}

Bytes encode_frame(std::uint32_t id, std::uint8_t cmd, const Bytes &payload) {
    return encode_frame(id, cmd, payload.data(), payload.size());
}

std::vector<Frame> FrameDecoder::feed(const std::uint8_t *data, std::size_t len) {
    std::vector<Frame> out;
    buf_.insert(buf_.end(), data, data + len);
    std::size_t pos = 0;
    while (buf_.size() - pos >= SIM_HEADER_LEN) {
        const std::uint8_t *h = buf_.data() + pos;
        std::uint32_t n = get_u32(h + 7);
        if (h[0] != 0xA0 || h[1] != 0x5A || n > SIM_MAX_PAYLOAD) {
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
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
    return out;
}

// ---- App -------------------------------------------------------------------------------------
std::size_t detail::AppAccess::take_in(App &a, unsigned char *data, std::size_t len,
                                       std::size_t packet, bool *ends) {
    Bytes &front = a.in_.front();
    std::size_t n = std::min(front.size() - a.in_offset_, len);
    if (n) std::memcpy(data, front.data() + a.in_offset_, n);
    a.in_offset_ += n;
    a.in_bytes_ -= n;
    *ends = false;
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
        offset = 0;
        if (n == len) break;
    }
    return n;
}

void detail::AppAccess::out_transfer(App &a, const std::uint8_t *data, std::size_t len) {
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
    std::lock_guard<std::mutex> lock(st().mu);
    in_.push_back(bytes);
    in_bytes_ += bytes.size();
    st().cv.notify_all();
}

void App::queue_in(const Bytes &bytes, const std::vector<std::size_t> &cuts) {
    std::lock_guard<std::mutex> lock(st().mu);
    std::size_t pos = 0;
    for (std::size_t c : cuts) {
        c = std::min(c, bytes.size() - pos);
        in_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         bytes.begin() + static_cast<std::ptrdiff_t>(pos + c));
        pos += c;
    }
    if (pos < bytes.size() || cuts.empty())
        in_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
    in_bytes_ += bytes.size();
    st().cv.notify_all();
}

void App::clear_in() {
    std::lock_guard<std::mutex> lock(st().mu);
    in_.clear();
    in_bytes_ = 0;
    in_offset_ = 0;
    st().cv.notify_all();
}

std::size_t App::in_pending_reads() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return in_.size();
}

std::size_t App::in_pending_bytes() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return in_bytes_;
}

void App::hold_out(bool hold) {
    std::lock_guard<std::mutex> lock(st().mu);
    hold_out_ = hold;
    st().cv.notify_all();
}

void App::write_before_read(bool on) {
    std::lock_guard<std::mutex> lock(st().mu);
    write_before_read_ = on;
    st().cv.notify_all();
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
    return wait_locked(timeout_ms, [&] { return out_count_ >= n; });
}

bool App::wait_in_drained(int timeout_ms) const {
    return wait_locked(timeout_ms, [&] { return in_.empty(); });
}

// ---- FrameApp --------------------------------------------------------------------------------
void FrameApp::send(std::uint32_t id, std::uint8_t cmd, const Bytes &payload) {
    queue_in(encode_frame(id, cmd, payload));
}

void FrameApp::on_out_transfer(const std::uint8_t *data, std::size_t len) {
    std::vector<Frame> got = dec_.feed(data, len);
    {
        std::lock_guard<std::mutex> lock(st().mu);
        errors_ = dec_.errors();
    }
    for (const Frame &f : got) {
        on_frame(f);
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
    if (f.cmd == SIM_CMD_DATA) send(f.id, SIM_CMD_DATA, f.payload);
}

void SinkApp::on_frame(const Frame &f) {
    if (f.cmd != SIM_CMD_DATA) return;
    std::lock_guard<std::mutex> lock(st().mu);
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
      frame_payload_(std::min(std::max<std::size_t>(frame_payload, 1), SIM_MAX_PAYLOAD)),
      window_(std::max<std::size_t>(window, 1)), close_after_(close_after) {}

void SourceApp::on_frame(const Frame &f) {
    {
        std::lock_guard<std::mutex> lock(refill_mutex_);
        if (f.cmd == SIM_CMD_OPEN) streams_.push_back(Stream{f.id, 0});
        if (f.cmd == SIM_CMD_CLOSE) {
            // The PC ended the connection: its stream stops.
            for (std::size_t i = 0; i < streams_.size(); i++) {
                if (streams_[i].id != f.id) continue;
                streams_.erase(streams_.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    refill();
}

void SourceApp::on_in_read() { refill(); }

void SourceApp::refill() {
    std::lock_guard<std::mutex> lock(refill_mutex_);
    while (!streams_.empty() && in_pending_reads() < window_) {
        next_ %= streams_.size();
        Stream &s = streams_[next_];
        std::uint64_t left = amount_ - s.sent;
        if (left == 0) {
            if (close_after_) send(s.id, SIM_CMD_CLOSE);
            streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(next_));
            continue;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, frame_payload_));
        Bytes p(n);
        for (std::size_t i = 0; i < n; i++)
            p[i] = static_cast<std::uint8_t>(s.sent + i);
        s.sent += n;
        send(s.id, SIM_CMD_DATA, p);
        next_++;
    }
}

}  // namespace usbsim
