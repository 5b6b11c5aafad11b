// What the bridge benchmarks share: the command line, a channel running over a simulated phone,
// clients that send and receive whole buffers, and the echo round trip.
#pragma once

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/channel.h"
#include "bridge/frame.h"
#include "platform/platform.h"
#include "usbsim/usbsim.h"

namespace bench {

typedef std::chrono::steady_clock Clock;

constexpr std::size_t CHUNK = FRAME_MAX_PAYLOAD;  // every client send and receive

double seconds_since(Clock::time_point t);

// `bench [seconds per run] [part] [link]`: a part or a link not given means all of them.
struct Args {
    double secs = 2.0;
    const char *part = nullptr;
    const char *link = nullptr;

    bool wants(const char *name) const;  // the part
    bool wants_link(const char *name) const;
};
Args parse_args(int argc, char **argv);

// The channel's own lines would drown the table: they go to a scratch file unless BENCH_LOG is set.
void quiet_channel_logs();

const char *verdict(bool ok);

// Plugs a phone in accessory mode served by `app` over `link` and opens it as the poll loop
// does; exits when the phone cannot be opened.
libusb_device_handle *open_phone(libusb_context **ctx, std::shared_ptr<usbsim::App> app,
                                 const usbsim::Link &link, accessory_iface *iface);

// A channel running over a phone of open_phone, on a free loopback port. start() returns once
// the channel's thread runs: what a run waits for before its clients connect is its own.
struct Channel {
    std::thread runner;
    channel *chan = nullptr;
    libusb_context *ctx = nullptr;
    int port = 0;

    void start(std::shared_ptr<usbsim::App> app, const usbsim::Link &link);
    void stop();  // ends every client's connection
};

// Retries while the channel is not listening yet; exits when it never does.
sock_t connect_to(int port);

bool send_all(sock_t s, const std::uint8_t *p, std::size_t n);
bool recv_all(sock_t s, std::uint8_t *p, std::size_t n);

// One thread per socket sending CHUNK bytes at a time without end, until stopped or until its
// connection ends. Whoever stops them ends the connections too, so that no send stays blocked.
class Senders {
  public:
    explicit Senders(const std::vector<sock_t> &socks);
    void stop() { stop_ = 1; }
    void join();

  private:
    std::atomic<int> stop_{0};
    std::vector<std::thread> threads_;
};

// Round trips of a 32-byte message on `s`, in microseconds; fewer when the connection ends.
std::vector<double> ping(sock_t s, int rounds);

struct Rtt {
    double p50_us = 0, p99_us = 0;
};
Rtt percentiles(std::vector<double> us);  // zeros when there is none

}  // namespace bench
