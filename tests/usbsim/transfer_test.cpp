// Bulk transfers across threads: blocking, waking on unplug, boundaries, the link model.
#include "sim_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace usbsim;

namespace {

typedef std::chrono::steady_clock Clock;

// One device at a time, with bulk IN at 0x81 and bulk OUT at 0x01, opened as h. The app outlives
// the devices, so a test may plug again and keep the same app. A test that closes h itself must
// set it to null, or TearDown closes it a second time.
struct Transfer : SimTest {
    std::shared_ptr<App> app = std::make_shared<App>();
    int id = 0;
    libusb_device_handle *h = nullptr;

    void plug_with(const DeviceSpec &base = DeviceSpec()) {
        // Works on a copy: the caller chooses link, gone_error or in_reads through base, while
        // interfaces and app are always replaced here.
        DeviceSpec s = base;
        s.interfaces = {vendor_interface(0xFF, 0, {bulk_in(0x81), bulk_out(0x01)})};
        s.app = app;
        id = plug(s);
        Accessory acc;
        ASSERT_EQ(open_accessory(ctx, id, &acc), 0);
        EXPECT_EQ(acc.ep_in, 0x81);
        EXPECT_EQ(acc.ep_out, 0x01);
        h = acc.handle;
    }
    void TearDown() override {
        if (h) {
            libusb_release_interface(h, 0);
            libusb_close(h);
        }
        // Checked after the close above, so a handle the test opened and forgot shows up as a
        // failure.
        EXPECT_EQ(open_handles(), 0);
        SimTest::TearDown();
    }
    // Returns the libusb code and leaves in out just the bytes the call reported, so a read that
    // timed out can still carry data. A got that stays at -1 gives an empty result. A timeout_ms
    // of 0 means no time limit, as in libusb.
    int read(Bytes *out, int len, int timeout_ms) {
        out->assign(static_cast<std::size_t>(len), 0);
        int got = -1;
        int r = libusb_bulk_transfer(h, 0x81, out->data(), len, &got, timeout_ms);
        out->resize(static_cast<std::size_t>(got < 0 ? 0 : got));
        return r;
    }
    int write(const Bytes &b, int timeout_ms, int *got) {
        // libusb takes one non-const buffer type for both directions; an OUT transfer only reads
        // from it, so the cast does not expose b to a change.
        return libusb_bulk_transfer(h, 0x01, const_cast<unsigned char *>(b.data()),
                                    static_cast<int>(b.size()), got, timeout_ms);
    }
};

// Runs fn on a thread and reports its result once it returns.
struct Async {
    // Set after result is stored, so a test can poll it without blocking. result itself is read
    // after the join in get(), which orders the two threads.
    std::atomic<int> done{0};
    int result = 0;
    std::thread t;
    explicit Async(std::function<int()> fn) {
        // The thread keeps a pointer to this object and often references to the test's locals, so
        // those locals must be declared before the Async: it is then destroyed, and joined, first.
        t = std::thread([this, fn] {
            result = fn();
            done = 1;
        });
    }
    ~Async() {
        if (t.joinable()) t.join();
    }
    // Call it once: a second join of the same thread throws.
    int get() {
        t.join();
        return result;
    }
};

}  // namespace

TEST_F(Transfer, ReadBlocksUntilBytesAreQueuedAndEndsAtAShortPacket) {
    plug_with();
    Bytes got;
    Async reader([&] { return read(&got, 65536, 0); });
    // The reader may or may not be waiting yet; either way it must get exactly this write.
    app->queue_in(Bytes{1, 2, 3});
    ASSERT_EQ(reader.get(), 0);
    EXPECT_EQ(got, (Bytes{1, 2, 3}));

    // The sizes cut the five bytes into writes of 2, 2 and the remaining 1. Each is shorter than a
    // packet, so each ends a read although the buffer has room.
    app->queue_in(Bytes{9, 8, 7, 6, 5}, {2, 2});
    ASSERT_EQ(read(&got, 64, 100), 0);
    EXPECT_EQ(got, (Bytes{9, 8}));
    ASSERT_EQ(read(&got, 64, 100), 0);
    EXPECT_EQ(got, (Bytes{7, 6}));
    ASSERT_EQ(read(&got, 1, 100), 0);
    EXPECT_EQ(got, (Bytes{5}));
    app->queue_in(Bytes{});
    ASSERT_EQ(read(&got, 64, 100), 0) << "a queued zero-length read";
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(app->wait_in_drained(0));
}

// Each byte depends on its absolute position, so numbered(1464, 1536) equals the tail of
// numbered(3000). As 7 is odd, the values repeat only after 256 bytes.
Bytes numbered(std::size_t n, std::size_t from = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++)
        b[i] = static_cast<std::uint8_t>((from + i) * 7);
    return b;
}

TEST_F(Transfer, AWriteThatFillsItsLastPacketRunsIntoTheNextOne) {
    plug_with();
    // 1024 bytes end on a full packet: the read goes on into the next write, which ends short.
    Bytes all = numbered(1024 + 100);
    // Two writes, 1024 and 100 bytes: two full 512-byte packets, then a short one that ends the
    // read at 1124 bytes.
    app->queue_in(all, {1024});
    Bytes got;
    ASSERT_EQ(read(&got, 65536, 1000), 0);
    EXPECT_EQ(got, all);

    // A zero-length packet after a full one ends the read there.
    app->queue_in(numbered(512));
    // Without this empty write the read would run on into the 9 and return 513 bytes.
    app->queue_in(Bytes{});
    app->queue_in(Bytes{9});
    ASSERT_EQ(read(&got, 65536, 1000), 0);
    EXPECT_EQ(got, numbered(512));
    ASSERT_EQ(read(&got, 65536, 1000), 0);
    EXPECT_EQ(got, Bytes{9});

    // A full buffer ends a read anywhere, also inside a write.
    app->queue_in(numbered(3000), {512, 512});
    // The writes are 512, 512 and 1976 bytes. A 1536-byte buffer fills 512 bytes into the third,
    // leaving 1464: two full packets and a short one of 440, which ends the next read.
    ASSERT_EQ(read(&got, 1536, 1000), 0);
    EXPECT_EQ(got, numbered(1536));
    ASSERT_EQ(read(&got, 65536, 1000), 0);
    EXPECT_EQ(got, numbered(1464, 1536));
}

TEST_F(Transfer, AReadThatTookFullPacketsTimesOutWithThem) {
    plug_with();
    // Four full packets and no short one, so the read keeps waiting for more until its time is up.
    app->queue_in(numbered(2048));
    Bytes got;
    auto t0 = Clock::now();
    EXPECT_EQ(read(&got, 65536, 50), LIBUSB_ERROR_TIMEOUT);
    // Only a lower bound: a busy machine can stretch the wait but not shorten it.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
    EXPECT_EQ(got, numbered(2048)) << "the bytes taken are reported with the time-out";
    EXPECT_EQ(app->in_pending_bytes(), 0u) << "and are gone from the phone";
}

TEST_F(Transfer, PerWriteReadsEndAtEveryWrite) {
    DeviceSpec s;
    s.in_reads = InReads::PerWrite;
    plug_with(s);
    // Both writes are exactly one full packet, which would not end a read in the default mode;
    // here the write boundary alone does.
    app->queue_in(numbered(1024), {512});
    Bytes got;
    ASSERT_EQ(read(&got, 65536, 100), 0);
    EXPECT_EQ(got, numbered(512));
    ASSERT_EQ(read(&got, 65536, 100), 0);
    EXPECT_EQ(got, numbered(512, 512));
}

TEST_F(Transfer, AWriteLargerThanTheBufferIsReadInParts) {
    plug_with();
    Bytes big(1000);
    for (std::size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<std::uint8_t>(i);
    app->queue_in(big);
    Bytes a, b;
    ASSERT_EQ(read(&a, 600, 100), 0);
    ASSERT_EQ(read(&b, 600, 100), 0);
    ASSERT_EQ(a.size(), 600u);
    ASSERT_EQ(b.size(), 400u);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, big);
}

TEST_F(Transfer, ReadTimesOutAfterItsTimeWithNothing) {
    plug_with();
    Bytes got;
    auto t0 = Clock::now();
    EXPECT_EQ(read(&got, 64, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
    EXPECT_TRUE(got.empty());
}

TEST_F(Transfer, UnplugWakesABlockedReadAndABlockedWrite) {
    struct Case {
        int gone_error;
    } cases[] = {{LIBUSB_ERROR_NO_DEVICE}, {LIBUSB_ERROR_IO}};
    for (const Case &k : cases) {
        DeviceSpec s;
        s.gone_error = k.gone_error;
        plug_with(s);
        app->hold_out(true);
        Bytes got;
        int wrote = -1;
        Async reader([&] { return read(&got, 64, 0); });
        Async writer([&] { return write(Bytes(20, 1), 0, &wrote); });
        // The counts are per device id, so each round starts from zero. Waiting for both calls
        // makes sure the unplug meets transfers already begun, not ones that start afterwards.
        ASSERT_TRUE(wait_until(
            [&] { return calls(id, Call::BulkIn) == 1 && calls(id, Call::BulkOut) == 1; }, 10000));
        EXPECT_FALSE(reader.done || writer.done) << "both wait forever for data or the link";
        unplug(id);
        EXPECT_EQ(reader.get(), k.gone_error);
        EXPECT_EQ(writer.get(), k.gone_error);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(wrote, 0);
        EXPECT_EQ(app->out_transfer_count(), 0u);
        libusb_close(h);
        h = nullptr;
        app->hold_out(false);
    }
}

TEST_F(Transfer, ClosingAHandleWithAReadInFlightIsMisuse) {
    plug_with();
    Bytes got;
    Async reader([&] { return read(&got, 64, 0); });
    // The read must have picked up h before it is closed and set to null below.
    ASSERT_TRUE(wait_until([&] { return calls(id, Call::BulkIn) == 1; }, 10000));
    libusb_close(h);
    h = nullptr;
    EXPECT_EQ(misuse().size(), 1u);
    expected_misuse = 1;
    // The read has no time limit and no data is coming, so the unplug is what lets the thread
    // finish.
    unplug(id);
    EXPECT_EQ(reader.get(), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(Transfer, WritesFromManyThreadsArriveWholeAndOneAtATime) {
    plug_with();
    // Fifty transfers keep the number within byte 1. Sizes run from 2 to 1818 bytes (2 + 49 * 37 +
    // 3), so both marker bytes always fit.
    const int threads = 4, per_thread = 50;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                // Byte 0 names the thread, byte 1 the transfer; sizes vary up to 3 kB.
                Bytes b(static_cast<std::size_t>(2 + (i * 37 + t) % 3000),
                        static_cast<std::uint8_t>(t));
                b[1] = static_cast<std::uint8_t>(i);
                int got = 0;
                EXPECT_EQ(write(b, 5000, &got), 0);
                EXPECT_EQ(got, static_cast<int>(b.size()));
            }
        });
    for (auto &t : ts)
        t.join();
    std::vector<Bytes> seen = app->out_transfers();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
    // For each thread, the number its next transfer must carry; the expected size is worked out
    // from it too.
    int next[threads] = {};
    for (const Bytes &b : seen) {
        int t = b[0];
        ASSERT_LT(t, threads);
        EXPECT_EQ(b[1], next[t]) << "each thread's transfers arrive in its order";
        EXPECT_EQ(b.size(), static_cast<std::size_t>(2 + (next[t] * 37 + t) % 3000));
        for (std::size_t i = 2; i < b.size(); i++)
            ASSERT_EQ(b[i], t) << "a transfer is never mixed with another";
        next[t]++;
    }
}

TEST_F(Transfer, AHeldAppMakesWritesWaitAndTimeOut) {
    plug_with();
    app->hold_out(true);
    int got = -1;
    auto t0 = Clock::now();
    EXPECT_EQ(write(Bytes(10, 1), 50, &got), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
    EXPECT_EQ(got, 0);
    Async writer([&] { return write(Bytes(10, 2), 0, &got); });
    // Two, because the write that timed out is counted as well.
    ASSERT_TRUE(wait_until([&] { return calls(id, Call::BulkOut) == 2; }, 10000));
    app->hold_out(false);
    EXPECT_EQ(writer.get(), 0);
    // The timed-out write left nothing behind in the app.
    EXPECT_EQ(app->out_transfers(), (std::vector<Bytes>{Bytes(10, 2)}));
}

TEST_F(Transfer, AShortWriteFailsWithTheBytesThatMoved) {
    plug_with();
    // Each injection is used up by one write, in the order given, so the third write goes through
    // whole. The bytes that moved still reach the app as a transfer of their own.
    inject_short_write(id, 4);
    inject_short_write(id, 1, 1, LIBUSB_ERROR_IO);
    int got = -1;
    EXPECT_EQ(write(Bytes{1, 2, 3, 4, 5, 6}, 100, &got), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(write(Bytes{7, 8}, 100, &got), LIBUSB_ERROR_IO);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(write(Bytes{9}, 100, &got), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(app->out_transfers(), (std::vector<Bytes>{Bytes{1, 2, 3, 4}, Bytes{7}, Bytes{9}}));
}

TEST_F(Transfer, ALimitedLinkTakesItsTimeAndAnIdealOneDoesNot) {
    DeviceSpec s;
    Link l;
    l.out_bytes_per_sec = 1e6;  // 1 MB/s: 100 kB take 100 ms
    l.in_bytes_per_sec = 1e6;
    s.link = l;
    plug_with(s);
    int got = 0;
    auto t0 = Clock::now();
    ASSERT_EQ(write(Bytes(100000, 1), 0, &got), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
    // 50000 bytes are 97 full packets and 336 bytes, so the read ends on a short packet after
    // about 50 ms at this rate.
    app->queue_in(Bytes(50000, 2));
    Bytes in;
    t0 = Clock::now();
    ASSERT_EQ(read(&in, 65536, 0), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
    EXPECT_EQ(in.size(), 50000u);

    // USB 2.0 high speed: 13 packets of 512 bytes per 125 us.
    Link hs = Link::usb2_high_speed();
    // 125 us frames come 8000 times a second, which gives 53,248,000 bytes per second.
    EXPECT_DOUBLE_EQ(hs.out_bytes_per_sec, 512.0 * 13 * 8000);
    EXPECT_EQ(hs.packet_size, 512);
}

TEST_F(Transfer, ATransferCostsWholePackets) {
    DeviceSpec s;
    s.link.out_bytes_per_sec = 51200;  // 512-byte packets: 10 ms each
    s.link.packet_size = 512;
    plug_with(s);
    int got = 0;
    auto t0 = Clock::now();
    // 11 bytes cost one packet and 513 cost two, 30 ms together. Charged by the byte, the 524
    // bytes would take only about 10 ms.
    ASSERT_EQ(write(Bytes(11, 1), 0, &got), 0);
    ASSERT_EQ(write(Bytes(513, 1), 0, &got), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30)) << "one packet, then two";
}

TEST_F(Transfer, UnplugDuringALinkDelayFailsTheTransfer) {
    DeviceSpec s;
    s.link.out_bytes_per_sec = 1000;  // 10 s for 10 kB: only an unplug ends it early
    plug_with(s);
    int got = -1;
    Async writer([&] { return write(Bytes(10000, 1), 0, &got); });
    ASSERT_TRUE(wait_until([&] { return calls(id, Call::BulkOut) == 1; }, 10000));
    unplug(id);
    EXPECT_EQ(writer.get(), LIBUSB_ERROR_NO_DEVICE);
    // A transfer cut off during its delay is not handed to the app, not even in part.
    EXPECT_EQ(app->out_transfer_count(), 0u);
}
