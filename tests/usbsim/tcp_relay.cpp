// An app that connects every opened connection to a TCP server on this machine, as a phone
// app that forwards to a local service would.
#include "sim_internal.h"

#include "platform/platform.h"

namespace usbsim {

using namespace detail;

static constexpr std::size_t RELAY_PENDING_LIMIT = TcpRelayApp::PENDING_LIMIT;

struct TcpRelayApp::Relay {
    std::uint32_t id;
    sock_t sock;                   // non-blocking; used and closed by the relay's own thread only
    std::mutex mutex;              // guards pending and close_requested
    Bytes pending;                 // from the PC, not yet written to the server
    bool close_requested = false;  // the PC sent CMD_CLOSE: flush, then end without a close
    bool shut_requested = false;   // the PC sent SHUT: flush, then shut the server's input
    std::atomic<int> abort{0};     // the app is going away: end at once
};

TcpRelayApp::TcpRelayApp(int port, bool v2) : port_(port) {
    net_ok_ = net_startup() == 0;
    // The PC's bytes are granted back only as the server takes them.
    if (v2) speak_v2(static_cast<std::uint32_t>(PENDING_LIMIT), false);
}

TcpRelayApp::~TcpRelayApp() {
    std::map<std::uint32_t, std::shared_ptr<Relay>> relays;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(st().mu);
        relays.swap(relays_);
        threads.swap(threads_);
        for (auto &r : all_)
            r->abort = 1;
    }
    for (auto &t : threads)
        t.join();
    if (net_ok_) net_cleanup();
}

int TcpRelayApp::connections_opened() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return opened_;
}

int TcpRelayApp::connections_failed() const {
    std::lock_guard<std::mutex> lock(st().mu);
    return failed_;
}

void TcpRelayApp::pending_changed(long delta) {
    std::size_t now;
    {
        std::lock_guard<std::mutex> lock(st().mu);
        pending_ = static_cast<std::size_t>(static_cast<long>(pending_) + delta);
        now = pending_;
    }
    if (now > RELAY_PENDING_LIMIT)
        hold_out(true);
    else if (now <= RELAY_PENDING_LIMIT / 2)
        hold_out(false);
}

void TcpRelayApp::on_frame(const Frame &f) {
    std::shared_ptr<Relay> r;
    {
        std::lock_guard<std::mutex> lock(st().mu);
        auto it = relays_.find(f.id);
        if (it != relays_.end()) r = it->second;
        if (r && f.cmd == SIM_CMD_CLOSE) relays_.erase(it);
    }
    if (f.cmd == SIM_CMD_OPEN) {
        if (r) return;  // already open: a second OPEN for an id is ignored
        sock_t s = sock_tcp4();
        if (s != SOCK_INVALID &&
            (sock_connect4(s, "127.0.0.1", port_) != 0 || sock_set_nonblocking(s, 1) != 0)) {
            sock_close(s);
            s = SOCK_INVALID;
        }
        if (s == SOCK_INVALID) {
            {
                std::lock_guard<std::mutex> lock(st().mu);
                failed_++;
            }
            send(f.id, SIM_CMD_CLOSE);
            return;
        }
        r = std::make_shared<Relay>();
        r->id = f.id;
        r->sock = s;
        std::lock_guard<std::mutex> lock(st().mu);
        relays_[f.id] = r;
        all_.push_back(r);
        opened_++;
        threads_.emplace_back(&TcpRelayApp::relay_thread, this, r);
        return;
    }
    if (!r) return;  // an id this app does not hold
    if (f.cmd == SIM_CMD_DATA && !f.payload.empty()) {
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->pending.insert(r->pending.end(), f.payload.begin(), f.payload.end());
        }
        pending_changed(static_cast<long>(f.payload.size()));
    } else if (f.cmd == SIM_CMD_CLOSE) {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->close_requested = true;
    } else if (f.cmd == SIM_CMD_SHUT) {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->shut_requested = true;
    }
}

// Moves bytes both ways for one connection until either side ends it.
void TcpRelayApp::relay_thread(std::shared_ptr<Relay> r) {
    Bytes buf(SIM_MAX_PAYLOAD);
    bool tell_pc = true;        // end with CMD_CLOSE to the PC
    bool server_ended = false;  // the server's end of stream went to the PC as SHUT
    bool input_shut = false;    // the server's input was shut after the PC's SHUT
    while (!r->abort) {
        Bytes out;
        bool closing, shutting;
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            out.swap(r->pending);
            closing = r->close_requested;
            shutting = r->shut_requested;
        }
        std::size_t sent = 0;
        bool failed = false;
        while (sent < out.size() && !r->abort) {
            int w = sock_wait_writable(r->sock, 100);
            if (w < 0) failed = true;
            if (w != 1) break;
            long n = sock_send(r->sock, out.data() + sent, out.size() - sent);
            if (n < 0 && !sock_error_would_block(sock_error())) failed = true;
            if (failed) break;
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        if (sent < out.size() && !failed) {
            std::lock_guard<std::mutex> lock(r->mutex);  // keep the rest in front, in order
            r->pending.insert(r->pending.begin(), out.begin() + static_cast<long>(sent), out.end());
        }
        if (sent) {
            pending_changed(-static_cast<long>(sent));
            consumed(r->id, static_cast<std::uint32_t>(sent));
        }
        if (failed) break;
        if (closing && sent == out.size()) {
            tell_pc = false;
            break;
        }
        if (shutting && !input_shut && sent == out.size()) {
            sock_shutdown_send(r->sock);
            input_shut = true;
        }
        if (server_ended && input_shut) {
            tell_pc = false;  // both sides said SHUT: nothing more to say
            break;
        }
        if (server_ended) {
            wait_until([&] { return r->abort.load() != 0; }, 20);
            continue;
        }
        if (version() == 2 && held(r->id) > RELAY_PENDING_LIMIT / 4) {
            // No credit from the PC: stop reading the server, as a blocked app write would.
            wait_until([&] { return r->abort || held(r->id) <= RELAY_PENDING_LIMIT / 4; }, 20);
            continue;
        }
        if (in_pending_bytes() > RELAY_PENDING_LIMIT) {
            // The PC is not reading: stop reading the server, as a blocked app write would.
            wait_until([&] { return r->abort || in_pending_bytes() <= RELAY_PENDING_LIMIT; }, 20);
            continue;
        }
        // A bounded wait, so bytes from the PC and stop requests are seen promptly.
        int rd = sock_wait_readable(r->sock, out.empty() ? 20 : 0);
        if (rd < 0) break;
        if (rd == 0) continue;
        long n = sock_recv(r->sock, buf.data(), buf.size());
        if (n < 0 && sock_error_would_block(sock_error())) continue;
        if (n == 0 && version() == 2) {
            send_shut(r->id);  // the server is done; the PC may still send
            server_ended = true;
            continue;
        }
        if (n <= 0) break;  // the server ended the connection
        send_data(r->id, Bytes(buf.begin(), buf.begin() + n));
    }
    long left;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        left = static_cast<long>(r->pending.size());
        r->pending.clear();
        if (r->close_requested) tell_pc = false;
    }
    if (left) pending_changed(-left);
    if (!r->abort) {
        {
            std::lock_guard<std::mutex> lock(st().mu);
            auto it = relays_.find(r->id);
            if (it != relays_.end() && it->second == r) relays_.erase(it);
        }
        if (tell_pc) send(r->id, SIM_CMD_CLOSE);
    }
    sock_shutdown(r->sock);
    sock_close(r->sock);
}

}  // namespace usbsim
