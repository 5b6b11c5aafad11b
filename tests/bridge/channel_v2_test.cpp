// Frame protocol version 2 over a running channel: the negotiation and its fallback, the credit
// windows both ways, half-close, connections the phone opens, and frames the PC does not know.
#include "channel_fixture.h"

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
