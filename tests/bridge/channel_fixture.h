// A running channel over a simulated phone in accessory mode, with real loopback TCP clients.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/channel.h"
#include "log_tap.h"
#include "platform/platform.h"
#include "usbsim/usbsim.h"

using usbsim::Bytes;

constexpr int WAIT_MS = 15000;  // generous: the machine is shared

// A TCP client of the channel's port.
class Client {
  public:
    Client() = default;
    ~Client() { close(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool create();  // the socket alone, to be connected later
    bool connect(int port);
    bool send_all(const Bytes &bytes);
    // Reads exactly n bytes; false on end of stream, error or time-out.
    bool recv_exact(std::size_t n, Bytes *out, int timeout_ms = WAIT_MS);
    // True once the channel has closed the connection (end of stream or reset).
    bool wait_closed(int timeout_ms = WAIT_MS);
    // True when nothing can be read at the moment (no data and no end of stream).
    bool idle();
    void close();
    sock_t sock() const { return s_; }

  private:
    sock_t s_ = SOCK_INVALID;
};

// A free loopback port (bound, read back and released).
int free_port();

// The line of a channel that listens on loopback at `port`: on ::1 too where the system has it.
std::string loopback_listening_line(int port);
// True when an IPv6 socket can be bound to ::1 here.
bool has_ipv6_loopback();
// The listener's line for a port another socket holds on `addr` ("127.0.0.1" or "::1"), with
// the error this system gives for it, found by binding as the listener does.
std::string bind_failed_line(const char *addr, int port);

// Bytes with a pattern that tells streams and positions apart.
Bytes pattern(std::size_t n, std::uint32_t seed);

using Clients = std::vector<std::unique_ptr<Client>>;

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a phone in accessory mode served by `app`, opens it as the poll loop does and
    // runs a channel on a thread of its own; waits until it listens.
    void start(std::shared_ptr<usbsim::App> app, usbsim::Link link = usbsim::Link::ideal());
    // Opens the device and runs the channel without waiting for it to listen.
    void launch(std::shared_ptr<usbsim::App> app, usbsim::Link link = usbsim::Link::ideal());
    // Requests a stop and waits for the channel's run to return; false if it did not in time.
    bool stop(int timeout_ms = WAIT_MS);
    bool wait_ended(int timeout_ms = WAIT_MS);
    bool ended() const { return done_.load() != 0; }

    // Frames of `cmd` for `id` that the app has received.
    int frames_of(std::uint32_t id, std::uint8_t cmd) const;
    // Connects a client and waits until the phone has been told (CMD_OPEN); its id, or 0.
    std::uint32_t open_client(Client *c);
    // Starts a channel to `app` (a FrameApp when null) and opens one client on it; its id, or 0.
    std::uint32_t start_with_client(Client *c, std::shared_ptr<usbsim::App> app = nullptr);
    // Opens `n` more clients one after the other, appended to *out; true when all were opened.
    bool open_clients(int n, Clients *out);

    std::string listening_line() const;
    // The channel of the last launch; it stays readable after its end, until the next launch.
    channel *ch() const { return ch_; }

    LogTap log;
    std::shared_ptr<usbsim::FrameApp> frames;  // the app, when it decodes frames
    int device = -1;
    int port = 0;

  private:
    void join_runner();

    std::thread runner_;
    std::atomic<int> done_{1};
    int threads_before_ = 0;  // threads not yet joined when the test began
    channel *ch_ = nullptr;
    libusb_context *ctx_ = nullptr;
};
