// The channel over a simulated phone: connections announced, carried and closed, the phone's
// damaged input survived, and the channel's end in every way it can come.
#include "channel_fixture.h"

#include <cstdio>
#include <cstring>

#include "bridge/channel.h"
#include "bridge/listener.h"
#include "bridge/frame.h"
#include "base/run_state.h"

using usbsim::EchoApp;
using usbsim::encode_frame;
using usbsim::FrameApp;

// The phone's side of a stream of DATA frames: their bytes on the wire, one write per frame,
// and the payloads the client is to receive.
struct PhoneStream {
    Bytes bytes, payloads;
    std::vector<std::size_t> writes;
    void add(std::uint32_t id, const Bytes &payload) {
        Bytes f = encode_frame(id, CMD_DATA, payload);
        bytes.insert(bytes.end(), f.begin(), f.end());
        payloads.insert(payloads.end(), payload.begin(), payload.end());
        writes.push_back(f.size());
    }
};

class Channel : public ChannelTest {
  public:
    int count(std::uint32_t id, std::uint8_t cmd) const { return frames_of(id, cmd); }
    bool wait_count(std::uint32_t id, std::uint8_t cmd, int n) const {
        return usbsim::wait_until([&] { return frames_of(id, cmd) >= n; }, WAIT_MS);
    }
};

TEST_F(Channel, IdsFollowOneAnotherAndContinueInTheNextChannel) {
    start(std::make_shared<FrameApp>());
    std::uint32_t base = g_nextConnId.load();
    Client a, b;
    EXPECT_EQ(open_client(&a), base + 1);
    EXPECT_EQ(open_client(&b), base + 2);
    EXPECT_TRUE(log.wait_for(fmt("[I] conn %u: opened", base + 2))) << log.dump();

    // Unplugging ends the channel; the next one goes on counting.
    usbsim::unplug(device);
    ASSERT_TRUE(wait_ended()) << log.dump();
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(b.wait_closed());

    start(std::make_shared<FrameApp>());
    Client c;
    EXPECT_EQ(open_client(&c), base + 3);
}

TEST_F(Channel, SixtyFifthClientIsRefusedAndUsesUpAnId) {
    start(std::make_shared<FrameApp>());
    std::uint32_t base = g_nextConnId.load();
    Clients clients;
    for (int i = 0; i < CONN_MAX; i++) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_EQ(open_client(clients.back().get()), base + 1 + i) << "client " << i;
    }
    Client extra;
    ASSERT_TRUE(extra.connect(port));
    EXPECT_TRUE(extra.wait_closed()) << "refused at once";
    EXPECT_TRUE(log.wait_for("[E] conn table full, rejecting")) << log.dump();
    EXPECT_EQ(count(base + 65, CMD_OPEN) + count(base + 65, CMD_CLOSE), 0) << "nothing sent";

    // A slot freed by a client's close is taken by the next client, whose id skips the refused one.
    clients[10]->close();
    ASSERT_TRUE(wait_count(base + 11, CMD_CLOSE, 1));
    ASSERT_TRUE(usbsim::wait_until([&] { return conn_slots_taken(&ch()->conns) == CONN_MAX - 1; },
                                   WAIT_MS));
    Client next;
    EXPECT_EQ(open_client(&next), base + 66);
    ASSERT_TRUE(next.send_all(Bytes{1, 2, 3}));
    EXPECT_TRUE(usbsim::wait_until([&] { return count(base + 66, CMD_DATA) == 1; }, WAIT_MS));
}

TEST_F(Channel, PhoneFramesCutAnywhereReachTheClientOnce) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);
    Bytes payload = pattern(20, 1);
    Bytes frame = encode_frame(id, CMD_DATA, payload);
    // Every cut of one frame into two reads, the header included.
    for (std::size_t cut = 1; cut < frame.size(); cut++) {
        frames->queue_in(frame, {cut});
        Bytes got;
        ASSERT_TRUE(c.recv_exact(payload.size(), &got)) << "cut " << cut;
        ASSERT_EQ(got, payload) << "cut " << cut;
    }
    // Several frames in one read, the last one completed by the next read.
    PhoneStream stream;
    for (std::uint32_t i = 0; i < 4; i++)
        stream.add(id, pattern(100 + i, 10 + i));
    frames->queue_in(stream.bytes, {stream.bytes.size() - 30});
    Bytes got;
    ASSERT_TRUE(c.recv_exact(stream.payloads.size(), &got));
    EXPECT_EQ(got, stream.payloads);
    EXPECT_TRUE(c.idle()) << "nothing delivered twice";
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(Channel, FramesMergedAcrossPhoneWritesAndSplitAtPacketsArriveWholeAndInOrder) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);
    // Frames that fill their last packet (11 + 501 = 512 and 11 + 16373 = 16384 bytes) have no
    // short packet behind them: one read runs on through several of them and stops where its
    // buffer is full, inside a frame. The last frame ends with a short packet.
    PhoneStream stream;
    for (std::uint32_t i = 0; i < 13; i++)
        stream.add(id, pattern(i == 12 ? 10 : i % 2 ? 16373 : 501, 40 + i));
    stream.writes.pop_back();
    int reads = usbsim::calls(device, usbsim::Call::BulkIn);
    frames->queue_in(stream.bytes, stream.writes);
    Bytes got;
    ASSERT_TRUE(c.recv_exact(stream.payloads.size(), &got));
    EXPECT_EQ(got, stream.payloads);
    EXPECT_LE(usbsim::calls(device, usbsim::Call::BulkIn) - reads, 4) << "reads took many writes";
    EXPECT_TRUE(c.idle());
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(Channel, BytesTakenByAReadThatTimedOutAreKeptAndDecoded) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);
    // A whole 512-byte frame: the read waits for more until its time runs out.
    Bytes p = pattern(501, 3);
    frames->send(id, CMD_DATA, p);
    Bytes got;
    ASSERT_TRUE(c.recv_exact(p.size(), &got));
    EXPECT_EQ(got, p);

    // A frame cut by a time-out: its first 1024 bytes come with one read's time-out, the rest
    // with the next read.
    Bytes q = pattern(3000, 4);
    Bytes f = encode_frame(id, CMD_DATA, q);
    int reads = usbsim::calls(device, usbsim::Call::BulkIn);
    frames->queue_in(Bytes(f.begin(), f.begin() + 1024));
    ASSERT_TRUE(usbsim::wait_until(
        [&] { return usbsim::calls(device, usbsim::Call::BulkIn) >= reads + 2; }, WAIT_MS))
        << "the read with the first part timed out";
    EXPECT_TRUE(c.idle()) << "nothing of the frame is delivered before it is whole";
    frames->queue_in(Bytes(f.begin() + 1024, f.end()));
    ASSERT_TRUE(c.recv_exact(q.size(), &got));
    EXPECT_EQ(got, q);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(Channel, DamagedPhoneInputIsDroppedAndTheNextReadDecodes) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);
    Bytes good = encode_frame(id, CMD_DATA, Bytes{'o', 'k'});
    Bytes oversize = encode_frame(id, CMD_DATA, Bytes(16));
    oversize[7] = 0x01;  // length 16385
    oversize[8] = 0x40;
    struct Case {
        Bytes read;
        std::string line;
    };
    Bytes lost = good;
    Bytes zeros(12, 0);
    lost.insert(lost.end(), zeros.begin(), zeros.end());  // a good frame, then no magic
    const Case cases[] = {
        {Bytes(30, 0), "[E] frame sync lost, dropping 30 bytes"},
        {lost, "[E] frame sync lost, dropping 25 bytes"},
        {oversize, "[E] frame too large (16385), resync"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        int before = log.count(k.line);
        frames->queue_in(k.read);
        frames->queue_in(good);
        EXPECT_TRUE(log.wait_for(k.line, before + 1)) << log.dump();
        Bytes got;
        std::size_t want = k.read == lost ? 4 : 2;  // the frame before the damage counts too
        ASSERT_TRUE(c.recv_exact(want, &got));
        EXPECT_EQ(got[want - 2], 'o');
        EXPECT_EQ(got[want - 1], 'k');
    }
    EXPECT_FALSE(ended()) << "damaged input does not end the channel";
}

TEST_F(Channel, DispatchOfEachPhoneCommand) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);
    std::uint32_t stranger = id + 1000;

    // Empty data for a live id changes nothing: the next data is the first thing the client gets.
    frames->send(id, CMD_DATA);
    frames->send(id, CMD_DATA, Bytes{7});
    Bytes got;
    ASSERT_TRUE(c.recv_exact(1, &got));
    EXPECT_EQ(got[0], 7);

    // Data of any length for an id the PC does not hold draws a close for that id.
    frames->send(stranger, CMD_DATA);
    frames->send(stranger + 1, CMD_DATA, Bytes{1, 2});
    EXPECT_TRUE(wait_count(stranger, CMD_CLOSE, 1));
    EXPECT_TRUE(wait_count(stranger + 1, CMD_CLOSE, 1));

    // A close for an unknown id is only logged; an open from the phone is not accepted.
    frames->send(stranger + 2, CMD_CLOSE);
    frames->send(id, CMD_OPEN);
    frames->send(stranger + 3, 9);
    EXPECT_TRUE(log.wait_for(fmt("[I] conn %u: phone closed", stranger + 2))) << log.dump();
    EXPECT_TRUE(log.wait_for("[E] unknown cmd 1 from phone")) << log.dump();
    EXPECT_TRUE(log.wait_for("[E] unknown cmd 9 from phone")) << log.dump();
    EXPECT_EQ(count(stranger + 2, CMD_CLOSE), 0);

    frames->send(id, CMD_DATA, Bytes{8});
    ASSERT_TRUE(c.recv_exact(1, &got)) << "the connection outlived all of that";
    EXPECT_EQ(got[0], 8);
}

TEST_F(Channel, ClientCloseSendsOneCloseAndPhoneCloseClosesTheClient) {
    start(std::make_shared<FrameApp>());
    Client a, b, marker;
    std::uint32_t ida = open_client(&a);
    std::uint32_t idb = open_client(&b);
    ASSERT_NE(ida, 0u);
    ASSERT_NE(idb, 0u);

    a.close();
    EXPECT_TRUE(log.wait_for(fmt("[I] conn %u: tcp closed", ida))) << log.dump();
    EXPECT_TRUE(wait_count(ida, CMD_CLOSE, 1));

    frames->send(idb, CMD_CLOSE);
    EXPECT_TRUE(b.wait_closed());
    EXPECT_TRUE(log.wait_for(fmt("[I] conn %u: phone closed", idb))) << log.dump();
    // Data the phone still sends for the closed id draws a close; the id is not reused.
    frames->send(idb, CMD_DATA, Bytes{1});
    ASSERT_NE(open_client(&marker), 0u);
    EXPECT_TRUE(wait_count(idb, CMD_CLOSE, 1));
    int closes = count(idb, CMD_CLOSE);
    EXPECT_GE(closes, 1);
    EXPECT_LE(closes, 2) << "at most one for the phone's close, one for the late data";
    EXPECT_EQ(count(ida, CMD_CLOSE), 1);
    EXPECT_EQ(log.count(fmt("[I] conn %u: tcp closed", ida)), 1);
}

TEST_F(Channel, DataBothWaysIsByteExactWithManyConnections) {
    start(std::make_shared<EchoApp>());
    const int n = 16;
    const std::size_t size = 256 * 1024;
    Clients clients;
    ASSERT_TRUE(open_clients(n, &clients)) << log.dump();
    std::vector<std::thread> senders, readers;
    std::atomic<int> ok{0};
    for (int i = 0; i < n; i++) {
        Client *c = clients[i].get();
        senders.emplace_back([c, i, size] { c->send_all(pattern(size, 100 + i)); });
        readers.emplace_back([c, i, size, &ok] {
            Bytes got;
            if (c->recv_exact(size, &got, 60000) && got == pattern(size, 100 + i)) ok++;
        });
    }
    for (auto &t : senders)
        t.join();
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(ok.load(), n);
    EXPECT_EQ(frames->protocol_errors(), 0);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(Channel, LargestPayloadReachesTheClientWholeThroughPartialWrites) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);
    sock_inject_send_limit(1000);  // every write to the client takes part of the payload
    Bytes want;
    for (int i = 0; i < 3; i++) {
        Bytes p = pattern(FRAME_MAX_PAYLOAD, 7 + i);
        frames->send(id, CMD_DATA, p);
        want.insert(want.end(), p.begin(), p.end());
    }
    Bytes got;
    ASSERT_TRUE(c.recv_exact(want.size(), &got));
    sock_inject_send_limit(0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(Channel, SendFrameRefusesAnOversizePayloadAndLeavesTheChannelUp) {
    // An app that answers nothing: one that follows the rules would answer DATA for an id it
    // does not hold.
    auto app = std::make_shared<usbsim::App>();
    start(app);
    static std::uint8_t big[FRAME_MAX_PAYLOAD + 1];
    std::size_t before = app->out_transfer_count();
    EXPECT_EQ(send_frame(ch(), CMD_DATA, 5, big, FRAME_MAX_PAYLOAD + 1), -1);
    EXPECT_EQ(send_frame(ch(), CMD_DATA, 5, big, FRAME_MAX_PAYLOAD), 0);
    ASSERT_TRUE(app->wait_out_transfers(before + 1, WAIT_MS));
    std::vector<Bytes> out = app->out_transfers();
    ASSERT_EQ(out.size(), before + 1) << "the oversize frame sent nothing";
    EXPECT_EQ(out.back().size(), FRAME_HEADER_LEN + FRAME_MAX_PAYLOAD) << "one transfer per frame";
    EXPECT_EQ(channel_dead(ch()), 0);
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

TEST_F(Channel, ShortBulkWriteEndsTheChannel) {
    start(std::make_shared<FrameApp>());
    usbsim::inject_short_write(device, 5, 1);
    Client c;
    ASSERT_TRUE(c.connect(port));
    EXPECT_TRUE(log.wait_for("[E] bulk OUT failed: -7 (sent 5/11)")) << log.dump();
    ASSERT_TRUE(wait_ended()) << log.dump();
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(log.count("[I] usb channel down, reconnecting..."), 1);
    EXPECT_EQ(log.count_prefix("[E]"), 1) << log.dump();
    EXPECT_EQ(ch()->dev, nullptr);
    EXPECT_EQ(ch()->iface, -1);
    EXPECT_EQ(usbsim::open_handles(), 0);
    EXPECT_EQ(send_frame(ch(), CMD_CLOSE, 2, nullptr, 0), -1) << "nothing goes out after the end";
}

TEST_F(Channel, UnplugEndsTheChannelAndClosesEveryClient) {
    start(std::make_shared<FrameApp>());
    Clients clients;
    ASSERT_TRUE(open_clients(5, &clients)) << log.dump();
    usbsim::unplug(device);
    ASSERT_TRUE(wait_ended()) << log.dump();
    for (auto &c : clients)
        EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(log.count_prefix("[E] bulk IN failed: "), 1) << log.dump();
    EXPECT_EQ(log.count("[I] usb channel down, reconnecting..."), 1);
    EXPECT_EQ(usbsim::open_handles(), 0);
    // The port is open only while a channel runs.
    Client late;
    EXPECT_FALSE(late.connect(port));
}

// A port held by another program is said once, with what it means; the channel keeps the phone
// and tries again quietly until the port is free, says so, and then serves clients.
TEST_F(Channel, APortInUseIsSaidOnceAndWaitedForWithThePhoneOpen) {
    struct QuickRetries {
        QuickRetries() { listener_retry_set(20); }
        ~QuickRetries() { listener_retry_set(LISTEN_RETRY_MS); }
    } quick;
    sock_t holder = sock_tcp4();
    ASSERT_EQ(sock_bind4(holder, "127.0.0.1", 0), 0);
    ASSERT_EQ(sock_listen(holder, 1), 0);
    port = sock_local_port(holder);
    const std::string bind_failed = bind_failed_line("127.0.0.1", port);
    const std::string held =
        fmt("[E] cannot listen on 127.0.0.1:%d: the port is in use by another program; clients "
            "cannot connect until it is free, trying again every second",
            port);
    int attempts = listener_attempts();
    auto app = std::make_shared<EchoApp>();
    launch(app);
    ASSERT_TRUE(log.wait_for(held, 1)) << log.dump();
    ASSERT_TRUE(usbsim::wait_until([&] { return listener_attempts() >= attempts + 5; }, WAIT_MS));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{bind_failed, held}))
        << "the retries are quiet";
    EXPECT_EQ(usbsim::open_handles(), 1) << "the phone stays open";

    sock_close(holder);
    ASSERT_TRUE(log.wait_for(listening_line(), 1)) << log.dump();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{bind_failed, held, fmt("[I] port %d can be had now", port),
                                        listening_line()}));
    Client c;
    EXPECT_NE(open_client(&c), 0u);
}

TEST_F(Channel, ThreadsThatCannotStart) {
    // The event thread starts first, then the USB IN thread: either way the channel ends at
    // once, without the closing line.
    struct LinkCase {
        int after;
        const char *line;
    } link_cases[] = {{0, "[E] cannot spawn USB event thread"},
                      {1, "[E] cannot spawn USB IN thread"}};
    for (const LinkCase &k : link_cases) {
        SCOPED_TRACE(k.line);
        int before = log.count(k.line);
        thread_inject_start_failures(1, k.after);
        launch(std::make_shared<FrameApp>());
        ASSERT_TRUE(wait_ended()) << log.dump();
        EXPECT_EQ(log.count(k.line), before + 1) << log.dump();
        EXPECT_EQ(log.count("[I] usb channel down, reconnecting..."), 0);
        EXPECT_EQ(usbsim::open_handles(), 0);
        EXPECT_EQ(channel_dead(ch()), 1);
    }

    // A connection whose reader cannot start: the phone hears of the connection and then of its
    // end; the client is closed.
    struct ConnCase {
        int after;
        const char *line;
    } conn_cases[] = {{0, "[E] cannot spawn TCP reader thread"}};
    start(std::make_shared<FrameApp>());
    // Once a first client's bytes come through, the threads of the channel and of that
    // connection have all started, and the next start is the next connection's.
    Client first;
    std::uint32_t firstId = open_client(&first);
    ASSERT_NE(firstId, 0u);
    ASSERT_TRUE(first.send_all(Bytes{1}));
    ASSERT_TRUE(wait_count(firstId, CMD_DATA, 1));
    for (const ConnCase &k : conn_cases) {
        SCOPED_TRACE(k.line);
        std::uint32_t id = g_nextConnId.load() + 1;
        thread_inject_start_failures(1, k.after);
        Client c;
        ASSERT_TRUE(c.connect(port));
        EXPECT_TRUE(log.wait_for(k.line)) << log.dump();
        EXPECT_TRUE(c.wait_closed());
        EXPECT_TRUE(wait_count(id, CMD_CLOSE, 1));
        std::vector<usbsim::Frame> f;
        for (const usbsim::Frame &x : frames->frames())
            if (x.id == id) f.push_back(x);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].cmd, CMD_OPEN);
        EXPECT_EQ(f[1].cmd, CMD_CLOSE);
    }

    // A writer starts once phone data must wait for its client; when it cannot, that
    // connection alone ends: its client is closed and the phone hears its CLOSE.
    const char *writer_line = "[E] cannot spawn TCP writer thread";
    Client lazy;
    std::uint32_t lazyId = open_client(&lazy);
    ASSERT_NE(lazyId, 0u);
    // Its reader starts after the phone hears of it: once its byte came through, it runs.
    ASSERT_TRUE(lazy.send_all(Bytes{1}));
    ASSERT_TRUE(wait_count(lazyId, CMD_DATA, 1));
    thread_inject_start_failures(1);
    for (std::uint32_t i = 0; i < 4096 && log.count(writer_line) == 0; i++) {
        frames->send(lazyId, CMD_DATA, pattern(FRAME_MAX_PAYLOAD, i));
        if (!frames->wait_in_drained(WAIT_MS)) break;
    }
    EXPECT_TRUE(log.wait_for(writer_line)) << log.dump();
    EXPECT_TRUE(lazy.wait_closed());
    EXPECT_TRUE(wait_count(lazyId, CMD_CLOSE, 1));
    EXPECT_EQ(log.count(writer_line), 1);
    EXPECT_EQ(frames_of(lazyId, CMD_DATA), 1);

    EXPECT_TRUE(usbsim::wait_until([&] { return conn_slots_taken(&ch()->conns) == 1; }, WAIT_MS))
        << "the slots were given back";
    Client d;
    EXPECT_NE(open_client(&d), 0u) << "the channel goes on";
    ASSERT_TRUE(first.send_all(Bytes{2}));
    EXPECT_TRUE(wait_count(firstId, CMD_DATA, 2)) << "so does the first connection";
}

TEST_F(Channel, TheSlotOfAConnectionWhoseReaderCouldNotStartServesTheNextClient) {
    auto app = std::make_shared<FrameApp>();
    start(app);
    // The phone takes no transfer for a moment: the OPEN of a connection whose reader cannot
    // start, and the CLOSE that follows it, wait on the pipe while the next client takes the
    // same slot.
    app->hold_out(true);
    thread_inject_start_failures(1);
    Client gone;
    ASSERT_TRUE(gone.connect(port));
    ASSERT_TRUE(log.wait_for("[E] cannot spawn TCP reader thread")) << log.dump();
    ASSERT_TRUE(gone.wait_closed());
    std::uint32_t id = g_nextConnId.load() + 1;
    Client next;
    ASSERT_TRUE(next.connect(port));
    ASSERT_TRUE(usbsim::wait_until(
        [&] { return g_nextConnId.load() == id && conn_slots_taken(&ch()->conns) == 1; }, WAIT_MS))
        << "the next client holds the slot while the old OPEN waits";
    app->hold_out(false);
    ASSERT_TRUE(wait_count(id, CMD_OPEN, 1)) << log.dump();
    ASSERT_TRUE(next.send_all(Bytes{7}));
    EXPECT_TRUE(wait_count(id, CMD_DATA, 1));
    EXPECT_EQ(frames_of(id - 1, CMD_OPEN), 1);
    EXPECT_EQ(frames_of(id - 1, CMD_CLOSE), 1);
}

TEST_F(Channel, AReaderWithoutMemoryForItsFramesEndsItsConnectionAlone) {
    Client first;
    std::uint32_t firstId = start_with_client(&first);
    ASSERT_NE(firstId, 0u);
    // Once its byte came through, the first connection's reader has its frames.
    ASSERT_TRUE(first.send_all(Bytes{1}));
    ASSERT_TRUE(wait_count(firstId, CMD_DATA, 1));
    conn_inject_frame_alloc_failures(1);
    Client c;
    std::uint32_t id = open_client(&c);
    ASSERT_NE(id, 0u);
    std::string line = "[E] conn " + std::to_string(id) + ": out of memory for its frames, closing";
    EXPECT_TRUE(log.wait_for(line)) << log.dump();
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(wait_count(id, CMD_CLOSE, 1));
    EXPECT_EQ(log.count("[I] conn " + std::to_string(id) + ": tcp closed"), 0) << log.dump();
    EXPECT_EQ(frames_of(id, CMD_DATA), 0);
    ASSERT_TRUE(first.send_all(Bytes{2}));
    EXPECT_TRUE(wait_count(firstId, CMD_DATA, 2)) << "the other connection goes on";
    EXPECT_TRUE(usbsim::wait_until([&] { return conn_slots_taken(&ch()->conns) == 1; }, WAIT_MS))
        << "the slot was given back";
}

TEST_F(Channel, AClosedHandleIsNeverUsedForANewerClient) {
    Client a;
    std::uint32_t ida = start_with_client(&a);
    ASSERT_NE(ida, 0u);

    // Stand in for a thread that copied a's handle and is about to use it.
    sock_t held;
    int slot = conn_acquire(&ch()->conns, ida, &held);
    ASSERT_GE(slot, 0);
    // The test's own client sockets exist beforehand, so that a handle value set free would go
    // to a socket the channel accepts.
    Client b, c;
    ASSERT_TRUE(b.create());
    ASSERT_TRUE(c.create());

    frames->send(ida, CMD_CLOSE);
    ASSERT_TRUE(log.wait_for(fmt("[I] conn %u: phone closed", ida))) << log.dump();
    EXPECT_EQ(conn_acquire(&ch()->conns, ida, &held), -1) << "a freed connection is not found";

    // Clients accepted meanwhile get handles of their own.
    std::uint32_t idb = open_client(&b);
    std::uint32_t idc = open_client(&c);
    ASSERT_NE(idb, 0u);
    ASSERT_NE(idc, 0u);
    for (std::uint32_t id : {idb, idc}) {
        sock_t s;
        int k = conn_acquire(&ch()->conns, id, &s);
        ASSERT_GE(k, 0);
        EXPECT_NE(s, held) << "the handle of a closed connection was reused while held";
        conn_release(&ch()->conns, k);
    }
    // Data for the old id does not reach them.
    frames->send(ida, CMD_DATA, Bytes{0xEE});
    EXPECT_TRUE(wait_count(ida, CMD_CLOSE, 1));
    EXPECT_TRUE(b.idle());
    EXPECT_TRUE(c.idle());

    // The last user gives the handle back: only now is it closed.
    EXPECT_EQ(conn_release(&ch()->conns, slot), 1);
    EXPECT_TRUE(a.wait_closed());
}

TEST_F(Channel, ClosesRacingNewClientsNeverCrossStreams) {
    // Clients come and go while the phone still sends data for connections that have just
    // closed; a new client often gets the handle value of one that closed a moment before. A
    // client must only ever receive bytes tagged with its own mark.
    start(std::make_shared<EchoApp>());
    std::atomic<int> crossed{0}, rounds{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++) {
        workers.emplace_back([&, w] {
            for (int r = 0; r < 40; r++) {
                Client c;
                if (!c.connect(port)) continue;
                std::uint8_t tag = static_cast<std::uint8_t>(w * 50 + r + 1);
                Bytes got;
                if (!c.send_all(Bytes(64, tag)) || !c.recv_exact(64, &got, WAIT_MS)) continue;
                for (std::uint8_t v : got)
                    crossed += v != tag;
                rounds++;
                // Leaves with its echo still on the way back.
                c.send_all(Bytes(8192, tag));
            }
        });
    }
    for (auto &t : workers)
        t.join();
    EXPECT_EQ(crossed.load(), 0);
    EXPECT_EQ(rounds.load(), 160);
}

TEST_F(Channel, AFailedBulkWriteEndsTheChannelOnceWithManySendersQueued) {
    start(std::make_shared<FrameApp>());
    const int n = 8;
    Clients clients;
    ASSERT_TRUE(open_clients(n, &clients)) << log.dump();
    std::atomic<int> go{1};
    std::vector<std::thread> senders;
    for (auto &c : clients) {
        Client *p = c.get();
        senders.emplace_back([p, &go] {
            Bytes chunk = pattern(4096, 3);
            while (go && p->send_all(chunk)) {
            }
        });
    }
    ASSERT_TRUE(frames->wait_frames(n + 50, WAIT_MS)) << "data flows before the fault";
    // From now on the pipe fails every transfer: the senders queued behind the first failure
    // give up without a transfer, and a line, of their own.
    usbsim::inject(device, usbsim::Call::BulkOut, LIBUSB_ERROR_PIPE);
    ASSERT_TRUE(wait_ended()) << log.dump();
    go = 0;
    for (auto &c : clients)
        EXPECT_TRUE(c->wait_closed());
    for (auto &t : senders)
        t.join();
    for (int i = 0; i < WAIT_MS / 5 && conn_thread_count() != 0; i++)
        sleep_ms(5);
    EXPECT_EQ(log.count_prefix("[E] bulk OUT failed: -9 (sent 0/"), 1) << log.dump();
    EXPECT_EQ(log.count_prefix("[E] bulk OUT failed: "), 1) << log.dump();
    EXPECT_EQ(log.count("[I] usb channel down, reconnecting..."), 1);
}

TEST_F(Channel, ClientsConnectingTogetherAreAllAcceptedWhileThePipeIsBusy) {
    // The phone takes no transfer for a moment: every client is still accepted, its OPEN queued
    // behind the one on the pipe, none refused or reset.
    start(std::make_shared<FrameApp>());
    std::uint32_t base = g_nextConnId.load();
    frames->hold_out(true);
    Clients clients;
    for (int i = 0; i < CONN_MAX; i++) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connect(port)) << "client " << i;
    }
    bool accepted = usbsim::wait_until(
        [&] { return log.count(fmt("[I] conn %u: opened", base + CONN_MAX)) == 1; }, WAIT_MS);
    frames->hold_out(false);
    ASSERT_TRUE(accepted) << log.dump();
    ASSERT_TRUE(wait_count(base + CONN_MAX, CMD_OPEN, 1));
    std::vector<std::uint32_t> opens;
    for (const usbsim::Frame &f : frames->frames())
        if (f.cmd == CMD_OPEN) opens.push_back(f.id);
    ASSERT_EQ(opens.size(), static_cast<std::size_t>(CONN_MAX));
    for (int i = 0; i < CONN_MAX; i++)
        EXPECT_EQ(opens[i], base + 1 + i) << "in the order of the ids";
    for (auto &c : clients)
        EXPECT_TRUE(c->idle()) << "connected, not reset";
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(Channel, AReaderThatCannotStartClosesItsSocketOnceWhateverThePhoneSends) {
    start(std::make_shared<FrameApp>());
    // Once a first client's byte came through, the next thread start is the next reader's.
    Client first;
    std::uint32_t firstId = open_client(&first);
    ASSERT_NE(firstId, 0u);
    ASSERT_TRUE(first.send_all(Bytes{1}));
    ASSERT_TRUE(wait_count(firstId, CMD_DATA, 1));
    // The pipe is held, so that the PC's CLOSE for the failed connection waits on it while
    // the phone's CLOSE for the same id arrives.
    frames->hold_out(true);
    std::uint32_t id = g_nextConnId.load() + 1;
    thread_inject_start_failures(1);
    Client c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(log.wait_for("[E] cannot spawn TCP reader thread")) << log.dump();
    frames->send(id, CMD_CLOSE);
    ASSERT_TRUE(log.wait_for(fmt("[I] conn %u: phone closed", id))) << log.dump();
    ASSERT_TRUE(usbsim::wait_until([&] { return conn_slots_taken(&ch()->conns) == 1; }, WAIT_MS));
    // A socket of the test's own takes the lowest free handle: that of the failed connection,
    // were it closed a second time, this one would be closed under the test.
    Client b;
    ASSERT_TRUE(b.create());
    frames->hold_out(false);
    EXPECT_TRUE(wait_count(id, CMD_CLOSE, 1));
    EXPECT_TRUE(c.wait_closed());
    EXPECT_NE(open_client(&b), 0u) << "the test's socket was closed by the channel";
    ASSERT_TRUE(b.send_all(Bytes{5}));
    EXPECT_TRUE(wait_count(id + 1, CMD_DATA, 1));
}
