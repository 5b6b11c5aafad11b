/*
 * Shared plumbing for benchmarks that drive a channel over a simulated phone. Channel::start()
 * opens the phone, picks a port and runs the channel on its own thread; clients then reach it
 * through connect_to() and move whole buffers with send_all() and recv_all(). The port and the
 * exit flag are process globals, so one Channel runs at a time, and each start() needs a stop()
 * before the next.
 */
#include "bench_channel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/run_state.h"

namespace bench {

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

Args parse_args(int argc, char **argv) {
    Args a;
    // atof() gives 0 for text that is not a number, so "0 echo" keeps the default 2.0 seconds and
    // still selects the part echo.
    if (argc > 1 && atof(argv[1]) > 0) a.secs = atof(argv[1]);
    if (argc > 2) a.part = argv[2];
    if (argc > 3) a.link = argv[3];
    return a;
}

bool Args::wants(const char *name) const { return part == nullptr || strcmp(part, name) == 0; }

bool Args::wants_link(const char *name) const { return link == nullptr || strcmp(link, name) == 0; }

void quiet_channel_logs() {
    static FILE *quiet = tmpfile();
    if (quiet != nullptr && !getenv("BENCH_LOG")) g_logFp = quiet;
}

const char *verdict(bool ok) { return ok ? "ok" : "MISSED"; }

libusb_device_handle *open_phone(libusb_context **ctx, std::shared_ptr<usbsim::App> app,
                                 const usbsim::Link &link, accessory_iface *iface) {
    usbsim::reset();
    usbsim::PhoneSpec spec;
    spec.app = app;
    spec.link = link;
    int dev = usbsim::plug_accessory(spec);
    libusb_init(ctx);
    usbsim::Accessory acc;
    if (usbsim::open_accessory(*ctx, dev, &acc) != 0) {
        fprintf(stderr, "cannot open the simulated phone\n");
        exit(1);
    }
    *iface = accessory_iface{acc.iface, 0, acc.ep_in, acc.ep_out};
    return acc.handle;
}

void Channel::start(std::shared_ptr<usbsim::App> app, const usbsim::Link &link) {
    accessory_iface iface{};
    libusb_device_handle *dev = open_phone(&ctx, app, link, &iface);
    // Binding to port 0 makes the system pick a free port; the probe is closed so that the channel
    // can listen there.
    sock_t probe = sock_tcp4();
    sock_bind4(probe, "127.0.0.1", 0);
    port = sock_local_port(probe);
    sock_close(probe);
    g_listenPort = port;
    g_exit = 0;
    chan = channel_create(ctx, dev, iface);
    runner = std::thread([this] { channel_run(chan); });
}

void Channel::stop() {
    g_exit = 1;
    // The thread uses chan, so it must end before chan is destroyed, and the libusb context goes
    // after both.
    runner.join();
    channel_destroy(chan);
    chan = nullptr;
    libusb_exit(ctx);
    ctx = nullptr;
    usbsim::reset();
    g_exit = 0;
}

sock_t connect_to(int port) {
    // Up to 1000 tries, 5 ms apart, give a channel about five seconds to listen. Each try takes a
    // new socket.
    for (int i = 0; i < 1000; i++) {
        sock_t s = sock_tcp4();
        if (sock_connect4(s, "127.0.0.1", port) == 0) return s;
        sock_close(s);
        sleep_ms(5);
    }
    fprintf(stderr, "connect failed\n");
    exit(1);
}

bool send_all(sock_t s, const std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        // A send may take only part of the buffer, so the loop continues from where it stopped.
        long r = sock_send(s, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool recv_all(sock_t s, std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        long r = sock_recv(s, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

Senders::Senders(const std::vector<sock_t> &socks) {
    for (sock_t s : socks) {
        // The threads hold this, so the object must stay alive until join() returns.
        threads_.emplace_back([this, s] {
            std::vector<std::uint8_t> buf(CHUNK, 0xA5);
            while (!stop_ && send_all(s, buf.data(), buf.size())) {
            }
        });
    }
}

void Senders::join() {
    for (auto &t : threads_)
        t.join();
    threads_.clear();
}

std::vector<double> ping(sock_t s, int rounds) {
    std::uint8_t msg[32] = {1}, back[32];
    std::vector<double> us;
    for (int i = 0; i < rounds; i++) {
        Clock::time_point t = Clock::now();
        // A round cut short is not recorded.
        if (!send_all(s, msg, sizeof msg) || !recv_all(s, back, sizeof back)) break;
        us.push_back(seconds_since(t) * 1e6);
    }
    return us;
}

Rtt percentiles(std::vector<double> us) {
    if (us.empty()) return Rtt{};
    std::sort(us.begin(), us.end());
    // For 2000 samples these are indexes 1000 and 1980; a single sample serves as both.
    return Rtt{us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace bench
