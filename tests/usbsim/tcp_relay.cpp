// An app that connects every opened connection to a TCP server on this machine, as a phone
// app that forwards to a local service would.
#include "sim_internal.h"

#include "platform/platform.h"

namespace usbsim {

using namespace detail;

struct TcpRelayApp::Relay {
    std::uint32_t id;
    sock_t sock;
    std::mutex mutex;         // held while sending, so the reader never closes under a send
    std::atomic<int> stop{0}; // the PC closed the id or the app is going away: no CMD_CLOSE
};

TcpRelayApp::TcpRelayApp(int port) : port_(port) {
    net_ok_ = net_startup() == 0;
}

TcpRelayApp::~TcpRelayApp() {
    std::map<std::uint32_t, std::shared_ptr<Relay>> relays;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(st().mu);
        relays.swap(relays_);
        threads.swap(threads_);
    }
    for (auto &kv : relays) {
        kv.second->stop = 1;
        std::lock_guard<std::mutex> lock(kv.second->mutex);
        if (kv.second->sock != SOCK_INVALID) sock_shutdown(kv.second->sock);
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

void TcpRelayApp::on_frame(const Frame &f) {
    std::shared_ptr<Relay> r;
    {
        std::lock_guard<std::mutex> lock(st().mu);
        auto it = relays_.find(f.id);
        if (it != relays_.end()) r = it->second;
        if (r && f.cmd == SIM_CMD_CLOSE) relays_.erase(it);
    }
    if (f.cmd == SIM_CMD_OPEN) {
        if (r) return; // already open: a second OPEN for an id is ignored
        sock_t s = sock_tcp4();
        if (s != SOCK_INVALID && sock_connect4(s, "127.0.0.1", port_) != 0) {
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
        opened_++;
        threads_.emplace_back(&TcpRelayApp::reader, this, r);
        return;
    }
    if (!r) return; // an id this app does not hold
    if (f.cmd == SIM_CMD_DATA) {
        std::lock_guard<std::mutex> lock(r->mutex);
        std::size_t done = 0;
        while (r->sock != SOCK_INVALID && done < f.payload.size()) {
            long n = sock_send(r->sock, f.payload.data() + done, f.payload.size() - done);
            if (n <= 0) break; // the reader sees the broken socket and closes the id
            done += static_cast<std::size_t>(n);
        }
    } else if (f.cmd == SIM_CMD_CLOSE) {
        r->stop = 1;
        std::lock_guard<std::mutex> lock(r->mutex);
        if (r->sock != SOCK_INVALID) sock_shutdown(r->sock);
    }
}

void TcpRelayApp::reader(std::shared_ptr<Relay> r) {
    std::vector<std::uint8_t> buf(SIM_MAX_PAYLOAD);
    while (!r->stop) {
        // A bounded wait, so a stop request is seen even when the server stays silent.
        int w = sock_wait_readable(r->sock, 100);
        if (w == 0) continue;
        if (w < 0) break;
        long n = sock_recv(r->sock, buf.data(), buf.size());
        if (n <= 0) break;
        send(r->id, SIM_CMD_DATA, Bytes(buf.begin(), buf.begin() + n));
    }
    if (!r->stop) {
        send(r->id, SIM_CMD_CLOSE);
        std::lock_guard<std::mutex> lock(st().mu);
        auto it = relays_.find(r->id);
        if (it != relays_.end() && it->second == r) relays_.erase(it);
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    sock_close(r->sock);
    r->sock = SOCK_INVALID;
}

} // namespace usbsim
