// The bridge's run through a thousand unpluggings: the real poll loop over the simulated bus, a
// phone plugged in normal mode and switched into accessory mode every time, with several clients
// moving data both ways through an echoing phone app during every plug, and the phone pulled while
// they do.
//
//   poll_soak [cycles] [clients per plug] [round trips per client] [bytes per round trip]
//             defaults: 1000 4 8 16384
//
// Every 100 cycles and at the end it prints the threads, sockets and USB handles still open
// (measured between plugs, so they must stay flat), the bytes checked and those that came back
// on a wrong connection or out of order (must be 0), and the mean time from the plug to the
// first byte through. Exit status 1 when a byte went wrong or a handle stayed open.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_channel.h"

#include "base/log.h"
#include "base/test_support.h"
#include "bridge/channel.h"
#include "base/run_state.h"
#include "bridge/poll_clock.h"
#include "bridge/poll_loop.h"
#include "platform/platform.h"
#include "usbsim/usbsim.h"
#include "wdi_scripted.h"

namespace {

typedef std::chrono::steady_clock Clock;

struct Settings {
    int cycles = 1000;
    int clients = 4;
    int round_trips = 8;
    std::size_t bytes = 16384;
};

constexpr int WAIT_MS = 30000;

// The poll loop's clock: a minute passes with every plug, as if the user took that long.
std::atomic<std::uint32_t> g_soakSeconds{1000};
std::uint32_t soak_clock() { return g_soakSeconds.load(); }

// Byte k of the stream of the client with `seed`: streams of different clients differ almost
// everywhere, so bytes of another connection, or of another place in the same one, show.
std::uint8_t stream_byte(std::uint32_t seed, std::uint64_t k) {
    std::uint64_t x = (k + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(seed) << 32);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::uint8_t>(x >> 56);
}

struct Totals {
    std::atomic<std::uint64_t> checked{0}, wrong{0};
    std::atomic<int> connect_failures{0};
};

bool wait_for(const std::function<bool()> &cond, int timeout_ms) {
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (Clock::now() > end) return false;
        sleep_ms(1);
    }
    return true;
}

// One client of one plug: connects as soon as the port listens, then sends and reads back its
// stream until the channel closes it. `round_trips` tells the main thread how far it got.
class SoakClient {
  public:
    SoakClient(std::uint32_t seed, const Settings &s, Totals *t) : seed_(seed), s_(s), t_(t) {}

    void run(int port, Clock::time_point plugged) {
        sock_t sock = SOCK_INVALID;
        bool connected = wait_for(
            [&] {
                if (sock == SOCK_INVALID) sock = sock_tcp4();
                if (sock_connect4(sock, "127.0.0.1", port) == 0) return true;
                sock_close(sock);  // refused: not listening yet
                sock = SOCK_INVALID;
                return false;
            },
            WAIT_MS);
        if (!connected) {
            t_->connect_failures++;
            return;
        }
        std::vector<std::uint8_t> out(s_.bytes), in(s_.bytes);
        std::uint64_t sent = 0, got = 0;
        for (;;) {
            for (std::size_t i = 0; i < s_.bytes; i++)
                out[i] = stream_byte(seed_, sent + i);
            if (!bench::send_all(sock, out.data(), out.size())) break;
            sent += out.size();
            bool ok = true;
            while (got < sent) {
                if (sock_wait_readable(sock, WAIT_MS) != 1) {
                    ok = false;
                    break;
                }
                long n = sock_recv(sock, in.data(), static_cast<std::size_t>(sent - got));
                if (n <= 0) {
                    ok = false;
                    break;
                }
                if (got == 0) first_byte_ = Clock::now() - plugged;
                std::uint64_t bad = 0;
                for (long i = 0; i < n; i++)
                    bad += in[static_cast<std::size_t>(i)] != stream_byte(seed_, got + i);
                t_->checked += static_cast<std::uint64_t>(n);
                t_->wrong += bad;
                got += static_cast<std::uint64_t>(n);
            }
            if (!ok) break;
            round_trips++;
        }
        sock_close(sock);
    }

    std::atomic<int> round_trips{0};
    Clock::duration first_byte() const { return first_byte_; }

  private:
    std::uint32_t seed_;
    const Settings &s_;
    Totals *t_;
    Clock::duration first_byte_{};
};

void print_row(int cycles, const Totals &t, double mean_first_ms) {
    std::printf("%7d %8d %8d %12d %14llu %12llu %17.2f\n", cycles, process_thread_count(),
                process_socket_count(), usbsim::open_handles(),
                static_cast<unsigned long long>(t.checked.load()),
                static_cast<unsigned long long>(t.wrong.load()), mean_first_ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    Settings s;
    if (argc > 1) s.cycles = std::atoi(argv[1]);
    if (argc > 2) s.clients = std::atoi(argv[2]);
    if (argc > 3) s.round_trips = std::atoi(argv[3]);
    if (argc > 4) s.bytes = static_cast<std::size_t>(std::atoll(argv[4]));
    if (s.cycles < 1 || s.clients < 1 || s.round_trips < 1 || s.bytes < 1) {
        std::fprintf(stderr, "usage: poll_soak [cycles] [clients] [round trips] [bytes]\n");
        return 2;
    }
    if (net_startup() != 0) return 2;
    // The bridge's thousands of lines go to a file; the table goes to standard output.
    char logPath[PATH_BUF];
    if (temp_dir(logPath, sizeof logPath) != 0) return 2;
    std::string logFile = std::string(logPath) + "varcelle-poll-soak.log";
    g_logFp = std::fopen(logFile.c_str(), "w");
    if (g_logFp == nullptr) return 2;

    usbsim::reset();
    wdi_scripted::set_winusb_supported(0);
    poll_clock_set(soak_clock);
    poll_pause_set(5);
    int port = free_tcp_port();
    if (port <= 0) return 2;
    g_listenPort = port;

    std::printf("poll loop soak: %d cycles, %d clients per plug, %d round trips of %zu bytes "
                "each before the unplug; log in %s\n",
                s.cycles, s.clients, s.round_trips, s.bytes, logFile.c_str());
    std::printf("%7s %8s %8s %12s %14s %12s %17s\n", "cycles", "threads", "sockets", "usb handles",
                "bytes checked", "wrong bytes", "plug to byte ms");
    Totals totals;
    std::atomic<int> result{-1};
    std::thread runner([&] { result = bridge_main(); });
    double first_ms_sum = 0;
    int first_ms_count = 0, stuck = 0;
    print_row(0, totals, 0);
    Clock::time_point started = Clock::now();

    for (int cycle = 1; cycle <= s.cycles && !stuck; cycle++) {
        g_soakSeconds += 60;
        usbsim::PhoneSpec spec;
        spec.app = std::make_shared<usbsim::EchoApp>();
        Clock::time_point plugged = Clock::now();
        // Plugged in normal mode: every cycle takes the whole way, handshake included.
        int phone = usbsim::plug_phone(spec);

        std::vector<std::unique_ptr<SoakClient>> clients;
        std::vector<std::thread> threads;
        for (int k = 0; k < s.clients; k++) {
            clients.push_back(std::make_unique<SoakClient>(
                static_cast<std::uint32_t>(cycle * s.clients + k), s, &totals));
            threads.emplace_back(&SoakClient::run, clients.back().get(), port, plugged);
        }
        // Pulled while every client is still moving data.
        bool moved = wait_for(
            [&] {
                for (auto &c : clients)
                    if (c->round_trips.load() < s.round_trips) return false;
                return true;
            },
            WAIT_MS);
        usbsim::unplug_phone(phone);
        // The accept loop looks at the channel's state once a second, or when a client
        // arrives; a client knocking at the unplug spares the soak that second per cycle.
        sock_t knock = sock_tcp4();
        sock_connect4(knock, "127.0.0.1", port);
        for (auto &t : threads)
            t.join();
        sock_close(knock);
        // Between plugs: the channel has closed the phone and its connections have ended.
        bool settled = wait_for(
            [] { return usbsim::open_handles() == 0 && conn_thread_count() == 0; }, WAIT_MS);
        // The client threads of this cycle have been joined; the channel's own were joined
        // before it reported its end. Threads still counted here stay.
        if (!moved || !settled) {
            std::printf("cycle %d: %s\n", cycle,
                        !moved ? "the clients did not get their data through"
                               : "the channel did not end after the unplug");
            stuck = 1;
        }
        // The plug's first byte through: the earliest of its clients.
        Clock::duration first = Clock::duration::max();
        for (auto &c : clients)
            if (c->first_byte() != Clock::duration{}) first = std::min(first, c->first_byte());
        if (first != Clock::duration::max()) {
            first_ms_sum += std::chrono::duration<double, std::milli>(first).count();
            first_ms_count++;
        }
        if (cycle % 100 == 0 || cycle == s.cycles)
            print_row(cycle, totals, first_ms_count ? first_ms_sum / first_ms_count : 0);
    }

    on_sigint(0);
    runner.join();
    double secs = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("run: %.1f s; connect failures %d; libusb misuse %zu; bridge_main returned %d\n",
                secs, totals.connect_failures.load(), usbsim::misuse().size(), result.load());
    bool bad = stuck || totals.wrong.load() != 0 || usbsim::open_handles() != 0 ||
               !usbsim::misuse().empty() || totals.connect_failures.load() != 0;
    std::fclose(g_logFp);
    g_logFp = nullptr;
    return bad ? 1 : 0;
}
