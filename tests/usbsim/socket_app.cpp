// The accessory pipes carried to an app in another process, one record per transfer.
#include "socket_app.h"

#include <cstring>

namespace usbsim {

namespace {

void put_u32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Sends all of [data, data + len); 0 or -1.
int send_all(sock_t s, const std::uint8_t *data, std::size_t len) {
    while (len > 0) {
        long n = sock_send(s, data, len);
        if (n < 0 && sock_error_is_intr(sock_error())) continue;
        if (n <= 0) return -1;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Receives exactly len bytes; 0, or -1 at the end of the stream or on an error.
int recv_all(sock_t s, std::uint8_t *data, std::size_t len) {
    while (len > 0) {
        long n = sock_recv(s, data, len);
        if (n < 0 && sock_error_is_intr(sock_error())) continue;
        if (n <= 0) return -1;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

SocketApp::~SocketApp() { disconnect(); }

int SocketApp::connect(const char *addr, int port) {
    if (net_startup() != 0) return -1;
    sock_t s = sock_tcp4();
    if (s == SOCK_INVALID) {
        net_cleanup();
        return -1;
    }
    if (sock_connect4(s, addr, port) != 0) {
        sock_close(s);
        net_cleanup();
        return -1;
    }
    sock_ = s;
    up_ = 1;
    writer_ = std::thread(&SocketApp::writer_thread, this);
    reader_ = std::thread(&SocketApp::reader_thread, this);
    return 0;
}

bool SocketApp::connected() const { return up_.load() != 0; }

void SocketApp::disconnect() {
    if (sock_ == SOCK_INVALID) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // Wakes a thread blocked in a receive or a send of the socket.
    sock_shutdown(sock_);
    writer_.join();
    reader_.join();
    sock_close(sock_);
    sock_ = SOCK_INVALID;
    up_ = 0;
    hold_out(false);
    net_cleanup();
}

void SocketApp::on_out_transfer(const std::uint8_t *data, std::size_t len) {
    Bytes record(4 + len);
    put_u32(record.data(), static_cast<std::uint32_t>(len));
    if (len) std::memcpy(record.data() + 4, data, len);
    bool full;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || !up_) return;  // no process to take it: dropped, as on a phone without the app
        out_.push_back(std::move(record));
        out_bytes_ += 4 + len;
        full = out_bytes_ > PENDING_LIMIT;
    }
    cv_.notify_all();
    if (full) hold_out(true);
}

// Sends the records in order, joining those that wait into one send.
void SocketApp::writer_thread() {
    Bytes batch;
    for (;;) {
        batch.clear();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stop_ || !out_.empty(); });
            if (stop_) return;
            while (!out_.empty() && batch.size() < PENDING_LIMIT) {
                batch.insert(batch.end(), out_.front().begin(), out_.front().end());
                out_.pop_front();
            }
        }
        if (send_all(sock_, batch.data(), batch.size()) != 0) {
            up_ = 0;
            hold_out(false);  // OUT transfers are dropped from now on instead of waiting
            return;
        }
        bool room;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            out_bytes_ -= batch.size();
            room = out_bytes_ <= PENDING_LIMIT / 2;
        }
        if (room) hold_out(false);
    }
}

// Turns each record of the outside process into one write of the app.
void SocketApp::reader_thread() {
    std::uint8_t header[4];
    for (;;) {
        if (recv_all(sock_, header, sizeof header) != 0) break;
        std::uint32_t len = static_cast<std::uint32_t>(header[0]) |
                            static_cast<std::uint32_t>(header[1]) << 8 |
                            static_cast<std::uint32_t>(header[2]) << 16 |
                            static_cast<std::uint32_t>(header[3]) << 24;
        if (len > MAX_RECORD) break;
        Bytes record(len);
        if (len && recv_all(sock_, record.data(), len) != 0) break;
        // The PC is behind: stop reading the socket, so the outside process's writes block.
        while (in_pending_bytes() > PENDING_LIMIT) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
            }
            wait_until([&] { return in_pending_bytes() <= PENDING_LIMIT; }, 100);
        }
        queue_in(record);
    }
    up_ = 0;
}

}  // namespace usbsim
