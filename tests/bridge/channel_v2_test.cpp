// Frame protocol version 2 over a running channel: the negotiation and its fallback, the credit
// windows both ways, half-close, connections the phone opens, and frames the PC does not know.
#include "channel_fixture.h"

#include <algorithm>
#include <cstring>

#include "bridge/channel.h"
#include "bridge/frame.h"
#include "bridge/negotiation.h"
#include "base/run_state.h"

using usbsim::EchoApp;
using usbsim::encode_frame;
using usbsim::FrameApp;
using usbsim::SourceApp;

namespace {

Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// A frame as the PC's own coder writes it.
Bytes pc_frame(std::uint32_t id, std::uint8_t cmd, const Bytes &payload = Bytes()) {
    Bytes b(FRAME_HEADER_LEN);
    frame_put_header(b.data(), id, cmd, static_cast<std::uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes probe_payload() {
    Bytes p(FRAME_PROBE_LEN);
    frame_put_probe(p.data(), proto_pc_hello());
    return p;
}

Bytes hello_payload(const frame_hello &h) {
    Bytes p(FRAME_HELLO_LEN);
    frame_put_hello(p.data(), h);
    return p;
}

}  // namespace

class ChannelV2 : public ChannelTest {
  public:
    // An app of version 2 of type T, granting `window`.
    template <class T, class... Args>
    std::shared_ptr<T> v2_app(std::uint32_t window, bool auto_consume, Args... args) {
        auto app = std::make_shared<T>(args...);
        app->speak_v2(window, auto_consume);
        return app;
    }
    bool wait_frame(std::uint32_t id, std::uint8_t cmd, int n = 1) const {
        return usbsim::wait_until([&] { return frames_of(id, cmd) >= n; }, WAIT_MS);
    }
    // The PC's view of a connection's credit: what it may send, what the phone may.
    conn_credit pc_credit(std::uint32_t id) {
        std::lock_guard<std::mutex> lock(ch()->conns.mutex);
        for (const conn &c : ch()->conns.conns)
            if (c.in_use && c.id == id) return conn_credit{c.send_credit, c.recv_credit};
        return conn_credit{0, 0};
    }
    // Everything the PC sent on `id`: the DATA bytes.
    Bytes data_of(std::uint32_t id) const {
        Bytes b;
        for (const usbsim::Frame &f : frames->frames())
            if (f.id == id && f.cmd == CMD_DATA)
                b.insert(b.end(), f.payload.begin(), f.payload.end());
        return b;
    }
};

TEST_F(ChannelV2, AVersionOneAppSeesTheProbeThenTodaysFramesByteForByte) {
    auto app = std::make_shared<FrameApp>();
    start(app);
    Client c;
    std::uint32_t id = open_client(&c);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(c.send_all(text("hello")));
    ASSERT_TRUE(wait_frame(id, CMD_DATA));
    c.close();
    ASSERT_TRUE(app->wait_out_transfers(4, WAIT_MS));
    std::vector<Bytes> want = {pc_frame(0, CMD_DATA, probe_payload()), pc_frame(id, CMD_OPEN),
                               pc_frame(id, CMD_DATA, text("hello")), pc_frame(id, CMD_CLOSE)};
    EXPECT_EQ(app->out_transfers(), want);
    // The app's rule answered the probe with CLOSE on id 0: version 1 at once, said nowhere.
    EXPECT_EQ(proto_version(ch()), 1);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
    EXPECT_EQ(log.count("[I] conn 0: phone closed"), 0);
}

TEST_F(ChannelV2, AnAppThatSaysNothingIsVersionOneAfterTheWaitAndALateHelloIsIgnored) {
    // An app that drops the probe without a word.
    auto app = std::make_shared<FrameApp>();
    app->silent_on_unknown_ids();
    std::uint32_t t0 = tick_ms();
    start(app);
    Client c;
    std::uint32_t id = open_client(&c);
    ASSERT_NE(id, 0u);
    EXPECT_GE(tick_ms() - t0, NEGOTIATE_MS) << "no OPEN before the version is fixed";
    EXPECT_EQ(proto_version(ch()), 1);
    // Its HELLO now comes too late: said once, and the connections go on in version 1.
    usbsim::SimHello h;
    h.window = 4096;
    for (int i = 0; i < 2; i++)
        app->send(0, CMD_HELLO, usbsim::encode_hello(h));
    app->send(id, CMD_DATA, text("v1"));
    Bytes got;
    ASSERT_TRUE(c.recv_exact(2, &got));
    EXPECT_EQ(got, text("v1"));
    EXPECT_EQ(log.count("[E] hello from phone after version 1 was fixed, ignored"), 1)
        << log.dump();
    EXPECT_EQ(frames_of(0, CMD_HELLO), 0) << "the PC never sends HELLO to an app that did not";
}

TEST_F(ChannelV2, AVersionTwoAppGetsThePcsHelloBeforeTheFirstOpen) {
    auto app = v2_app<EchoApp>(64 * 1024, true, false);
    start(app);
    Client c;
    std::uint32_t id = open_client(&c);
    ASSERT_NE(id, 0u);
    std::vector<usbsim::Frame> f = app->frames();
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(pc_frame(f[0].id, f[0].cmd, f[0].payload), pc_frame(0, CMD_DATA, probe_payload()));
    EXPECT_EQ(pc_frame(f[1].id, f[1].cmd, f[1].payload),
              pc_frame(0, CMD_HELLO, hello_payload(proto_pc_hello())));
    EXPECT_EQ(f[2].id, id);
    EXPECT_EQ(f[2].cmd, CMD_OPEN);
    EXPECT_EQ(app->version(), 2);
    EXPECT_EQ(proto_version(ch()), 2);
    EXPECT_EQ(log.count("[I] phone speaks protocol version 2"), 1) << log.dump();
}

TEST_F(ChannelV2, AnEchoFarBeyondBothWindowsComesBackWhole) {
    // The app grants 64 KiB and the PC 1 MiB: 3 MiB each way needs many grants both ways.
    auto app = v2_app<EchoApp>(64 * 1024, true, false);
    start(app);
    Client c;
    ASSERT_NE(open_client(&c), 0u);
    Bytes want = pattern(3u << 20, 11);
    std::thread sender([&] { c.send_all(want); });
    Bytes got;
    EXPECT_TRUE(c.recv_exact(want.size(), &got, 60000));
    sender.join();
    EXPECT_TRUE(got == want);
    EXPECT_EQ(app->credit_violations(), 0);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(ChannelV2, AClientThatStopsReadingForTenSecondsLosesNothingAndHoldsNobodyUp) {
    const std::uint64_t amount = 8u << 20;  // far beyond the window and the socket buffers
    const std::uint32_t pause_ms = 10000;
    auto app = v2_app<SourceApp>(1u << 20, true, amount);
    start(app);
    Client lazy, busy;
    ASSERT_NE(open_client(&lazy), 0u);
    ASSERT_NE(open_client(&busy), 0u);
    std::uint32_t t0 = tick_ms();
    auto read_all = [&](Client *c, bool *in_order) {
        Bytes b;
        std::uint64_t got = 0;
        *in_order = true;
        while (got < amount && c->recv_exact(FRAME_MAX_PAYLOAD, &b, 60000)) {
            for (std::size_t i = 0; i < b.size(); i++)
                *in_order = *in_order && b[i] == static_cast<std::uint8_t>(got + i);
            got += b.size();
        }
        return got;
    };
    bool busy_in_order = false;
    EXPECT_EQ(read_all(&busy, &busy_in_order), amount);
    EXPECT_TRUE(busy_in_order);
    EXPECT_LT(tick_ms() - t0, pause_ms) << "the busy client finished while the other paused";
    // Meanwhile the lazy one's data waits on the phone: the PC holds at most its window.
    EXPECT_LE(conn_backlog_bytes(&ch()->conns), PC_WINDOW);
    while (tick_ms() - t0 < pause_ms)
        sleep_ms(100);  // the client's own pause, not a wait for the program
    bool lazy_in_order = false;
    EXPECT_EQ(read_all(&lazy, &lazy_in_order), amount);
    EXPECT_TRUE(lazy_in_order);
    EXPECT_EQ(frames_of(g_nextConnId.load() - 1, CMD_CLOSE), 0) << "nobody was closed";
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(ChannelV2, AClientThatShutsItsSendingSideGetsTheWholeAnswer) {
    // An echo that answers everything, then shuts its own side: what nc -N waits for.
    auto app = v2_app<EchoApp>(64 * 1024, true, false);
    start(app);
    Client c;
    std::uint32_t id = open_client(&c);
    ASSERT_NE(id, 0u);
    Bytes want = pattern(300 * 1024, 3);
    ASSERT_TRUE(c.send_all(want));
    ASSERT_EQ(sock_shutdown_send(c.sock()), 0);
    Bytes got;
    ASSERT_TRUE(c.recv_exact(want.size(), &got));
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(c.wait_closed()) << "the end of the stream after the answer";
    ASSERT_TRUE(wait_frame(id, CMD_SHUT));
    EXPECT_TRUE(log.wait_for(fmt("[I] conn %u: tcp closed", id))) << log.dump();
    ASSERT_TRUE(usbsim::wait_until([&] { return conn_slots_taken(&ch()->conns) == 0; }, WAIT_MS));
    // Both sides said SHUT: the connection ended without a CLOSE, and SHUT came after the data.
    EXPECT_EQ(frames_of(id, CMD_CLOSE), 0);
    // CREDIT may still follow SHUT, since the PC goes on receiving after it; DATA may not.
    std::vector<usbsim::Frame> f = app->frames();
    auto shut = std::find_if(f.begin(), f.end(), [&](const usbsim::Frame &x) {
        return x.id == id && x.cmd == CMD_SHUT;
    });
    ASSERT_NE(shut, f.end());
    EXPECT_TRUE(std::none_of(shut + 1, f.end(), [&](const usbsim::Frame &x) {
        return x.id == id && (x.cmd == CMD_DATA || x.cmd == CMD_SHUT);
    })) << "nothing but credit after the PC's SHUT";
    EXPECT_EQ(data_of(id), want);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(ChannelV2, ThePhoneShutsFirstAndStillReceivesTheClientsBytes) {
    auto app = v2_app<FrameApp>(64 * 1024, true);
    start(app);
    Client c;
    std::uint32_t id = open_client(&c);
    ASSERT_NE(id, 0u);
    app->send_data(id, text("greeting"));
    app->send_shut(id);
    Bytes got;
    ASSERT_TRUE(c.recv_exact(8, &got));
    EXPECT_EQ(got, text("greeting"));
    EXPECT_TRUE(c.wait_closed()) << "the phone's SHUT is the end of the client's input";
    // The other direction is still open.
    Bytes more = pattern(100 * 1024, 4);
    ASSERT_TRUE(c.send_all(more));
    ASSERT_TRUE(usbsim::wait_until([&] { return data_of(id).size() == more.size(); }, WAIT_MS));
    EXPECT_EQ(data_of(id), more);
    ASSERT_EQ(sock_shutdown_send(c.sock()), 0);
    ASSERT_TRUE(wait_frame(id, CMD_SHUT));
    ASSERT_TRUE(usbsim::wait_until([&] { return conn_slots_taken(&ch()->conns) == 0; }, WAIT_MS));
    EXPECT_EQ(frames_of(id, CMD_CLOSE), 0);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(ChannelV2, ThePcSendsOnlyWithinTheCreditTheAppGrantsPieceByPiece) {
    // A window of 1000 bytes, granted again only as the test says the app took them.
    auto app = v2_app<FrameApp>(1000, false);
    start(app);
    Client c;
    std::uint32_t id = open_client(&c);
    ASSERT_NE(id, 0u);
    Bytes want = pattern(2000, 5);
    ASSERT_TRUE(c.send_all(want));
    std::size_t expected = 1000;
    for (std::uint32_t piece : {250u, 400u, 350u}) {
        ASSERT_TRUE(usbsim::wait_until([&] { return data_of(id).size() >= expected; }, WAIT_MS));
        // The window used up exactly: the PC holds no credit and has sent no byte beyond it.
        ASSERT_TRUE(usbsim::wait_until([&] { return pc_credit(id).send == 0; }, WAIT_MS));
        EXPECT_EQ(data_of(id).size(), expected);
        app->consumed(id, piece);
        expected += piece;
    }
    ASSERT_TRUE(usbsim::wait_until([&] { return data_of(id).size() >= 2000; }, WAIT_MS));
    EXPECT_EQ(data_of(id), want);
    EXPECT_EQ(app->credit_violations(), 0);
}

TEST_F(ChannelV2, GrantsAreHandedOverWhileThePipeToThePhoneIsFullAndAddUpInOneCredit) {
    auto app = v2_app<FrameApp>(1u << 20, true);
    start(app);
    Client c;
    std::uint32_t id = open_client(&c);
    ASSERT_NE(id, 0u);
    // A phone that takes nothing more, and the client's upload fills every transfer to it.
    app->hold_out(true);
    ASSERT_TRUE(c.send_all(pattern(256 * 1024, 1)));
    auto out_in_flight = [&] {
        std::lock_guard<std::mutex> lock(ch()->link.mutex);
        return ch()->link.out_count;
    };
    ASSERT_TRUE(usbsim::wait_until([&] { return out_in_flight() == USB_OUT_XFERS; }, WAIT_MS));
    // The phone sends two steps of its window one at a time; each step the client takes is
    // granted back at once, though no CREDIT can reach the phone yet. (Within the pipe's
    // time-out: the phone holds its transfers meanwhile.)
    Bytes got;
    for (std::uint32_t k = 0; k < 2; k++) {
        app->send_data(id, pattern(CREDIT_GRANT_STEP, k));
        ASSERT_TRUE(c.recv_exact(CREDIT_GRANT_STEP, &got));
        ASSERT_TRUE(usbsim::wait_until([&] { return pc_credit(id).recv == PC_WINDOW; }, WAIT_MS))
            << "step " << k << ": the grant waited for the pipe";
    }
    EXPECT_EQ(frames_of(id, CMD_CREDIT), 0);
    app->hold_out(false);
    ASSERT_TRUE(wait_frame(id, CMD_CREDIT));
    ASSERT_TRUE(usbsim::wait_until([&] { return app->credit(id) == PC_WINDOW; }, WAIT_MS));
    EXPECT_EQ(frames_of(id, CMD_CREDIT), 1) << "the grants waiting together went as one frame";
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(ChannelV2, ThePcsFramesAreAsLargeAsTheAppTakesAndNoLarger) {
    // What the app announces, and the largest DATA payload the PC is to send it: version 2 up
    // to the app's maximum, never beyond the PC's own; version 1 keeps its 16384.
    struct Case {
        bool v2;
        std::uint32_t announced;
        std::uint32_t largest;
    };
    const Case cases[] = {
        {false, 0, FRAME_MAX_PAYLOAD},
        {true, 16384, 16384},
        {true, 40000, 40000},
        {true, 65536, 65536},
        {true, 100000, FRAME_V2_MAX_PAYLOAD},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.announced);
        auto app = std::make_shared<FrameApp>();
        if (k.v2) app->speak_v2(1u << 20, true, k.announced);
        start(app);
        Client c;
        std::uint32_t id = open_client(&c);
        ASSERT_NE(id, 0u);
        // The reader is held after its first receive while the rest waits in the socket, so its
        // next receives find more than one frame can carry.
        conn_inject_hold_reader();
        Bytes want = pattern(3 * FRAME_V2_MAX_PAYLOAD, 21);
        ASSERT_TRUE(c.send_all(want));
        ASSERT_TRUE(usbsim::wait_until([] { return conn_held_readers() == 1; }, WAIT_MS));
        conn_inject_release_reader();
        ASSERT_TRUE(usbsim::wait_until([&] { return data_of(id).size() >= want.size(); }, WAIT_MS));
        EXPECT_TRUE(data_of(id) == want);
        std::size_t largest = 0;
        for (const usbsim::Frame &f : frames->frames())
            if (f.id == id && f.cmd == CMD_DATA) largest = std::max(largest, f.payload.size());
        EXPECT_EQ(largest, k.largest);
        EXPECT_EQ(app->protocol_errors(), 0);
        EXPECT_EQ(app->credit_violations(), 0);
        EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
        ASSERT_TRUE(stop());
    }
}

TEST_F(ChannelV2, DataBeyondTheCreditClosesThatConnectionAloneWithOneLine) {
    auto app = v2_app<FrameApp>(64 * 1024, true);
    start(app);
    Client lazy, other;
    std::uint32_t id = open_client(&lazy);
    std::uint32_t nid = open_client(&other);
    ASSERT_NE(id, 0u);
    ASSERT_NE(nid, 0u);
    // No grant follows while the app spends its credit: what it holds is all it may send.
    credit_inject_hold_grants(true);
    struct release_grants {
        ~release_grants() { credit_inject_hold_grants(false); }
    } release;
    ASSERT_TRUE(usbsim::wait_until(
        [&] { return pc_credit(id).recv == app->credit(id) && app->in_pending_bytes() == 0; },
        WAIT_MS));
    // Exactly the rest of the credit is taken; one byte more is not.
    std::uint32_t rest = app->credit(id);
    for (std::uint32_t sent = 0; sent < rest;) {
        std::uint32_t n = std::min<std::uint32_t>(rest - sent, FRAME_MAX_PAYLOAD);
        app->send(id, CMD_DATA, Bytes(n, 0x11));
        sent += n;
    }
    ASSERT_TRUE(usbsim::wait_until([&] { return app->in_pending_bytes() == 0; }, WAIT_MS));
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
    app->send(id, CMD_DATA, Bytes(1, 0x22));
    EXPECT_TRUE(log.wait_for(fmt("[E] conn %u: phone sent 1 bytes with credit for 0, closing", id)))
        << log.dump();
    EXPECT_TRUE(wait_frame(id, CMD_CLOSE));
    EXPECT_TRUE(lazy.wait_closed());
    // The neighbour carries on both ways.
    app->send_data(nid, text("still here"));
    Bytes got;
    ASSERT_TRUE(other.recv_exact(10, &got));
    EXPECT_EQ(got, text("still here"));
    ASSERT_TRUE(other.send_all(text("me too")));
    ASSERT_TRUE(usbsim::wait_until([&] { return data_of(nid) == text("me too"); }, WAIT_MS));
    EXPECT_EQ(log.count_prefix("[E]"), 1) << log.dump();
    EXPECT_FALSE(ended());
}

TEST_F(ChannelV2, ACreditGrantBeyondTheLimitClosesThatConnection) {
    const std::uint32_t window = 64 * 1024;
    auto app = v2_app<FrameApp>(window, true);
    start(app);
    Client c, other;
    std::uint32_t id = open_client(&c);
    ASSERT_NE(id, 0u);
    ASSERT_NE(open_client(&other), 0u);
    // Up to the limit exactly is a credit like any other.
    app->send(id, CMD_CREDIT, usbsim::encode_u32(FRAME_CREDIT_MAX - window));
    ASSERT_TRUE(
        usbsim::wait_until([&] { return pc_credit(id).send == FRAME_CREDIT_MAX; }, WAIT_MS));
    app->send(id, CMD_CREDIT, usbsim::encode_u32(1));
    EXPECT_TRUE(log.wait_for(
        fmt("[E] conn %u: phone granted credit beyond %u bytes, closing", id, FRAME_CREDIT_MAX)))
        << log.dump();
    EXPECT_TRUE(wait_frame(id, CMD_CLOSE));
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(other.idle()) << "the neighbour stays open";
    EXPECT_EQ(log.count_prefix("[E]"), 1) << log.dump();
}

TEST_F(ChannelV2, FramesOfUnknownCommandsAreSkippedByTheirLength) {
    struct Case {
        bool v2;
        std::uint8_t cmd;
    } cases[] = {{false, CMD_CREDIT}, {false, CMD_SHUT}, {true, 7}, {true, 255}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.v2 ? "v2" : "v1") + " cmd " + std::to_string(k.cmd));
        auto app = std::make_shared<FrameApp>();
        if (k.v2) app->speak_v2(64 * 1024, true);
        int before = log.count(fmt("[E] unknown cmd %d from phone", k.cmd));
        start(app);
        Client c;
        std::uint32_t id = open_client(&c);
        ASSERT_NE(id, 0u);
        // One write: DATA, the unknown frame with a payload that looks like a frame, DATA.
        Bytes w = encode_frame(id, CMD_DATA, text("ab"));
        Bytes odd = encode_frame(id, k.cmd, encode_frame(id, CMD_DATA, text("XX")));
        Bytes last = encode_frame(id, CMD_DATA, text("cd"));
        w.insert(w.end(), odd.begin(), odd.end());
        w.insert(w.end(), last.begin(), last.end());
        app->queue_in(w);
        Bytes got;
        ASSERT_TRUE(c.recv_exact(4, &got));
        EXPECT_EQ(got, text("abcd"));
        EXPECT_TRUE(log.wait_for(fmt("[E] unknown cmd %d from phone", k.cmd), before + 1));
        EXPECT_TRUE(c.idle()) << "nothing else reached the client";
        ASSERT_TRUE(stop());
    }
}

// A TCP server on a free loopback port that accepts one client.
struct LocalServer {
    sock_t listen_sock = SOCK_INVALID;
    int port = 0;
    LocalServer() {
        listen_sock = sock_tcp4();
        if (sock_bind4(listen_sock, "127.0.0.1", 0) == 0 && sock_listen(listen_sock, 4) == 0)
            port = sock_local_port(listen_sock);
    }
    ~LocalServer() { sock_close(listen_sock); }
    sock_t accept_one() {
        if (sock_wait_readable(listen_sock, WAIT_MS) != 1) return SOCK_INVALID;
        return sock_accept(listen_sock);
    }
};

TEST_F(ChannelV2, ThePhoneReachesAnAllowedPortOfThisPcAndNoOther) {
    struct ReversePorts {
        ~ReversePorts() { reverse_ports_clear(); }
    } cleared;
    LocalServer server;
    ASSERT_GT(server.port, 0);
    int unused = free_port();
    ASSERT_EQ(reverse_port_allow(server.port), 0);
    ASSERT_EQ(reverse_port_allow(unused), 0);
    auto app = v2_app<FrameApp>(64 * 1024, true);
    start(app);
    Client pc_client;  // the PC's own connections go on beside the phone's
    ASSERT_NE(open_client(&pc_client), 0u);

    std::uint32_t id = app->open_reverse(static_cast<std::uint16_t>(server.port));
    EXPECT_EQ(id, 0x80000000u);
    app->send_data(id, text("ping"));  // before the PC has connected: held until it has
    sock_t accepted = server.accept_one();
    ASSERT_NE(accepted, SOCK_INVALID);
    Bytes got(4);
    ASSERT_EQ(sock_wait_readable(accepted, WAIT_MS), 1);
    std::size_t n = 0;
    while (n < 4) {
        long r = sock_recv(accepted, got.data() + n, 4 - n);
        ASSERT_GT(r, 0);
        n += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(got, text("ping"));
    const char pong[] = "pong";
    ASSERT_EQ(sock_send(accepted, pong, 4), 4);
    ASSERT_TRUE(usbsim::wait_until([&] { return data_of(id) == text("pong"); }, WAIT_MS));
    EXPECT_TRUE(log.wait_for(fmt("[I] conn %u: opened by phone to 127.0.0.1:%d", id, server.port)));
    sock_close(accepted);

    // Refused: a port not allowed, and an allowed one where nothing listens.
    int other_port = server.port + 1 == unused ? server.port + 2 : server.port + 1;
    std::uint32_t bad = app->open_reverse(static_cast<std::uint16_t>(other_port));
    std::uint32_t dead = app->open_reverse(static_cast<std::uint16_t>(unused));
    EXPECT_TRUE(wait_frame(bad, CMD_CLOSE));
    EXPECT_TRUE(wait_frame(dead, CMD_CLOSE));
    EXPECT_EQ(log.count(fmt("[E] conn %u: phone asked for port %d, which is not allowed (-r), "
                            "refused",
                            bad, other_port)),
              1)
        << log.dump();
    EXPECT_EQ(log.count_prefix(fmt("[E] conn %u: connect to 127.0.0.1:%d failed", dead, unused)), 1)
        << log.dump();
    EXPECT_TRUE(pc_client.idle());
    EXPECT_FALSE(ended());
}

TEST_F(ChannelV2, AServerThatAnswersAfterTheEndOfItsInputIsReachedThroughAForwardingApp) {
    // The server reads to the end of its input, then answers how much it read and closes.
    LocalServer server;
    ASSERT_GT(server.port, 0);
    std::string answer;
    std::thread serve([&] {
        sock_t s = server.accept_one();
        if (s == SOCK_INVALID) return;
        std::uint8_t buf[16384];
        std::size_t total = 0;
        for (;;) {
            if (sock_wait_readable(s, WAIT_MS) != 1) break;
            long n = sock_recv(s, buf, sizeof buf);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        answer = "read " + std::to_string(total) + " bytes";
        sock_send(s, answer.data(), answer.size());
        sock_close(s);
    });
    auto app = std::make_shared<usbsim::TcpRelayApp>(server.port, true);
    start(app);
    Client c;
    std::uint32_t id = open_client(&c);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(c.send_all(pattern(3u << 20, 9)));  // beyond both windows
    ASSERT_EQ(sock_shutdown_send(c.sock()), 0);
    const std::string want = "read 3145728 bytes";
    Bytes got;
    EXPECT_TRUE(c.recv_exact(want.size(), &got));
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    EXPECT_TRUE(c.wait_closed());
    serve.join();
    ASSERT_TRUE(usbsim::wait_until([&] { return conn_slots_taken(&ch()->conns) == 0; }, WAIT_MS));
    EXPECT_EQ(frames_of(id, CMD_CLOSE), 0) << "both sides ended with SHUT";
    EXPECT_EQ(app->credit_violations(), 0);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(ChannelV2, ASenderOfGrantsThatCannotStartEndsTheChannel) {
    // The USB OUT and IN threads start, the sender of the PC's grants does not.
    thread_inject_start_failures(1, 2);
    launch(v2_app<EchoApp>(64 * 1024, true, false));
    EXPECT_TRUE(log.wait_for("[E] cannot spawn credit thread")) << log.dump();
    ASSERT_TRUE(wait_ended()) << log.dump();
    EXPECT_EQ(log.count("[I] usb channel down, reconnecting..."), 1);
    EXPECT_EQ(usbsim::open_handles(), 0);
}
