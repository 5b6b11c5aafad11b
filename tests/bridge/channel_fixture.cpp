/*
 * Drives a channel from both sides: real TCP clients on loopback and a simulated phone on the USB
 * bus. A launch plugs the phone, opens it and runs the channel on a runner thread, which sets
 * done_ when the run returns; the test thread polls that flag and joins. Stops go through the
 * global g_exit and the port through g_listenPort, so one channel runs at a time. A channel object
 * outlives its run until the next launch or TearDown, so that tests can still inspect it.
 */
#include "channel_fixture.h"

#include <cstdio>
#include <cstring>

#include "bridge/frame.h"
#include "base/run_state.h"

// Keeps a socket that already exists, so connect works with or without an earlier create.
bool Client::create() {
    if (s_ == SOCK_INVALID) s_ = sock_tcp4();
    return s_ != SOCK_INVALID;
}

bool Client::connect(int port) {
    if (!create()) return false;
    return sock_connect4(s_, "127.0.0.1", port) == 0;
}

// One send may take only part of the bytes, so it goes on from what was taken until all are out or
// the socket fails.
bool Client::send_all(const Bytes &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        long n = sock_send(s_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The time-out covers the whole read, not each piece: with 15000 ms and 4000 ms gone, the next
// wait gets 11000. On false, *out still has size n, though only its beginning may have been
// received.
bool Client::recv_exact(std::size_t n, Bytes *out, int timeout_ms) {
    out->resize(n);
    std::size_t got = 0;
    std::uint32_t start = tick_ms();
    while (got < n) {
        int left = timeout_ms - static_cast<int>(tick_ms() - start);
        if (left <= 0 || sock_wait_readable(s_, left) != 1) return false;
        long r = sock_recv(s_, out->data() + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Data still arriving is read and thrown away; both an end of stream (0) and an error (negative)
// count as closed.
bool Client::wait_closed(int timeout_ms) {
    std::uint32_t start = tick_ms();
    std::uint8_t buf[4096];
    for (;;) {
        int left = timeout_ms - static_cast<int>(tick_ms() - start);
        if (left <= 0 || sock_wait_readable(s_, left) != 1) return false;
        if (sock_recv(s_, buf, sizeof buf) <= 0) return true;
    }
}

bool Client::idle() { return sock_wait_readable(s_, 0) == 0; }

void Client::close() {
    if (s_ != SOCK_INVALID) sock_close(s_);
    s_ = SOCK_INVALID;
}

// Binding to port 0 makes the system choose a free port, which is then read back.
int free_port() {
    sock_t s = sock_tcp4();
    if (s == SOCK_INVALID || sock_bind4(s, "127.0.0.1", 0) != 0) return -1;
    int port = sock_local_port(s);
    sock_close(s);
    return port;
}

// A linear congruential generator whose start depends on the seed. Bits 16 to 23 are taken because
// the lowest bits of such a generator repeat after a few steps. Seed 0 starts at x = 1, steps to
// 1103527590 and gives 0xC6 as the first byte.
Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

void ChannelTest::SetUp() {
    ASSERT_EQ(net_startup(), 0);
    usbsim::reset();
    g_exit = 0;
    threads_before_ = thread_unjoined_count();
}

// The order matters: the run must have returned before its channel is destroyed, and the channel
// goes before the libusb context it was created with. Misuse is collected after libusb_exit and
// before the simulator is reset. Injected faults are cleared so that they do not reach the next
// test.
void ChannelTest::TearDown() {
    if (!ended()) {
        EXPECT_TRUE(stop()) << "the channel did not end on a stop request";
    }
    join_runner();
    conn_inject_release_reader();
    EXPECT_EQ(conn_thread_count(), 0) << "the channel joins its threads before it returns";
    if (ch_ != nullptr) channel_destroy(ch_);
    ch_ = nullptr;
    sock_inject_send_limit(0);
    thread_inject_start_failures(0);
    conn_inject_frame_alloc_failures(0);
    usb_in_inject_start_delay(0);
    if (ctx_ != nullptr) libusb_exit(ctx_);
    std::vector<std::string> misuse = usbsim::misuse();
    EXPECT_TRUE(misuse.empty()) << "libusb misused: " << (misuse.empty() ? "" : misuse[0]);
    ctx_ = nullptr;
    frames.reset();
    usbsim::reset();
    g_exit = 0;
    net_cleanup();
}

void ChannelTest::launch(std::shared_ptr<usbsim::App> app, usbsim::Link link) {
    // Null when the app does not decode frames; frames_of and open_client then must not be used.
    frames = std::dynamic_pointer_cast<usbsim::FrameApp>(app);
    if (device > 0 && usbsim::present(device)) usbsim::unplug(device);
    usbsim::PhoneSpec spec;
    spec.app = app;
    spec.link = link;
    device = usbsim::plug_accessory(spec);
    ASSERT_GT(device, 0);

    if (ctx_ == nullptr) {
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    usbsim::Accessory acc;
    ASSERT_EQ(usbsim::open_accessory(ctx_, device, &acc), 0) << "no accessory on the bus";
    // Chosen once and kept, so a later launch in the same test listens on the same port.
    if (port == 0) port = free_port();
    ASSERT_GT(port, 0);
    g_listenPort = port;

    // The previous run is joined first: its channel is destroyed next, and assigning to a
    // std::thread that is still joinable ends the process.
    join_runner();
    if (ch_ != nullptr) channel_destroy(ch_);
    accessory_iface iface{acc.iface, 0, acc.ep_in, acc.ep_out};
    ch_ = channel_create(ctx_, acc.handle, iface);
    done_ = 0;
    runner_ = std::thread([this] {
        channel_run(ch_);
        done_ = 1;
    });
}

void ChannelTest::join_runner() {
    if (!runner_.joinable()) return;
    runner_.join();
    EXPECT_EQ(conn_thread_count(), 0) << "a connection thread outlived its channel";
    EXPECT_EQ(thread_unjoined_count(), threads_before_) << "a thread of the channel was not joined";
}

void ChannelTest::start(std::shared_ptr<usbsim::App> app, usbsim::Link link) {
    // An earlier start in the same test may have logged the same line, so one more than the
    // present count is awaited.
    int before = log.count(listening_line());
    launch(app, link);
    ASSERT_TRUE(log.wait_for(listening_line(), before + 1)) << log.dump();
}

// Joins the runner only once the run has returned; after a time-out it is left running.
bool ChannelTest::wait_ended(int timeout_ms) {
    std::uint32_t start = tick_ms();
    while (!ended()) {
        if (static_cast<int>(tick_ms() - start) > timeout_ms) return false;
        sleep_ms(5);
    }
    join_runner();
    return true;
}

bool ChannelTest::stop(int timeout_ms) {
    g_exit = 1;
    bool ok = wait_ended(timeout_ms);
    // Cleared even after a time-out, so that the next launch does not begin with a stop request.
    g_exit = 0;
    return ok;
}

int ChannelTest::frames_of(std::uint32_t id, std::uint8_t cmd) const {
    int n = 0;
    for (const usbsim::Frame &f : frames->frames())
        n += f.id == id && f.cmd == cmd;
    return n;
}

std::uint32_t ChannelTest::open_client(Client *c) {
    // Predicts the id before connecting: with g_nextConnId at 7, the OPEN of connection 8 is
    // awaited. This holds only while no other client connects at the same time.
    std::uint32_t id = g_nextConnId.load() + 1;
    if (!c->connect(port)) return 0;
    bool told = usbsim::wait_until([&] { return frames_of(id, CMD_OPEN) == 1; }, WAIT_MS);
    return told ? id : 0;
}

std::uint32_t ChannelTest::start_with_client(Client *c, std::shared_ptr<usbsim::App> app) {
    start(app != nullptr ? app : std::make_shared<usbsim::FrameApp>());
    return open_client(c);
}

bool ChannelTest::open_clients(int n, Clients *out) {
    for (int i = 0; i < n; i++) {
        out->push_back(std::make_unique<Client>());
        if (open_client(out->back().get()) == 0) return false;
    }
    return true;
}

bool has_ipv6_loopback() {
    sock_t s = sock_tcp6();
    if (s == SOCK_INVALID) return false;
    bool ok = sock_bind6(s, "::1", 0) == 0;
    sock_close(s);
    return ok;
}

std::string bind_failed_line(const char *addr, int port) {
    bool v6 = strchr(addr, ':') != nullptr;
    sock_t s = v6 ? sock_tcp6() : sock_tcp4();
    sock_set_reuseaddr(s);
    // The error is read before the close, which could replace it. The port must be held by another
    // socket during the call, or the line says 0.
    int err = (v6 ? sock_bind6(s, addr, port) : sock_bind4(s, addr, port)) == 0 ? 0 : sock_error();
    sock_close(s);
    char line[64];
    snprintf(line, sizeof line, "[E] bind :%d failed: %d", port, err);
    return line;
}

std::string loopback_listening_line(int port) {
    char line[128];
    if (has_ipv6_loopback())
        snprintf(line, sizeof line, "[I] listening on 127.0.0.1:%d and [::1]:%d -> phone via AOA",
                 port, port);
    else
        snprintf(line, sizeof line, "[I] listening on 127.0.0.1:%d -> phone via AOA", port);
    return line;
}

std::string ChannelTest::listening_line() const { return loopback_listening_line(port); }
