// Several phones at once through the real poll loop over the simulated bus.
//
//   phones_bench [seconds per throughput run] [soak cycles]      defaults: 4 500
//
// Throughput: one phone alone, then 4 phones together, each on a USB 2.0 high-speed link of its
// own, each with 8 connections that stream both ways through an echoing phone app; every byte
// that comes back is checked. It prints each phone's MB/s (bytes back to the PC) and its share
// of what one phone alone moves.
//
// Soak: 4 phones, each pinned to a port, plugged in (normal mode, handshake included) and pulled
// at random, with clients moving data while they are pulled. Every 100 cycles every phone is
// pulled and the threads, sockets and USB handles still open are printed (they must stay flat),
// with the bytes checked and those wrong (must be 0). Exit status 1 when a byte went wrong, a
// client could not reach its phone's port, or something stayed open.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_channel.h"

#include "base/log.h"
#include "base/port_pins.h"
#include "base/run_state.h"
#include "base/test_support.h"
#include "bridge/channel.h"
#include "bridge/poll_clock.h"
#include "bridge/poll_loop.h"
#include "platform/platform.h"
#include "usbsim/usbsim.h"
#include "wdi_scripted.h"

namespace {

typedef std::chrono::steady_clock Clock;

constexpr int PHONES = 4;
constexpr int CONNS_PER_PHONE = 8;
constexpr std::size_t CHUNK = 16384;
constexpr int WAIT_MS = 30000;

std::atomic<std::uint32_t> g_benchSeconds{1000};
std::uint32_t bench_clock() { return g_benchSeconds.load(); }

std::uint8_t stream_byte(std::uint32_t seed, std::uint64_t k) {
    std::uint64_t x = (k + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(seed) << 32);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::uint8_t>(x >> 56);
}

bool wait_for(const std::function<bool()> &cond, int timeout_ms) {
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (Clock::now() > end) return false;
        sleep_ms(1);
    }
    return true;
}

// Connects once the port listens; SOCK_INVALID after WAIT_MS.
sock_t connect_when_listening(int port) {
    sock_t sock = SOCK_INVALID;
    bool ok = wait_for(
        [&] {
            sock = sock_tcp4();
            if (sock_connect4(sock, "127.0.0.1", port) == 0) return true;
            sock_close(sock);
            sock = SOCK_INVALID;
            return false;
        },
        WAIT_MS);
    return ok ? sock : SOCK_INVALID;
}

// Waits until nothing listens on `port` any more.
bool port_closed(int port) {
    return wait_for(
        [&] {
            sock_t s = sock_tcp4();
            bool refused = sock_connect4(s, "127.0.0.1", port) != 0;
            sock_close(s);
            return refused;
        },
        WAIT_MS);
}

struct Checks {
    std::atomic<std::uint64_t> checked{0}, wrong{0};
    std::atomic<int> connect_failures{0};
};

// One connection: a sender streams its bytes, a receiver checks what comes back, until `stop`
// is set or the connection ends. `back` counts the bytes that came back.
class Stream {
  public:
    Stream(std::uint32_t seed, Checks *c) : seed_(seed), c_(c) {}
    ~Stream() { join(); }

    void start(int port, const std::atomic<int> *stop) {
        sock_ = connect_when_listening(port);
        if (sock_ == SOCK_INVALID) {
            c_->connect_failures++;
            return;
        }
        sender_ = std::thread([this, stop] {
            std::vector<std::uint8_t> out(CHUNK);
            std::uint64_t sent = 0;
            while (!*stop) {
                for (std::size_t i = 0; i < CHUNK; i++)
                    out[i] = stream_byte(seed_, sent + i);
                if (!bench::send_all(sock_, out.data(), CHUNK)) break;
                sent += CHUNK;
            }
            sock_shutdown(sock_);
        });
        receiver_ = std::thread([this] {
            std::vector<std::uint8_t> in(CHUNK);
            for (;;) {
                long n = sock_recv(sock_, in.data(), CHUNK);
                if (n <= 0) break;
                std::uint64_t bad = 0;
                for (long i = 0; i < n; i++)
                    bad += in[static_cast<std::size_t>(i)] != stream_byte(seed_, back + i);
                c_->checked += static_cast<std::uint64_t>(n);
                c_->wrong += bad;
                back += static_cast<std::uint64_t>(n);
            }
        });
    }
    void join() {
        if (sender_.joinable()) sender_.join();
        if (receiver_.joinable()) receiver_.join();
        if (sock_ != SOCK_INVALID) sock_close(sock_);
        sock_ = SOCK_INVALID;
    }

    std::atomic<std::uint64_t> back{0};

  private:
    std::uint32_t seed_;
    Checks *c_;
    sock_t sock_ = SOCK_INVALID;
    std::thread sender_, receiver_;
};

std::string serial_of(int k) { return "BENCH-" + std::to_string(k); }

// `n` phones in accessory mode, all streaming for `secs`: MB/s back to the PC of each.
std::vector<double> throughput(int n, const std::vector<int> &ports, double secs, Checks *c,
                               std::uint32_t *seed) {
    std::vector<int> devs;
    for (int k = 0; k < n; k++) {
        usbsim::PhoneSpec spec;
        spec.app = std::make_shared<usbsim::EchoApp>(false);
        spec.app->set_record_out(false);
        spec.link = usbsim::Link::usb2_high_speed();
        spec.serial = serial_of(k);
        devs.push_back(usbsim::plug_accessory(spec));
    }
    std::atomic<int> stop{0};
    std::vector<std::unique_ptr<Stream>> streams;
    for (int k = 0; k < n; k++)
        for (int i = 0; i < CONNS_PER_PHONE; i++) {
            streams.push_back(std::make_unique<Stream>((*seed)++, c));
            streams.back()->start(ports[k], &stop);
        }
    // Measured after a warm-up, over `secs`.
    sleep_ms(500);
    std::vector<std::uint64_t> before(n, 0), after(n, 0);
    auto sum = [&](std::vector<std::uint64_t> *into) {
        for (int k = 0; k < n; k++)
            for (int i = 0; i < CONNS_PER_PHONE; i++)
                (*into)[k] += streams[k * CONNS_PER_PHONE + i]->back.load();
    };
    sum(&before);
    Clock::time_point t0 = Clock::now();
    sleep_ms(static_cast<std::uint32_t>(secs * 1000));
    sum(&after);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = 1;
    for (int k = 0; k < n; k++)
        usbsim::unplug(devs[k]);
    for (auto &s : streams)
        s->join();
    wait_for([] { return usbsim::open_handles() == 0 && conn_thread_count() == 0; }, WAIT_MS);
    std::vector<double> mbs;
    for (int k = 0; k < n; k++)
        mbs.push_back(static_cast<double>(after[k] - before[k]) / took / 1e6);
    return mbs;
}

double load_average() {
    FILE *f = std::fopen("/proc/loadavg", "r");
    double l = -1;
    if (f != nullptr) {
        if (std::fscanf(f, "%lf", &l) != 1) l = -1;
        std::fclose(f);
    }
    return l;
}

void print_soak_row(int cycle, const Checks &c) {
    std::printf("%7d %8d %8d %12d %14llu %12llu %9d\n", cycle, process_thread_count(),
                process_socket_count(), usbsim::open_handles(),
                static_cast<unsigned long long>(c.checked.load()),
                static_cast<unsigned long long>(c.wrong.load()), c.connect_failures.load());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    double secs = argc > 1 ? std::atof(argv[1]) : 4;
    int cycles = argc > 2 ? std::atoi(argv[2]) : 500;
    if (secs <= 0 || cycles < 0) {
        std::fprintf(stderr, "usage: phones_bench [seconds per throughput run] [soak cycles]\n");
        return 2;
    }
    if (net_startup() != 0) return 2;
    char logPath[PATH_BUF];
    if (temp_dir(logPath, sizeof logPath) != 0) return 2;
    std::string logFile = std::string(logPath) + "varcelle-phones-bench.log";
    g_logFp = std::fopen(logFile.c_str(), "w");
    if (g_logFp == nullptr) return 2;

    usbsim::reset();
    wdi_scripted::set_winusb_supported(0);
    poll_clock_set(bench_clock);
    poll_pause_set(5);
    std::vector<int> ports;
    while (static_cast<int>(ports.size()) < PHONES + 1) {
        int p = free_tcp_port();
        if (p <= 0) return 2;
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    g_listenPort = ports[PHONES];
    for (int k = 0; k < PHONES; k++)
        port_pin_add(serial_of(k).c_str(), ports[k]);

    std::atomic<int> result{-1};
    std::thread runner([&] { result = bridge_main(); });
    Checks checks;
    std::uint32_t seed = 1;
    std::printf("phones bench; log in %s; load average %.2f at the start\n", logFile.c_str(),
                load_average());

    std::printf("\nthroughput: %d connections per phone, both ways, USB 2.0 high speed, %.1f s\n",
                CONNS_PER_PHONE, secs);
    std::vector<double> alone = throughput(1, ports, secs, &checks, &seed);
    std::vector<double> together = throughput(PHONES, ports, secs, &checks, &seed);
    std::printf("%-22s %10s %16s\n", "run", "MB/s back", "vs phone alone");
    std::printf("%-22s %10.1f %16s\n", "1 phone alone", alone[0], "1.00");
    double total = 0;
    for (int k = 0; k < PHONES; k++) {
        std::printf("%d phones: phone %d     %10.1f %16.2f\n", PHONES, k + 1, together[k],
                    together[k] / alone[0]);
        total += together[k];
    }
    std::printf("%d phones: all          %10.1f\n", PHONES, total);
    std::printf("bytes checked %llu, wrong %llu; load average %.2f\n",
                static_cast<unsigned long long>(checks.checked.load()),
                static_cast<unsigned long long>(checks.wrong.load()), load_average());

    // The soak.
    Checks soak;
    std::printf("\nsoak: %d phones plugged and pulled at random, %d cycles, 2 clients per plug\n",
                PHONES, cycles);
    std::printf("%7s %8s %8s %12s %14s %12s %9s\n", "cycles", "threads", "sockets", "usb handles",
                "bytes checked", "wrong bytes", "no port");
    std::mt19937 rng(26);
    int phone[PHONES];
    std::atomic<int> stop[PHONES];
    std::vector<std::unique_ptr<Stream>> clients[PHONES];
    for (int k = 0; k < PHONES; k++) {
        phone[k] = -1;
        stop[k] = 0;
    }
    auto pull = [&](int k) {
        usbsim::unplug_phone(phone[k]);
        phone[k] = -1;
        stop[k] = 1;
        for (auto &c : clients[k])
            c->join();
        clients[k].clear();
        // Until the channel of the phone that went has closed its port, a client of the next
        // plug would be taken by it and closed with it.
        if (!port_closed(ports[k])) soak.connect_failures++;
    };
    auto settle = [] {
        return wait_for([] { return usbsim::open_handles() == 0 && conn_thread_count() == 0; },
                        WAIT_MS);
    };
    bool stuck = false;
    print_soak_row(0, soak);
    Clock::time_point started = Clock::now();
    for (int cycle = 1; cycle <= cycles && !stuck; cycle++) {
        g_benchSeconds += 60;
        int k = static_cast<int>(rng() % PHONES);
        if (phone[k] >= 0) {
            pull(k);  // while its clients stream
        } else {
            usbsim::PhoneSpec spec;
            spec.app = std::make_shared<usbsim::EchoApp>(false);
            spec.app->set_record_out(false);
            spec.serial = serial_of(k);
            phone[k] = usbsim::plug_phone(spec);
            stop[k] = 0;
            for (int i = 0; i < 2; i++) {
                clients[k].push_back(std::make_unique<Stream>(seed++, &soak));
                clients[k].back()->start(ports[k], &stop[k]);
            }
            // Data through before the next move, so that every pull cuts a live transfer.
            bool moved = wait_for(
                [&] {
                    for (auto &c : clients[k])
                        if (c->back.load() < 4 * CHUNK) return false;
                    return true;
                },
                WAIT_MS);
            if (!moved) {
                std::printf("cycle %d: phone %d carried nothing\n", cycle, k + 1);
                stuck = true;
            }
        }
        if (cycle % 100 == 0 || cycle == cycles) {
            for (int j = 0; j < PHONES; j++)
                if (phone[j] >= 0) pull(j);
            if (!settle()) {
                std::printf("cycle %d: channels did not end\n", cycle);
                stuck = true;
            }
            // The poll loop joins an ended channel's thread at its next pass.
            sleep_ms(100);
            print_soak_row(cycle, soak);
        }
    }
    double soak_secs = std::chrono::duration<double>(Clock::now() - started).count();
    on_sigint(0);
    runner.join();
    std::printf("soak: %.1f s; libusb misuse %zu; bridge_main returned %d; load average %.2f\n",
                soak_secs, usbsim::misuse().size(), result.load(), load_average());
    bool bad = stuck || checks.wrong.load() != 0 || soak.wrong.load() != 0 ||
               checks.connect_failures.load() != 0 || soak.connect_failures.load() != 0 ||
               usbsim::open_handles() != 0 || !usbsim::misuse().empty();
    std::fclose(g_logFp);
    g_logFp = nullptr;
    return bad ? 1 : 0;
}
