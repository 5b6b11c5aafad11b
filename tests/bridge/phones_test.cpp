// Several phones at once: each on a channel and a port of its own, ports that stay with their
// phone, and one phone's trouble (an unplug, a port it cannot have, a handshake that never
// answers) kept away from the others' clients.
#include "poll_fixture.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/port_pins.h"
#include "base/run_state.h"
#include "bridge/channel.h"
#include "bridge/listener.h"
#include "bridge/phone_set.h"
#include "platform/platform.h"

using usbsim::EchoApp;
using usbsim::FrameApp;

namespace {

const char *const CHANNEL_DOWN = "[I] usb channel down, reconnecting...";

usbsim::PhoneSpec phone(std::shared_ptr<usbsim::App> app, const std::string &serial,
                        std::vector<std::uint8_t> ports = {}) {
    usbsim::PhoneSpec spec;
    spec.app = std::move(app);
    spec.serial = serial;
    spec.ports = std::move(ports);
    return spec;
}

std::string served(const std::string &serial, int port) {
    return fmt("[I] phone %s served on port %d", serial.c_str(), port);
}

// A free port whose next port is free too, for the phones that take the ports after -p.
int free_port_pair() {
    for (int tries = 0; tries < 100; ++tries) {
        int p = free_port();
        if (p <= 0 || p >= 65535) continue;
        sock_t s = sock_tcp4();
        bool ok = s != SOCK_INVALID && sock_bind4(s, "127.0.0.1", p + 1) == 0;
        if (s != SOCK_INVALID) sock_close(s);
        if (ok) return p;
    }
    return -1;
}

// `n` distinct free ports, none of them `except`.
std::vector<int> free_ports(int n, int except) {
    std::set<int> got;
    for (int tries = 0; tries < 20 * n && static_cast<int>(got.size()) < n; ++tries) {
        int p = free_port();
        if (p > 0 && p != except) got.insert(p);
    }
    return std::vector<int>(got.begin(), got.end());
}

// Connects to `port` and waits until `app` has been told (CMD_OPEN); the id, or 0.
std::uint32_t open_on(Client *c, int port, const FrameApp &app) {
    std::uint32_t id = g_nextConnId.load() + 1;
    if (!c->connect(port)) return 0;
    bool told = usbsim::wait_until(
        [&] {
            for (const usbsim::Frame &f : app.frames())
                if (f.id == id && f.cmd == usbsim::SIM_CMD_OPEN) return true;
            return false;
        },
        WAIT_MS);
    return told ? id : 0;
}

bool echo_round_trip(Client *c, const Bytes &b) {
    Bytes back;
    return c->send_all(b) && c->recv_exact(b.size(), &back) && back == b;
}

// Frames of `cmd` that `app` received.
int frames_of(const FrameApp &app, std::uint8_t cmd) {
    int n = 0;
    for (const usbsim::Frame &f : app.frames())
        n += f.cmd == cmd;
    return n;
}

}  // namespace

class Phones : public PollLoopTest {
  protected:
    // Makes `p` the port of -p, for the tests that look at the ports after it.
    void listen_at(int p) {
        port = p;
        g_listenPort = p;
    }
};

TEST_F(Phones, TwoPhonesAreServedAtOnceEachOnItsOwnPortAndCarryDataByteExact) {
    int p = free_port_pair();
    ASSERT_GT(p, 0);
    listen_at(p);
    auto a = std::make_shared<EchoApp>();
    auto b = std::make_shared<EchoApp>();
    usbsim::plug_accessory(phone(a, "SER-A"));
    usbsim::plug_accessory(phone(b, "SER-B"));
    run();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(p))) << log.dump();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(p + 1))) << log.dump();
    EXPECT_EQ(log.count(served("SER-A", p)), 1) << log.dump();
    EXPECT_EQ(log.count(served("SER-B", p + 1)), 1) << log.dump();

    // Three clients on each phone, all moving data at the same time.
    Client clients[6];
    std::uint32_t ids[6];
    for (int i = 0; i < 6; ++i) {
        ids[i] = open_on(&clients[i], i < 3 ? p : p + 1, i < 3 ? *a : *b);
        ASSERT_NE(ids[i], 0u) << "client " << i;
    }
    std::atomic<int> good{0};
    std::vector<std::thread> movers;
    for (int i = 0; i < 6; ++i)
        movers.emplace_back([&, i] {
            bool ok = true;
            for (int round = 0; round < 5 && ok; ++round)
                ok = echo_round_trip(&clients[i], pattern(100000, 100 + 10 * i + round));
            good += ok;
        });
    for (std::thread &t : movers)
        t.join();
    EXPECT_EQ(good.load(), 6);
    // Each phone saw only its own clients, besides the probe on the control id 0.
    for (const usbsim::Frame &f : a->frames())
        EXPECT_TRUE(f.id == 0 || f.id == ids[0] || f.id == ids[1] || f.id == ids[2]) << f.id;
    for (const usbsim::Frame &f : b->frames())
        EXPECT_TRUE(f.id == 0 || f.id == ids[3] || f.id == ids[4] || f.id == ids[5]) << f.id;
    EXPECT_EQ(a->protocol_errors(), 0);
    EXPECT_EQ(b->protocol_errors(), 0);
}

TEST_F(Phones, UnplugOfOnePhoneMidTransferLeavesTheOthersClientsUntouched) {
    std::vector<int> ports = free_ports(2, port);
    ASSERT_EQ(ports.size(), 2u);
    ASSERT_EQ(port_pin_add("GOES", ports[0]), 0);
    ASSERT_EQ(port_pin_add("STAYS", ports[1]), 0);
    auto goes = std::make_shared<EchoApp>();
    auto stays = std::make_shared<EchoApp>();
    int goner = usbsim::plug_accessory(phone(goes, "GOES"));
    usbsim::plug_accessory(phone(stays, "STAYS"));
    run();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(ports[0]))) << log.dump();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(ports[1]))) << log.dump();
    Client g, s1, s2;
    ASSERT_NE(open_on(&g, ports[0], *goes), 0u);
    ASSERT_NE(open_on(&s1, ports[1], *stays), 0u);
    ASSERT_NE(open_on(&s2, ports[1], *stays), 0u);

    // Both phones busy: the one that goes streams, the one that stays answers round trips.
    std::atomic<int> on{1}, trips{0}, failed{0};
    std::thread sender([&] {
        Bytes chunk = pattern(16384, 1);
        while (on && g.send_all(chunk)) {
        }
    });
    std::thread drainer([&] {
        Bytes got;
        while (on && g.recv_exact(16384, &got, 200)) {
        }
    });
    std::thread other([&] {
        for (std::uint32_t k = 0; on; ++k) {
            Client *c = k % 2 ? &s1 : &s2;
            if (!echo_round_trip(c, pattern(20000 + k % 7, 1000 + k))) {
                ++failed;
                return;
            }
            ++trips;
        }
    });
    EXPECT_TRUE(usbsim::wait_until([&] { return goes->out_bytes() > 1000000; }, WAIT_MS));
    usbsim::unplug(goner);
    EXPECT_TRUE(log.wait_for(CHANNEL_DOWN)) << log.dump();
    int after_unplug = trips.load();
    // The other phone's clients go on well past the unplug.
    EXPECT_TRUE(usbsim::wait_until([&] { return trips.load() >= after_unplug + 50; }, WAIT_MS));
    on = 0;
    sender.join();
    drainer.join();
    other.join();
    EXPECT_TRUE(g.wait_closed());
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(s1.idle()) << "closed or sent stray bytes";
    EXPECT_TRUE(s2.idle()) << "closed or sent stray bytes";
    EXPECT_TRUE(echo_round_trip(&s1, pattern(5000, 7)));
    EXPECT_EQ(frames_of(*stays, usbsim::SIM_CMD_CLOSE), 0);
    EXPECT_EQ(stays->protocol_errors(), 0);
    EXPECT_EQ(log.count(CHANNEL_DOWN), 1) << "only the phone that went";
}

// The port goes with the phone, not with the order of plugging: known by its serial number, or
// without one by where it is plugged in.
TEST_F(Phones, PhonesPluggedBackInReverseOrderGetTheirPortsBack) {
    int p = free_port_pair();
    ASSERT_GT(p, 0);
    listen_at(p);
    const std::string without_serial = fmt("at USB 1-3.1 (no serial number)");
    const std::vector<std::uint8_t> where = {3, 1};
    int first = usbsim::plug_accessory(phone(std::make_shared<FrameApp>(), "FIRST"));
    int second = usbsim::plug_accessory(phone(std::make_shared<FrameApp>(), "", where));
    run();
    ASSERT_TRUE(log.wait_for(served("FIRST", p))) << log.dump();
    ASSERT_TRUE(log.wait_for(served(without_serial, p + 1))) << log.dump();
    usbsim::unplug(first);
    usbsim::unplug(second);
    ASSERT_TRUE(log.wait_for(CHANNEL_DOWN, 2)) << log.dump();

    // The second comes back first and alone: p is free, yet it is not its port.
    auto back2 = std::make_shared<EchoApp>();
    usbsim::plug_accessory(phone(back2, "", where));
    ASSERT_TRUE(log.wait_for(served(without_serial, p + 1), 2)) << log.dump();
    auto back1 = std::make_shared<EchoApp>();
    usbsim::plug_accessory(phone(back1, "FIRST"));
    ASSERT_TRUE(log.wait_for(served("FIRST", p), 2)) << log.dump();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(p), 2)) << log.dump();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(p + 1), 2)) << log.dump();

    Client c1, c2;
    ASSERT_NE(open_on(&c1, p, *back1), 0u);
    ASSERT_NE(open_on(&c2, p + 1, *back2), 0u);
    EXPECT_TRUE(echo_round_trip(&c1, pattern(30000, 1)));
    EXPECT_TRUE(echo_round_trip(&c2, pattern(30000, 2)));
}

// A pinned phone takes its port even when it comes first; -p stays the port of the first phone
// that has no pin.
TEST_F(Phones, PinnedPhoneTakesItsPortAndTheFirstOtherPhoneTakesThePortOfP) {
    std::vector<int> pin = free_ports(1, port);
    ASSERT_EQ(pin.size(), 1u);
    ASSERT_EQ(port_pin_add("PINNED", pin[0]), 0);
    auto pinned = std::make_shared<EchoApp>();
    auto other = std::make_shared<EchoApp>();
    usbsim::plug_accessory(phone(pinned, "PINNED"));
    usbsim::plug_accessory(phone(other, "OTHER"));
    run();
    ASSERT_TRUE(log.wait_for(served("PINNED", pin[0]))) << log.dump();
    ASSERT_TRUE(log.wait_for(served("OTHER", port))) << log.dump();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(pin[0]))) << log.dump();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(port))) << log.dump();
    Client a, b;
    ASSERT_NE(open_on(&a, pin[0], *pinned), 0u);
    ASSERT_NE(open_on(&b, port, *other), 0u);
    EXPECT_TRUE(echo_round_trip(&a, pattern(20000, 3)));
    EXPECT_TRUE(echo_round_trip(&b, pattern(20000, 4)));
}

// Another program holds one phone's port: that phone waits and tries again (said once), the
// other runs meanwhile, and the waiting one listens once the port is free.
TEST_F(Phones, PortHeldByAnotherProgramHoldsUpThatPhoneAloneUntilItIsFree) {
    struct QuickRetries {
        QuickRetries() { listener_retry_set(20); }
        ~QuickRetries() { listener_retry_set(LISTEN_RETRY_MS); }
    } quick;
    std::vector<int> pin = free_ports(1, port);
    ASSERT_EQ(pin.size(), 1u);
    const int held = pin[0];
    ASSERT_EQ(port_pin_add("BLOCKED", held), 0);
    sock_t taken = sock_tcp4();
    ASSERT_NE(taken, SOCK_INVALID);
    ASSERT_EQ(sock_bind4(taken, "127.0.0.1", held), 0);
    ASSERT_EQ(sock_listen(taken, 1), 0);
    auto blocked = std::make_shared<EchoApp>();
    auto free_one = std::make_shared<EchoApp>();
    usbsim::plug_accessory(phone(blocked, "BLOCKED"));
    usbsim::plug_accessory(phone(free_one, "FREE"));
    int attempts = listener_attempts();
    run();
    ASSERT_TRUE(log.wait_for(listening_line())) << log.dump();
    Client f;
    ASSERT_NE(open_on(&f, port, *free_one), 0u);
    EXPECT_TRUE(echo_round_trip(&f, pattern(40000, 5)));
    EXPECT_TRUE(usbsim::wait_until([&] { return listener_attempts() >= attempts + 6; }, WAIT_MS));
    EXPECT_TRUE(echo_round_trip(&f, pattern(40000, 6)));
    EXPECT_EQ(log.count_prefix(fmt("[E] bind :%d failed: ", held)), 1) << log.dump();
    EXPECT_EQ(log.count_prefix(fmt("[E] cannot listen on 127.0.0.1:%d: ", held)), 1);

    sock_close(taken);
    ASSERT_TRUE(log.wait_for(fmt("[I] port %d can be had now", held))) << log.dump();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(held))) << log.dump();
    Client b;
    ASSERT_NE(open_on(&b, held, *blocked), 0u);
    EXPECT_TRUE(echo_round_trip(&b, pattern(40000, 7)));
    EXPECT_TRUE(echo_round_trip(&f, pattern(40000, 8)));
    EXPECT_EQ(log.count(CHANNEL_DOWN), 0) << log.dump();
}

// Sixteen phones are served; the seventeenth is said once, left alone (not even opened) while
// it waits, and served once another phone goes.
TEST_F(Phones, SeventeenthPhoneIsSaidOnceAndLeftAloneUntilAnotherGoes) {
    const int n = PHONES_MAX + 1;
    std::vector<int> ports = free_ports(n, port);
    ASSERT_EQ(static_cast<int>(ports.size()), n);
    std::vector<int> devs;
    std::vector<std::shared_ptr<EchoApp>> apps;
    for (int i = 0; i < n; ++i) {
        std::string serial = fmt("PHONE%02d", i);
        ASSERT_EQ(port_pin_add(serial.c_str(), ports[i]), 0);
        apps.push_back(std::make_shared<EchoApp>());
        devs.push_back(usbsim::plug_accessory(phone(apps.back(), serial)));
    }
    run();
    for (int i = 0; i < PHONES_MAX; ++i)
        ASSERT_TRUE(log.wait_for(loopback_listening_line(ports[i]))) << i << log.dump();
    const std::string alone = fmt("[E] %d phones are served already: the phone at bus 1 address %d "
                                  "is left alone until one of them goes",
                                  PHONES_MAX, usbsim::address(devs[n - 1]));
    ASSERT_TRUE(log.wait_for(alone)) << log.dump();
    ASSERT_TRUE(wait_passes(5));
    EXPECT_EQ(log.count(alone), 1) << "said once, not every pass";
    EXPECT_EQ(log.count_prefix("[I] phone PHONE"), PHONES_MAX);
    EXPECT_EQ(usbsim::calls(devs[n - 1], usbsim::Call::Open), 0);
    Client c;
    ASSERT_NE(open_on(&c, ports[PHONES_MAX - 1], *apps[PHONES_MAX - 1]), 0u);
    EXPECT_TRUE(echo_round_trip(&c, pattern(10000, 9)));

    usbsim::unplug(devs[0]);
    ASSERT_TRUE(log.wait_for(served(fmt("PHONE%02d", n - 1), ports[n - 1]))) << log.dump();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(ports[n - 1]))) << log.dump();
    Client last;
    ASSERT_NE(open_on(&last, ports[n - 1], *apps[n - 1]), 0u);
    EXPECT_TRUE(echo_round_trip(&last, pattern(10000, 10)));
    EXPECT_EQ(log.count(alone), 1);
}

// A phone whose handshake never answers keeps the poll loop waiting out its time-out; the phone
// being served meanwhile carries its clients all the while, and a phone plugged in during the
// wait is served after it.
TEST_F(Phones, HandshakeThatNeverAnswersHoldsUpNoPhoneBeingServed) {
    std::vector<int> pin = free_ports(1, port);
    ASSERT_EQ(pin.size(), 1u);
    ASSERT_EQ(port_pin_add("LATE", pin[0]), 0);
    auto served_app = std::make_shared<EchoApp>();
    usbsim::plug_accessory(phone(served_app, "WORKS"));
    run();
    ASSERT_TRUE(wait_listening()) << log.dump();
    Client c;
    ASSERT_NE(open_on(&c, port, *served_app), 0u);

    usbsim::PhoneSpec mute;
    mute.serial = "MUTE";
    int silent = usbsim::plug_phone(mute);
    usbsim::phone_answer(silent, usbsim::AOA_GET_PROTOCOL, -1, usbsim::ControlAnswer::NoAnswer);
    ASSERT_TRUE(usbsim::wait_until(
        [&] { return usbsim::calls(silent, usbsim::Call::ControlTransfer) >= 1; }, WAIT_MS));
    auto late = std::make_shared<EchoApp>();
    usbsim::plug_accessory(phone(late, "LATE"));

    // Round trips while the handshake waits for its answer.
    int trips = 0;
    bool ok = true;
    while (ok && usbsim::phone_requests(silent).empty()) {
        ok = echo_round_trip(&c, pattern(2000, 20 + trips));
        trips += ok;
    }
    EXPECT_TRUE(ok);
    EXPECT_GE(trips, 5) << "the served phone stood still while the handshake waited";
    EXPECT_EQ(usbsim::phone_requests(silent).at(0).result, LIBUSB_ERROR_TIMEOUT);
    ASSERT_TRUE(log.wait_for(served("LATE", pin[0]))) << log.dump();
}

// Two phones that report one serial number are both served: the second is told apart by its
// position on the bus, on a port of its own.
TEST_F(Phones, TwoPhonesWithOneSerialNumberAreBothServed) {
    int p = free_port_pair();
    ASSERT_GT(p, 0);
    listen_at(p);
    auto a = std::make_shared<EchoApp>();
    auto b = std::make_shared<EchoApp>();
    usbsim::plug_accessory(phone(a, "0123456789ABCDEF"));
    int second = usbsim::plug_accessory(phone(b, "0123456789ABCDEF"));
    run();
    ASSERT_TRUE(log.wait_for(served("0123456789ABCDEF", p))) << log.dump();
    ASSERT_TRUE(log.wait_for(
        served(fmt("0123456789ABCDEF (bus 1 address %d)", usbsim::address(second)), p + 1)))
        << log.dump();
    // Each channel opens its port on its own thread, in either order.
    ASSERT_TRUE(log.wait_for(loopback_listening_line(p))) << log.dump();
    ASSERT_TRUE(log.wait_for(loopback_listening_line(p + 1))) << log.dump();
    Client c1, c2;
    ASSERT_NE(open_on(&c1, p, *a), 0u);
    ASSERT_NE(open_on(&c2, p + 1, *b), 0u);
    EXPECT_TRUE(echo_round_trip(&c1, pattern(20000, 11)));
    EXPECT_TRUE(echo_round_trip(&c2, pattern(20000, 12)));
}
