// The companion-app side: the simulator's frame codec and the ready-made apps.
#include "sim_fixture.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <thread>

using namespace usbsim;

namespace {

// A phone in accessory mode with `app`, opened and claimed as the program would.
struct Apps : SimTest {
    // The attached phone's id from plug_accessory, which open_accessory needs to find it.
    int id = 0;
    // Owned by the fixture: null means there is nothing to close. A test that closes the handle
    // itself must set this back to null, or TearDown closes it a second time.
    libusb_device_handle *h = nullptr;

    // A second call overwrites `h` without closing it, so the old handle has to be closed first. A
    // failed ASSERT here returns only from this helper, not from the test that called it.
    void attach(std::shared_ptr<App> app) {
        PhoneSpec spec;
        spec.app = app;
        id = plug_accessory(spec);
        Accessory acc;
        ASSERT_EQ(open_accessory(ctx, id, &acc), 0);
        h = acc.handle;
    }
    void TearDown() override {
        // The handle goes before the base fixture's teardown, because libusb wants handles closed
        // before their context is destroyed.
        if (h) libusb_close(h);
        SimTest::TearDown();
    }
    // One call is one bulk OUT transfer, so the caller decides where transfers are cut. The cast
    // is needed because libusb takes the same non-const buffer type for both directions; an OUT
    // transfer only reads it.
    void send(const Bytes &b) {
        int got = 0;
        ASSERT_EQ(libusb_bulk_transfer(h, 0x01, const_cast<unsigned char *>(b.data()),
                                       static_cast<int>(b.size()), &got, 3000),
                  0);
        ASSERT_EQ(got, static_cast<int>(b.size()));
    }
    // Reads until `n` frames came in or a read times out; returns what was decoded.
    std::vector<Frame> receive(std::size_t n, int timeout_ms = 5000,
                               std::size_t max_payload = SIM_MAX_PAYLOAD) {
        // The decoder lives for one call, so a frame that is half received at the return is lost
        // to the next call. The result may also hold more than `n` frames when the last transfer
        // carried several, which is why callers compare the exact size.
        FrameDecoder dec;
        dec.set_max_payload(max_payload);
        std::vector<Frame> out;
        static unsigned char buf[65536];
        while (out.size() < n) {
            int got = 0;
            // A time-out is a normal end: tests that expect silence pass a short time-out and
            // check for an empty result.
            if (libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, timeout_ms) != 0) break;
            for (Frame &f : dec.feed(buf, static_cast<std::size_t>(got)))
                out.push_back(f);
        }
        EXPECT_EQ(dec.errors(), 0);
        return out;
    }
    // Expects the next frame from the phone to be this one.
    void expect_frame(std::uint32_t id, std::uint8_t cmd, const Bytes &payload = Bytes()) {
        // This asks for one frame, but a second one arriving in the same transfer fails the size
        // check below too.
        std::vector<Frame> got = receive(1);
        ASSERT_EQ(got.size(), 1u) << "no frame for id " << id;
        EXPECT_EQ(got[0].id, id);
        EXPECT_EQ(got[0].cmd, cmd);
        EXPECT_EQ(got[0].payload, payload);
    }
};

// The terminating NUL is not part of the payload.
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

}  // namespace

TEST(Codec, HeaderLayoutIsLittleEndianAfterTheMagic) {
    Bytes f = encode_frame(0x04030201, SIM_CMD_DATA, Bytes{0xAB, 0xCD});
    // Two magic bytes, four of id (0x04030201 becomes 1 2 3 4), one of command, four of length (2
    // becomes 2 0 0 0), then the payload. That makes the header 11 bytes.
    EXPECT_EQ(f, (Bytes{0xA0, 0x5A, 1, 2, 3, 4, 2, 2, 0, 0, 0, 0xAB, 0xCD}));
    EXPECT_EQ(encode_frame(7, SIM_CMD_OPEN).size(), SIM_HEADER_LEN);
}

TEST(Codec, AStreamCutAnywhereDecodesTheSameFrames) {
    Bytes stream = encode_frame(2, SIM_CMD_OPEN);
    Bytes big(SIM_MAX_PAYLOAD, 0x55);
    for (const Bytes &f : {encode_frame(2, SIM_CMD_DATA, text("hello")),
                           encode_frame(3, SIM_CMD_DATA, big), encode_frame(2, SIM_CMD_CLOSE)})
        stream.insert(stream.end(), f.begin(), f.end());
    // The first two frames take 11 and 16 bytes, and the third header ends at byte 38, so single
    // steps up to 40 cut at every position of these. Beyond that it is mostly payload, and coarse
    // steps keep the test quick. A cut of 0 also covers an empty feed.
    for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 40 ? 1 : 997)) {
        FrameDecoder dec;
        std::vector<Frame> a = dec.feed(stream.data(), cut);
        std::vector<Frame> b = dec.feed(stream.data() + cut, stream.size() - cut);
        a.insert(a.end(), b.begin(), b.end());
        ASSERT_EQ(a.size(), 4u) << "cut at " << cut;
        EXPECT_EQ(a[1].payload, text("hello"));
        EXPECT_EQ(a[2].id, 3u);
        EXPECT_EQ(a[2].payload.size(), SIM_MAX_PAYLOAD);
        EXPECT_EQ(a[3].cmd, SIM_CMD_CLOSE);
        EXPECT_EQ(dec.errors(), 0);
        // Nothing may stay buffered once the last frame is complete.
        EXPECT_EQ(dec.held(), 0u);
    }
}

TEST(Codec, BadMagicAndOversizedLengthDropWhatIsHeld) {
    Bytes good = encode_frame(5, SIM_CMD_DATA, text("ok"));
    Bytes bad_magic = good;
    bad_magic[1] = 0x5B;
    Bytes too_long = encode_frame(5, SIM_CMD_DATA);
    // Offset 7 is the low byte of the length, after two bytes of magic, four of id and one of
    // command. The value is one above the limit, and no payload follows: the decoder has to refuse
    // it from the header alone.
    too_long[7] = 0x01;  // 16385
    too_long[8] = 0x40;
    for (const Bytes &bad : {bad_magic, too_long}) {
        FrameDecoder dec;
        Bytes in = good;
        // The good frame and the bad one go in with a single feed, so the error must not discard a
        // frame already decoded in that call.
        in.insert(in.end(), bad.begin(), bad.end());
        std::vector<Frame> got = dec.feed(in.data(), in.size());
        EXPECT_EQ(got.size(), 1u) << "the frame before the fault is kept";
        EXPECT_EQ(dec.errors(), 1);
        EXPECT_EQ(dec.held(), 0u);
        got = dec.feed(good.data(), good.size());
        EXPECT_EQ(got.size(), 1u) << "decoding starts again at the next bytes";
    }
}

TEST_F(Apps, FrameAppKeepsTransferBoundariesAndDecodesAcrossThem) {
    auto app = std::make_shared<FrameApp>();
    attach(app);
    Bytes a = encode_frame(2, SIM_CMD_OPEN);
    Bytes b = encode_frame(2, SIM_CMD_DATA, text("abcdef"));
    send(a);
    // Five bytes end inside the id field, so the app gets a header it cannot read yet. The other
    // 12 bytes of the 17 complete it.
    send(Bytes(b.begin(), b.begin() + 5));  // a sender that splits a frame: the app copes
    send(Bytes(b.begin() + 5, b.end()));
    ASSERT_TRUE(app->wait_frames(2, 5000));
    std::vector<Bytes> t = app->out_transfers();
    // Three transfers gave two frames: the app records the raw transfers separately from what it
    // decodes.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], a);
    EXPECT_EQ(t[1].size(), 5u);
    std::vector<Frame> f = app->frames();
    EXPECT_EQ(f[1].payload, text("abcdef"));
    EXPECT_EQ(app->protocol_errors(), 0);
    // Twelve bytes are more than a header, and they do not start with the magic. The count is read
    // straight after the send, so this relies on the app having decoded the bytes by the time the
    // transfer returns.
    send(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    EXPECT_EQ(app->protocol_errors(), 1);
}

TEST_F(Apps, EchoAnswersEveryDataFrameOnItsId) {
    // With false the app keeps taking transfers while its replies are unread. All five sends below
    // come before the first read, and an app built without the argument would block them, as the
    // next test shows.
    auto app = std::make_shared<EchoApp>(false);
    attach(app);
    send(encode_frame(2, SIM_CMD_OPEN));
    send(encode_frame(3, SIM_CMD_OPEN));
    send(encode_frame(2, SIM_CMD_DATA, text("one")));
    send(encode_frame(3, SIM_CMD_DATA, text("two")));
    send(encode_frame(2, SIM_CMD_CLOSE));
    std::vector<Frame> back = receive(2);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].id, 2u);
    EXPECT_EQ(back[0].payload, text("one"));
    EXPECT_EQ(back[1].id, 3u);
    EXPECT_EQ(back[1].cmd, SIM_CMD_DATA);
    // The two replies are already read, so anything arriving now would be an extra answer.
    EXPECT_TRUE(receive(1, 50).empty()) << "nothing for OPEN and CLOSE";
}

TEST_F(Apps, EchoWritesItsReplyBeforeItTakesTheNextTransfer) {
    auto app = std::make_shared<EchoApp>();
    attach(app);
    send(encode_frame(2, SIM_CMD_OPEN));
    send(encode_frame(2, SIM_CMD_DATA, text("one")));
    Bytes next = encode_frame(2, SIM_CMD_DATA, text("two"));
    // Starts at -1 so that the 0 checked below must have been written by the call.
    int got = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, next.data(), static_cast<int>(next.size()), &got, 50),
              LIBUSB_ERROR_TIMEOUT)
        << "the app is still writing its first reply";
    EXPECT_EQ(got, 0);
    // Reading the reply frees the app to take the next transfer. As the timed-out one moved no
    // bytes, it can be sent again whole without duplicating anything.
    expect_frame(2, SIM_CMD_DATA, text("one"));
    send(next);
    expect_frame(2, SIM_CMD_DATA, text("two"));
}

TEST_F(Apps, SinkCountsBytesPerId) {
    auto app = std::make_shared<SinkApp>();
    attach(app);
    send(encode_frame(2, SIM_CMD_OPEN));
    send(encode_frame(3, SIM_CMD_OPEN));
    send(encode_frame(2, SIM_CMD_DATA, Bytes(100, 1)));
    send(encode_frame(3, SIM_CMD_DATA, Bytes(SIM_MAX_PAYLOAD, 1)));
    send(encode_frame(2, SIM_CMD_DATA, Bytes(23, 1)));
    // The total runs over all ids: 100 + 23 on id 2 and a full payload on id 3.
    ASSERT_TRUE(app->wait_total(123 + SIM_MAX_PAYLOAD, 5000));
    EXPECT_EQ(app->bytes(2), 123u);
    EXPECT_EQ(app->bytes(3), SIM_MAX_PAYLOAD);
    EXPECT_EQ(app->bytes(4), 0u);
}

TEST_F(Apps, SourceSendsTheAmountOnEveryOpenedIdAndCloses) {
    auto app = std::make_shared<SourceApp>(40000, 16384, true, 2);
    attach(app);
    send(encode_frame(2, SIM_CMD_OPEN));
    send(encode_frame(3, SIM_CMD_OPEN));
    EXPECT_LE(app->in_pending_reads(), 2u) << "the window bounds what is queued";
    // 40000 bytes in frames of 16384 give 16384 + 16384 + 7232. Eight frames are more than the
    // window allows in the queue, so the source has to go on writing as the PC reads.
    std::vector<Frame> got = receive(8);  // 3 data frames and a close per id
    ASSERT_EQ(got.size(), 8u);
    // Collected per id, because frames of the two ids may arrive interleaved.
    std::map<std::uint32_t, Bytes> data;
    std::map<std::uint32_t, int> closes;
    for (const Frame &f : got) {
        if (f.cmd == SIM_CMD_CLOSE) {
            closes[f.id]++;
            EXPECT_EQ(data[f.id].size(), 40000u) << "the close comes after all data";
        } else {
            ASSERT_EQ(f.cmd, SIM_CMD_DATA);
            data[f.id].insert(data[f.id].end(), f.payload.begin(), f.payload.end());
        }
    }
    for (std::uint32_t id : {2u, 3u}) {
        ASSERT_EQ(data[id].size(), 40000u);
        // Each id has its own pattern starting from 0, where byte i holds the low eight bits of i.
        for (std::size_t i = 0; i < data[id].size(); i++)
            ASSERT_EQ(data[id][i], static_cast<std::uint8_t>(i)) << "byte " << i;
        EXPECT_EQ(closes[id], 1);
    }
}

// The source's frames are as large as it was asked for and never larger than the PC takes:
// 16384 for a PC of version 1, what its probe says for one of version 2.
TEST_F(Apps, SourceFramesKeepToTheLargestPayloadThePcTakes) {
    struct Case {
        const char *pc;
        std::uint32_t pc_max;  // 0: a PC of version 1, which never probes
        std::size_t largest;
    } cases[] = {{"version 1", 0, SIM_MAX_PAYLOAD},
                 {"version 2 taking 40000", 40000, 40000},
                 {"version 2 taking 65536", 65536, 65536}};
    // The odd 100 bytes leave a short last data frame, while the rest is enough to fill at least
    // one frame of the largest size in each case.
    const std::size_t amount = 2 * SIM_V2_MAX_PAYLOAD + 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pc);
        auto app = std::make_shared<SourceApp>(amount, SIM_V2_MAX_PAYLOAD, true, 4);
        // The app offers version 2 in all three cases, so it is the missing probe alone that keeps
        // the first one at the version 1 limit.
        app->speak_v2();
        attach(app);
        if (c.pc_max != 0) {
            SimHello pc;
            pc.max_payload = c.pc_max;
            // This test sends no CREDIT, so the window has to cover the whole amount or the source
            // would stop partway.
            pc.window = 1u << 20;
            Bytes probe = text("VARCELLE");
            Bytes pc_hello = encode_hello(pc);
            probe.insert(probe.end(), pc_hello.begin(), pc_hello.end());
            // The handshake runs on id 0 and is finished before the OPEN, since opening an id is
            // what starts the source and the frame size must be settled by then.
            send(encode_frame(0, SIM_CMD_DATA, probe));
            ASSERT_EQ(receive(1).size(), 1u) << "the app's HELLO";
            send(encode_frame(0, SIM_CMD_HELLO, pc_hello));
        }
        send(encode_frame(2, SIM_CMD_OPEN));
        // Division rounded up, plus one: 100 bytes in frames of 40 would be 3 data frames and the
        // CLOSE, so 4.
        std::size_t frames = (amount + c.largest - 1) / c.largest + 1;  // and the CLOSE
        // The decoder's limit has to be raised here, or it would count the larger frames as
        // errors.
        std::vector<Frame> got = receive(frames, 5000, SIM_V2_MAX_PAYLOAD);
        ASSERT_EQ(got.size(), frames);
        EXPECT_EQ(got.back().cmd, SIM_CMD_CLOSE);
        Bytes data;
        std::size_t largest = 0;
        for (std::size_t i = 0; i + 1 < got.size(); i++) {
            EXPECT_EQ(got[i].cmd, SIM_CMD_DATA);
            data.insert(data.end(), got[i].payload.begin(), got[i].payload.end());
            largest = std::max(largest, got[i].payload.size());
        }
        EXPECT_EQ(largest, c.largest);
        ASSERT_EQ(data.size(), amount);
        for (std::size_t i = 0; i < data.size(); i++)
            ASSERT_EQ(data[i], static_cast<std::uint8_t>(i)) << "byte " << i;
        // Each case plugs in a phone of its own; the null keeps TearDown from closing this handle
        // again if the next attach fails.
        libusb_close(h);
        h = nullptr;
    }
}

namespace {

// A listener on the loopback address. Port 0 lets the system pick a free port, which is then read
// back for the relay to connect to.
struct Server {
    sock_t listener = SOCK_INVALID;
    int port = 0;
    Server() {
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(net_startup(), 0);
        listener = sock_tcp4();
        EXPECT_EQ(sock_bind4(listener, "127.0.0.1", 0), 0);
        EXPECT_EQ(sock_listen(listener, 8), 0);
        port = sock_local_port(listener);
    }
    ~Server() {
        sock_close(listener);
        net_cleanup();
    }
    // Gives SOCK_INVALID after 10 seconds without a connection instead of blocking the test
    // forever. The caller owns the returned socket and closes it.
    sock_t accept() {
        if (sock_wait_readable(listener, 10000) != 1) return SOCK_INVALID;
        return sock_accept(listener);
    }
};

// Returns fewer than `n` bytes if the stream ends, fails or stays silent for 10 seconds, so
// callers check the size. It does not read past `n`; later bytes stay in the socket.
Bytes recv_exact(sock_t s, std::size_t n) {
    Bytes b;
    unsigned char buf[4096];
    while (b.size() < n && sock_wait_readable(s, 10000) == 1) {
        long r = sock_recv(s, buf, std::min(sizeof buf, n - b.size()));
        if (r <= 0) break;
        b.insert(b.end(), buf, buf + r);
    }
    return b;
}

}  // namespace

TEST_F(Apps, TcpRelayCarriesBothWaysAndClosesEitherWay) {
    Server server;
    auto app = std::make_shared<TcpRelayApp>(server.port);
    attach(app);

    send(encode_frame(2, SIM_CMD_OPEN));
    // Accepted before the second OPEN is sent, so that c2 surely belongs to id 2 and c3 to id 3.
    sock_t c2 = server.accept();
    ASSERT_NE(c2, SOCK_INVALID);
    send(encode_frame(3, SIM_CMD_OPEN));
    sock_t c3 = server.accept();
    ASSERT_NE(c3, SOCK_INVALID);
    EXPECT_EQ(app->connections_opened(), 2);

    send(encode_frame(2, SIM_CMD_DATA, text("to two")));
    EXPECT_EQ(recv_exact(c2, 6), text("to two"));
    ASSERT_EQ(sock_send(c3, "from three", 10), 10);
    expect_frame(3, SIM_CMD_DATA, text("from three"));

    // The server ends id 3: the app sends CMD_CLOSE.
    sock_close(c3);
    expect_frame(3, SIM_CMD_CLOSE);

    // The PC ends id 2: the server sees the end of the stream and no close comes back.
    send(encode_frame(2, SIM_CMD_CLOSE));
    EXPECT_TRUE(recv_exact(c2, 1).empty());
    sock_close(c2);
    EXPECT_TRUE(receive(1, 200).empty());
}

TEST_F(Apps, TcpRelayClosesAnIdItCannotConnect) {
    int port;
    {
        // The destructor closes the listener at the end of this block, before the relay gets the
        // port.
        Server gone;  // a port that was free a moment ago and has no listener now
        port = gone.port;
    }
    auto app = std::make_shared<TcpRelayApp>(port);
    attach(app);
    send(encode_frame(9, SIM_CMD_OPEN));
    // The PC learns of the failed connection only through this CLOSE on the id it opened.
    expect_frame(9, SIM_CMD_CLOSE);
    EXPECT_EQ(app->connections_failed(), 1);
}

TEST_F(Apps, TcpRelayToAServerThatDoesNotReadMakesBulkOutTimeOutWithoutLosingBytes) {
    Server server;
    auto app = std::make_shared<TcpRelayApp>(server.port);
    attach(app);
    send(encode_frame(2, SIM_CMD_OPEN));
    sock_t c = server.accept();
    ASSERT_NE(c, SOCK_INVALID);

    // Socket buffers and the app's own backlog fill up; then transfers wait and time out.
    std::size_t accepted = 0;
    int result = 0;
    // At most 4096 payloads of 16384 bytes, or 64 MiB: a relay that buffered without limit would
    // leave the loop with result 0 and fail the check after it.
    for (int i = 0; i < 4096 && result == 0; i++) {
        Bytes payload(SIM_MAX_PAYLOAD);
        for (std::size_t k = 0; k < payload.size(); k++)
            payload[k] = static_cast<std::uint8_t>((accepted + k) % 251);
        Bytes f = encode_frame(2, SIM_CMD_DATA, payload);
        int got = 0;
        result = libusb_bulk_transfer(h, 0x01, f.data(), static_cast<int>(f.size()), &got, 300);
        // Only completed transfers count. The one that timed out must not reach the server, so the
        // pattern continues from `accepted`. As 251 does not divide 16384, the second frame starts
        // at 69, and a lost or repeated frame shows up as a shift.
        if (result == 0) accepted += payload.size();
    }
    ASSERT_EQ(result, LIBUSB_ERROR_TIMEOUT) << "after " << accepted << " bytes";

    Bytes all = recv_exact(c, accepted);
    ASSERT_EQ(all.size(), accepted);
    for (std::size_t k = 0; k < all.size(); k++)
        ASSERT_EQ(all[k], k % 251) << "byte " << k;
    sock_close(c);
}

TEST_F(Apps, TcpRelayStopsReadingItsServerWhileThePcDoesNotRead) {
    Server server;
    auto app = std::make_shared<TcpRelayApp>(server.port);
    attach(app);
    send(encode_frame(2, SIM_CMD_OPEN));
    sock_t c = server.accept();
    ASSERT_NE(c, SOCK_INVALID);
    const std::size_t total = 8u << 20;
    // Writing needs its own thread: once the relay stops reading, sock_send blocks until the main
    // thread starts to drain the USB side.
    std::thread writer([&] {
        Bytes chunk(65536);
        for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
            for (std::size_t k = 0; k < chunk.size(); k++)
                chunk[k] = static_cast<std::uint8_t>((sent + k) % 253);
            std::size_t done = 0;
            while (done < chunk.size()) {
                long n = sock_send(c, chunk.data() + done, chunk.size() - done);
                ASSERT_GT(n, 0);
                // A send may take only part of the chunk, so the rest is sent from where it
                // stopped.
                done += static_cast<std::size_t>(n);
            }
        }
    });
    // Nothing has read from the phone yet, so the backlog can only grow until the relay stops by
    // itself.
    ASSERT_TRUE(
        wait_until([&] { return app->in_pending_bytes() > TcpRelayApp::PENDING_LIMIT; }, 10000));
    EXPECT_LE(app->in_pending_bytes(), TcpRelayApp::PENDING_LIMIT + SIM_MAX_PAYLOAD)
        << "at most one more read of the server after the limit";

    FrameDecoder dec;
    std::size_t got_bytes = 0;
    static unsigned char buf[65536];
    while (got_bytes < total) {
        int got = 0;
        ASSERT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, 10000), 0);
        for (const Frame &f : dec.feed(buf, static_cast<std::size_t>(got))) {
            ASSERT_EQ(f.cmd, SIM_CMD_DATA);
            for (std::size_t k = 0; k < f.payload.size(); k++)
                ASSERT_EQ(f.payload[k], (got_bytes + k) % 253) << "byte " << got_bytes + k;
            // Advanced only after the frame is checked, because the pattern is compared by
            // position in the whole stream, not in the frame.
            got_bytes += f.payload.size();
        }
    }
    // The writer uses `c` and locals of this test by reference, so it has to end before the socket
    // is closed.
    writer.join();
    EXPECT_EQ(got_bytes, total);
    sock_close(c);
}

// The app's side of the negotiation: a PC that answers its HELLO, one that falls back with an
// OPEN, and one of version 1 that never probes.
TEST_F(Apps, AnAppOfVersionTwoFallsBackToVersionOneWithAPcThatDoesNotAnswer) {
    SimHello pc;
    pc.max_payload = 65536;
    // Small on purpose: the 150 bytes sent below do not fit in it.
    pc.window = 100;
    Bytes probe = {'V', 'A', 'R', 'C', 'E', 'L', 'L', 'E'};
    Bytes pc_hello = encode_hello(pc);
    probe.insert(probe.end(), pc_hello.begin(), pc_hello.end());
    struct Case {
        const char *pc;
        bool probes, answers;
        int version;
    } cases[] = {{"version 2", true, true, 2},
                 {"probes, then opens without HELLO", true, false, 1},
                 {"version 1, no probe", false, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pc);
        auto app = std::make_shared<EchoApp>(false);
        // The 4096 is the app's own window, seen in its HELLO as 0x00, 0x10, 0, 0.
        app->speak_v2(4096);
        attach(app);
        if (c.probes) {
            send(encode_frame(0, SIM_CMD_DATA, probe));
            // Byte for byte: version 2, the largest payload it takes, its window.
            expect_frame(0, SIM_CMD_HELLO, Bytes{2, 0x00, 0x40, 0, 0, 0x00, 0x10, 0, 0});
        }
        if (c.answers) send(encode_frame(0, SIM_CMD_HELLO, pc_hello));
        send(encode_frame(2, SIM_CMD_OPEN));
        // More than the PC's window of 100 bytes: only a version 2 app holds the rest back.
        send(encode_frame(2, SIM_CMD_DATA, Bytes(150, 7)));
        // The version 2 app splits its reply inside a frame: 100 bytes go out and 50 are held. A
        // credit of 30 then releases exactly 30 and leaves 20.
        expect_frame(2, SIM_CMD_DATA, Bytes(c.version == 2 ? 100 : 150, 7));
        EXPECT_EQ(app->version(), c.version);
        if (c.version == 2) {
            EXPECT_EQ(app->held(2), 50u);
            send(encode_frame(2, SIM_CMD_CREDIT, encode_u32(30)));
            expect_frame(2, SIM_CMD_DATA, Bytes(30, 7));
            EXPECT_EQ(app->held(2), 20u);
        }
        // For version 2 this shows that the last 20 bytes stay held without further credit; for
        // the others, that the echo was complete.
        EXPECT_TRUE(receive(1, 50).empty());
        libusb_close(h);
        h = nullptr;
    }
}
