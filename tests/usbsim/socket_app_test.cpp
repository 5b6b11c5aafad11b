// The app in another process: transfers cross the socket as records, whole and in order, and
// the cable pulled is the end of the outside process's stream.
#include "sim_fixture.h"
#include "socket_app.h"

#include <cstring>

using namespace usbsim;

namespace {

constexpr int WAIT_MS = 10000;

// The test plays the outside process: it listens, the app connects, the test takes the socket.
struct SocketAppTest : SimTest {
    std::shared_ptr<SocketApp> app = std::make_shared<SocketApp>();
    sock_t listener = SOCK_INVALID, outside = SOCK_INVALID;
    libusb_device_handle *h = nullptr;

    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(net_startup(), 0);
        listener = sock_tcp4();
        ASSERT_NE(listener, SOCK_INVALID);
        ASSERT_EQ(sock_bind4(listener, "127.0.0.1", 0), 0);
        ASSERT_EQ(sock_listen(listener, 1), 0);
        ASSERT_EQ(app->connect("127.0.0.1", sock_local_port(listener)), 0);
        outside = sock_accept(listener);
        ASSERT_NE(outside, SOCK_INVALID);
        PhoneSpec spec;
        spec.app = app;
        Accessory acc;
        ASSERT_EQ(open_accessory(ctx, plug_accessory(spec), &acc), 0);
        h = acc.handle;
    }
    void TearDown() override {
        if (h) libusb_close(h);
        app->disconnect();
        if (outside != SOCK_INVALID) sock_close(outside);
        if (listener != SOCK_INVALID) sock_close(listener);
        net_cleanup();
        SimTest::TearDown();
    }

    int bulk_out(const Bytes &b, unsigned timeout_ms = 3000) {
        int got = 0;
        return libusb_bulk_transfer(h, 0x01, const_cast<unsigned char *>(b.data()),
                                    static_cast<int>(b.size()), &got, timeout_ms);
    }
    // Exactly n bytes from the app's socket, or fewer when the stream ends or time runs out.
    Bytes take(std::size_t n) {
        Bytes b(n);
        std::size_t have = 0;
        while (have < n && sock_wait_readable(outside, WAIT_MS) == 1) {
            long r = sock_recv(outside, b.data() + have, n - have);
            if (r <= 0) break;
            have += static_cast<std::size_t>(r);
        }
        b.resize(have);
        return b;
    }
    Bytes take_record() {
        Bytes h4 = take(4);
        if (h4.size() != 4) return Bytes{0xEE};
        std::size_t n = h4[0] | h4[1] << 8 | h4[2] << 16 | static_cast<std::size_t>(h4[3]) << 24;
        return take(n);
    }
    void give_record(const Bytes &b) {
        Bytes r{static_cast<std::uint8_t>(b.size()), static_cast<std::uint8_t>(b.size() >> 8),
                static_cast<std::uint8_t>(b.size() >> 16),
                static_cast<std::uint8_t>(b.size() >> 24)};
        r.insert(r.end(), b.begin(), b.end());
        ASSERT_EQ(sock_send(outside, r.data(), r.size()), static_cast<long>(r.size()));
    }
};

Bytes pattern(std::size_t n, int seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++)
        b[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(seed));
    return b;
}

}  // namespace

TEST_F(SocketAppTest, EachBulkOutTransferReachesTheOutsideProcessAsOneRecord) {
    Bytes big = pattern(20000, 1), small = pattern(5, 2);
    ASSERT_EQ(bulk_out(big), 0);
    ASSERT_EQ(bulk_out(small), 0);
    EXPECT_EQ(take_record(), big);
    EXPECT_EQ(take_record(), small);
}

TEST_F(SocketAppTest, EachRecordIsOneWriteOfTheAppThatEndsABulkInRead) {
    Bytes a = pattern(700, 3), b = pattern(300, 4);
    give_record(a);
    give_record(b);
    ASSERT_TRUE(wait_until([&] { return app->in_pending_reads() == 2; }, WAIT_MS));
    unsigned char buf[65536];
    int got = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, WAIT_MS), 0);
    EXPECT_EQ(Bytes(buf, buf + got), a);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, WAIT_MS), 0);
    EXPECT_EQ(Bytes(buf, buf + got), b);
}

TEST_F(SocketAppTest, DisconnectIsTheEndOfTheOutsideProcesssStream) {
    app->disconnect();
    EXPECT_FALSE(app->connected());
    EXPECT_EQ(take(1).size(), 0u);
    // Nobody takes the transfers now: they are dropped, as on a phone without the app.
    EXPECT_EQ(bulk_out(pattern(100, 5)), 0);
}

TEST_F(SocketAppTest, AnOutsideProcessThatDoesNotReadMakesBulkOutTransfersTimeOut) {
    Bytes frame = pattern(16395, 6);
    int sent = 0, r = 0;
    // Socket buffers and the app's own queue fill first; a phone that does not read is seen as
    // OUT transfers that wait out their time-out.
    while (sent < 4000 && (r = bulk_out(frame, 200)) == 0)
        sent++;
    ASSERT_EQ(r, LIBUSB_ERROR_TIMEOUT) << sent << " transfers went through";
    for (int i = 0; i < sent; i++)
        ASSERT_EQ(take_record(), frame) << i;
    EXPECT_EQ(bulk_out(frame), 0);
    EXPECT_EQ(take_record(), frame);
}
