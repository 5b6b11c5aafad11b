// Asynchronous transfers: callbacks only in event handling, order per direction, cancel,
// time-outs and unplugs that keep whole packets, misuse, waking, the link model's queueing.
#include "sim_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

using namespace usbsim;

namespace {

typedef std::chrono::steady_clock Clock;

// An upper bound on waiting rather than a delay: handle_until returns as soon as its count is
// reached, so only a failing test spends the full ten seconds.
const int WAIT_MS = 10000;

// Copied from the transfer while its callback runs, because a transfer flagged to free itself is
// gone afterwards. After that, t may serve only as an identity to compare, not to be followed.
struct Seen {
    libusb_transfer *t;
    int status;
    int length;
    libusb_device_handle *handle;
    std::thread::id thread;
};

// Fixture for one plugged device with one bulk pipe each way. Tests submit through write and read,
// the simulator moves the bytes, and on_done appends to seen once some thread handles events, so a
// test calls handle_until before it looks at results.
struct Async : SimTest {
    std::shared_ptr<App> app = std::make_shared<App>();
    int id = 0;
    libusb_device_handle *h = nullptr;
    // push_back on a deque leaves existing elements where they are, so the data pointer given to
    // libusb stays good however many transfers follow.
    std::deque<Bytes> buffers;  // stable addresses for transfers in flight
    // Freed in TearDown. A transfer that is freed earlier, by its flags or by the test itself,
    // must stay out of this list or it would be freed twice.
    std::vector<libusb_transfer *> owned;
    std::mutex mu;           // guards seen
    std::vector<Seen> seen;  // callbacks in the order they ran

    // Keeps the link and gone_error of base but overwrites its interfaces and app. A test that
    // wants another app must assign the member first. Calling it again replaces id and h, so the
    // previous handle has to be closed before that.
    void plug_with(const DeviceSpec &base = DeviceSpec()) {
        DeviceSpec s = base;
        s.interfaces = {vendor_interface(0xFF, 0, {bulk_in(0x81), bulk_out(0x01)})};
        s.app = app;
        id = plug(s);
        Accessory acc;
        ASSERT_EQ(open_accessory(ctx, id, &acc), 0);
        h = acc.handle;
    }
    // The order matters: callbacks must all have run before the transfers are freed, and the
    // handle closes last. A test that closes h itself sets it to null so that it is not closed
    // again here.
    void TearDown() override {
        // A transfer counts as in flight until its callback has run, even if its bytes moved long
        // ago, so each test must handle events for everything it submitted.
        EXPECT_EQ(transfers_in_flight(), 0);
        for (libusb_transfer *t : owned)
            libusb_free_transfer(t);
        EXPECT_EQ(transfers(), 0);
        if (h) libusb_close(h);
        EXPECT_EQ(open_handles(), 0);
        SimTest::TearDown();
    }
    // Runs on whichever thread is handling events, hence the lock and the recorded thread id. The
    // fixture travels in user_data because a C callback has no object of its own.
    static void LIBUSB_CALL on_done(libusb_transfer *t) {
        auto *self = static_cast<Async *>(t->user_data);
        std::lock_guard<std::mutex> lock(self->mu);
        self->seen.push_back(
            Seen{t, t->status, t->actual_length, t->dev_handle, std::this_thread::get_id()});
    }
    // Prepares a transfer without submitting it, for tests that submit from another thread or
    // expect the submission to fail. The handle is the value of h at this moment, and a time-out
    // of 0 means none.
    libusb_transfer *make(unsigned char ep, const Bytes &bytes, unsigned int timeout_ms) {
        buffers.push_back(bytes);
        libusb_transfer *t = libusb_alloc_transfer(0);
        owned.push_back(t);
        libusb_fill_bulk_transfer(t, h, ep, buffers.back().data(),
                                  static_cast<int>(buffers.back().size()), &Async::on_done, this,
                                  timeout_ms);
        return t;
    }
    libusb_transfer *submit(unsigned char ep, const Bytes &bytes, unsigned int timeout_ms = 0) {
        libusb_transfer *t = make(ep, bytes, timeout_ms);
        EXPECT_EQ(libusb_submit_transfer(t), 0);
        return t;
    }
    libusb_transfer *write(const Bytes &b, unsigned int timeout_ms = 0) {
        return submit(0x01, b, timeout_ms);
    }
    libusb_transfer *read(std::size_t len, unsigned int timeout_ms = 0) {
        // The length is the room offered, not the amount expected. The 0xEE filler makes bytes the
        // device never wrote differ from the small test payloads.
        return submit(0x81, Bytes(len, 0xEE), timeout_ms);
    }
    std::size_t seen_count() {
        std::lock_guard<std::mutex> lock(mu);
        return seen.size();
    }
    // Handles events until n callbacks have run in all.
    bool handle_until(std::size_t n) {
        // The count n is a running total since the test began, not the number of new callbacks. A
        // test that already saw 2 and wants 1 more passes 3.
        auto deadline = Clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (seen_count() < n && Clock::now() < deadline) {
            // Waits in slices of 100 ms, so the deadline is looked at again even when no event
            // arrives.
            timeval tv{0, 100000};
            EXPECT_EQ(libusb_handle_events_timeout(ctx, &tv), 0);
        }
        return seen_count() >= n;
    }
    // The pointer leads into the vector and outlives the lock, so it is good only until another
    // callback appends to seen. Gives null if the callback has not run.
    const Seen *seen_of(libusb_transfer *t) {
        std::lock_guard<std::mutex> lock(mu);
        for (const Seen &s : seen)
            if (s.t == t) return &s;
        return nullptr;
    }
    // Takes only the bytes reported as moved; the filler behind them is left out.
    static Bytes got(const libusb_transfer *t) {
        return Bytes(t->buffer, t->buffer + t->actual_length);
    }
};

Bytes numbered(std::size_t n, std::size_t from = 0) {
    // Each byte is its position times 7, modulo 256: numbered(3, 1) gives 7, 14, 21. As 7 is odd,
    // 256 neighbouring bytes all differ, so a shifted or lost byte shows up in a comparison.
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++)
        b[i] = static_cast<std::uint8_t>((from + i) * 7);
    return b;
}

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Runs fn on a thread; done once it returns.
struct Runner {
    // Set after result is written, so a thread that reads 1 here may also read result without
    // joining first.
    std::atomic<int> done{0};
    int result = 0;
    std::thread t;
    explicit Runner(std::function<int()> fn) {
        // The thread starts in the constructor body, when done and result are already initialised;
        // it uses both through this.
        t = std::thread([this, fn] {
            result = fn();
            done = 1;
        });
    }
    ~Runner() {
        // Joins even when a failed assertion leaves the test early, since destroying a joinable
        // std::thread ends the process. The function given must therefore return sooner or later.
        if (t.joinable()) t.join();
    }
};

}  // namespace

TEST_F(Async, CallbacksRunOnlyInsideEventHandling) {
    plug_with();
    libusb_transfer *w = write(numbered(100));
    app->queue_in(Bytes{1, 2, 3});
    // Three bytes into room for 64: the short packet ends the read without filling the buffer.
    libusb_transfer *r = read(64);
    // Pending counts fall to zero when the transfers end on the pipes, with no thread handling
    // events. The in-flight count below stays at 2 because the callbacks are still owed.
    ASSERT_TRUE(wait_until(
        [&] { return pending_transfers(id, false) == 0 && pending_transfers(id, true) == 0; },
        WAIT_MS));
    EXPECT_EQ(app->out_transfers(), std::vector<Bytes>{numbered(100)}) << "the phone has it";
    EXPECT_EQ(seen_count(), 0u) << "but no callback ran outside event handling";
    EXPECT_EQ(transfers_in_flight(), 2);

    ASSERT_TRUE(handle_until(2));
    for (libusb_transfer *t : {w, r}) {
        const Seen *s = seen_of(t);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->status, LIBUSB_TRANSFER_COMPLETED);
        EXPECT_EQ(s->thread, std::this_thread::get_id());
    }
    EXPECT_EQ(seen_of(w)->length, 100);
    EXPECT_EQ(got(r), (Bytes{1, 2, 3}));
}

// An app that takes the PC's writes in the submitting thread, noting the thread of each.
// With hold_first(), the first write waits inside the app until release().
class InlineApp : public App {
  public:
    InlineApp() { takes_out_inline_ = true; }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }
    void hold_first() { held_ = 1; }
    bool holding() { return held_ == 2; }
    // Changes the state under the mutex, so the writer cannot miss the notification between
    // testing its condition and going to sleep.
    void release() {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = 0;
        cv_.notify_all();
    }

  protected:
    void on_out_transfer(const std::uint8_t *, std::size_t) override {
        std::unique_lock<std::mutex> lock(mu_);
        // Noted before the wait, so a held write is already listed. The wait gives up the mutex,
        // which lets threads() and release() get in meanwhile.
        threads_.push_back(std::this_thread::get_id());
        if (held_ == 1) held_ = 2;
        cv_.wait(lock, [this] { return held_ == 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    // 0 lets writes through, 1 means the next write is to be held, 2 means a write is waiting
    // inside. Atomic because hold_first and holding touch it without the mutex.
    std::atomic<int> held_{0};
    std::vector<std::thread::id> threads_;
};

TEST_F(Async, WritesAnAppTakesInlineMoveInTheSubmissionAndStillCompleteOnlyInEventHandling) {
    auto inline_app = std::make_shared<InlineApp>();
    // Must come before plug_with, which copies app into the device's spec. The typed pointer is
    // kept for threads().
    app = inline_app;
    plug_with();
    std::vector<libusb_transfer *> outs;
    for (std::uint8_t i = 0; i < 3; i++)
        outs.push_back(write(numbered(100u + i, i)));
    // Taken by the time each submission returned, by this thread, in order.
    std::vector<Bytes> want{numbered(100, 0), numbered(101, 1), numbered(102, 2)};
    EXPECT_EQ(app->out_transfers(), want);
    EXPECT_EQ(inline_app->threads(), std::vector<std::thread::id>(3, std::this_thread::get_id()));
    EXPECT_EQ(seen_count(), 0u) << "no callback ran inside a submission";
    // A phone that takes nothing: the write waits on the pipe as any other, and its worker
    // moves it once the phone takes again.
    app->hold_out(true);
    outs.push_back(write(numbered(5, 9)));
    // Read straight after the submission: still the three earlier writes, so this one was queued
    // rather than taken inline.
    EXPECT_EQ(app->out_transfer_count(), 3u);
    app->hold_out(false);
    ASSERT_TRUE(handle_until(4));
    ASSERT_EQ(inline_app->threads().size(), 4u);
    // The fourth write ran on another thread, unlike the first three, which shows that the
    // submission did not carry it.
    EXPECT_NE(inline_app->threads()[3], std::this_thread::get_id());
    std::vector<libusb_transfer *> order;
    for (const Seen &s : seen) {
        EXPECT_EQ(s.status, LIBUSB_TRANSFER_COMPLETED);
        order.push_back(s.t);
    }
    EXPECT_EQ(order, outs);
}

TEST_F(Async, AWriteQueuedBehindOneTakenInlineMovesOnceThatOneHasEnded) {
    auto inline_app = std::make_shared<InlineApp>();
    app = inline_app;
    plug_with();
    inline_app->hold_first();
    // Built here so that the second thread does nothing but submit; that submission blocks inside
    // the app until release().
    libusb_transfer *first = make(0x01, numbered(10), 0);
    Runner submitter([first] { return libusb_submit_transfer(first); });
    // Without this wait the second write could be submitted first, and nothing would be queued
    // behind an inline one.
    ASSERT_TRUE(wait_until([&] { return inline_app->holding(); }, WAIT_MS));
    libusb_transfer *second = write(numbered(20, 1));  // behind the one its app still takes
    inline_app->release();
    ASSERT_TRUE(handle_until(2)) << "the second write was left queued";
    // Joined before result is read, as the callback may run before the submitting call has
    // returned.
    submitter.t.join();
    EXPECT_EQ(submitter.result, 0);
    EXPECT_EQ(seen[0].t, first);
    EXPECT_EQ(seen[1].t, second);
    EXPECT_EQ(app->out_transfers(), (std::vector<Bytes>{numbered(10), numbered(20, 1)}));
}

TEST_F(Async, EachDirectionEndsInSubmissionOrder) {
    plug_with();
    app->hold_out(true);  // everything queues up first
    std::vector<libusb_transfer *> outs, ins;
    for (std::uint8_t i = 0; i < 6; i++)
        outs.push_back(write(Bytes(1 + i * 300u, i)));
    for (int i = 0; i < 4; i++)
        ins.push_back(read(4096));
    // Packets of 10 to 13 bytes are short ones, so each ends exactly one of the 4096-byte reads
    // instead of running together in the first.
    for (std::uint8_t i = 0; i < 4; i++)
        app->queue_in(Bytes(10u + i, static_cast<std::uint8_t>(0x40 + i)));
    app->hold_out(false);
    ASSERT_TRUE(handle_until(10));

    std::vector<Bytes> arrived = app->out_transfers();
    ASSERT_EQ(arrived.size(), 6u);
    // Split by direction because the order is promised within each pipe only; how the two
    // interleave is left open.
    std::vector<libusb_transfer *> out_order, in_order;
    for (const Seen &s : seen) {
        EXPECT_EQ(s.status, LIBUSB_TRANSFER_COMPLETED);
        ((s.t->endpoint & LIBUSB_ENDPOINT_IN) ? in_order : out_order).push_back(s.t);
    }
    EXPECT_EQ(out_order, outs);
    EXPECT_EQ(in_order, ins);
    for (std::uint8_t i = 0; i < 6; i++)
        EXPECT_EQ(arrived[i], Bytes(1 + i * 300u, i));
    for (std::uint8_t i = 0; i < 4; i++)
        EXPECT_EQ(got(ins[i]), Bytes(10u + i, static_cast<std::uint8_t>(0x40 + i)));
}

TEST_F(Async, CancelEndsATransferWithWhatHadMoved) {
    plug_with();
    // Queued behind a phone that takes nothing: cancelled with nothing moved.
    app->hold_out(true);
    libusb_transfer *queued = write(numbered(50));
    ASSERT_TRUE(wait_until([&] { return calls(id, Call::BulkOut) == 1; }, WAIT_MS));
    EXPECT_EQ(libusb_cancel_transfer(queued), 0);
    EXPECT_EQ(libusb_cancel_transfer(queued), LIBUSB_ERROR_NOT_FOUND) << "already cancelled";
    app->hold_out(false);

    // A read that took two full packets and waits for more keeps them.
    app->queue_in(numbered(1024));
    libusb_transfer *reading = read(8192);
    // The phone's queue is empty once both 512-byte packets have moved. Cancelling sooner could
    // end the read with less than the 1024 bytes checked below.
    ASSERT_TRUE(wait_until([&] { return app->in_pending_bytes() == 0; }, WAIT_MS));
    EXPECT_EQ(libusb_cancel_transfer(reading), 0);

    // One that has ended, its callback not yet called, can no longer be cancelled.
    libusb_transfer *ended = write(numbered(20));
    ASSERT_TRUE(app->wait_out_transfers(1, WAIT_MS));
    // The app may have the data slightly before the transfer counts as ended, so both are awaited
    // before the cancel that must come too late.
    ASSERT_TRUE(wait_until([&] { return pending_transfers(id, false) == 0; }, WAIT_MS));
    EXPECT_EQ(libusb_cancel_transfer(ended), LIBUSB_ERROR_NOT_FOUND);

    ASSERT_TRUE(handle_until(3));
    EXPECT_EQ(seen_of(queued)->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(seen_of(queued)->length, 0);
    EXPECT_EQ(seen_of(reading)->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(got(reading), numbered(1024));
    EXPECT_EQ(seen_of(ended)->status, LIBUSB_TRANSFER_COMPLETED);
    // Only the last write is there: the cancelled one did not reach the phone even after it took
    // data again.
    EXPECT_EQ(app->out_transfers(), std::vector<Bytes>{numbered(20)});
}

TEST_F(Async, ATimeOutKeepsTheWholePacketsThatMoved) {
    DeviceSpec s;
    s.link.out_bytes_per_sec = 102400;  // 512-byte packets: 5 ms each
    s.link.packet_size = 512;
    plug_with(s);
    // The time-outs leave the pipe workers a second to start moving bytes, however busy the
    // machine; only then do they cut the transfers off.
    // A read that took full packets and found no short one.
    app->queue_in(numbered(2048));
    // 2048 bytes are four full packets, so nothing marks the end of the data and the read waits
    // until its time-out.
    libusb_transfer *r = read(65536, 1000);
    // A write cut off on the wire, 800 packets (4 s) long.
    libusb_transfer *w = write(numbered(800 * 512), 1000);
    ASSERT_TRUE(handle_until(2));
    EXPECT_EQ(seen_of(r)->status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(got(r), numbered(2048));
    EXPECT_EQ(app->in_pending_bytes(), 0u);
    EXPECT_EQ(seen_of(w)->status, LIBUSB_TRANSFER_TIMED_OUT);
    // At 5 ms a packet, one second lets through at most about 200 of the 800 packets, so the
    // length lies strictly between none and all.
    int moved = seen_of(w)->length;
    EXPECT_EQ(moved % 512, 0);
    EXPECT_GT(moved, 0);
    EXPECT_LT(moved, 800 * 512);
    EXPECT_EQ(app->out_transfers(),
              moved ? std::vector<Bytes>{numbered(static_cast<std::size_t>(moved))}
                    : std::vector<Bytes>())
        << "the device got exactly the packets reported";

    // Queued behind a held phone: the one with a time-out ends, the one without waits on.
    app->hold_out(true);
    libusb_transfer *patient = write(numbered(10));
    // The write ahead of it has no time-out and stays put, so this also shows that a transfer can
    // expire without being at the head of the queue.
    libusb_transfer *hasty = write(numbered(11), 30);
    ASSERT_TRUE(handle_until(3));
    EXPECT_EQ(seen_of(hasty)->status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(pending_transfers(id, false), 1);
    app->hold_out(false);
    ASSERT_TRUE(handle_until(4));
    EXPECT_EQ(seen_of(patient)->status, LIBUSB_TRANSFER_COMPLETED);
}

TEST_F(Async, UnplugEndsEveryTransferAndLaterSubmissionsFail) {
    struct Case {
        int gone_error;
        int status;
    } cases[] = {{LIBUSB_ERROR_NO_DEVICE, LIBUSB_TRANSFER_NO_DEVICE},
                 {LIBUSB_ERROR_IO, LIBUSB_TRANSFER_ERROR}};
    for (const Case &k : cases) {
        DeviceSpec s;
        s.gone_error = k.gone_error;
        plug_with(s);
        app->hold_out(true);
        std::vector<libusb_transfer *> all = {write(numbered(10)), write(numbered(20)), read(512),
                                              read(512)};
        ASSERT_TRUE(wait_until(
            [&] { return pending_transfers(id, false) == 2 && pending_transfers(id, true) == 2; },
            WAIT_MS));
        unplug(id);
        // Results of earlier rounds remain in seen, so the target is what is there now plus the
        // four of this round.
        ASSERT_TRUE(handle_until(seen.size() + 4));
        for (libusb_transfer *t : all) {
            EXPECT_EQ(seen_of(t)->status, k.status);
            EXPECT_EQ(seen_of(t)->length, 0);
        }
        // Uses make because submit expects success, while this submission must return the error
        // configured for the device.
        libusb_transfer *late = make(0x01, numbered(5), 0);
        EXPECT_EQ(libusb_submit_transfer(late), k.gone_error);
        app->hold_out(false);
        EXPECT_EQ(app->out_transfer_count(), 0u) << "nothing reaches a phone that has left";
        libusb_close(h);
        h = nullptr;
    }

    // Unplugged while a write is on the wire: the packets that moved are reported.
    DeviceSpec slow;
    slow.link.out_bytes_per_sec = 1000;
    slow.link.packet_size = 4;
    plug_with(slow);
    // Packets of 4 bytes at 1000 bytes a second take 4 ms each, so the whole write needs 10 s and
    // the unplug lands well inside it. The length may be zero, which the checks below accept.
    libusb_transfer *w = write(numbered(10000));
    ASSERT_TRUE(wait_until([&] { return calls(id, Call::BulkOut) == 1; }, WAIT_MS));
    unplug(id);
    ASSERT_TRUE(handle_until(seen.size() + 1));
    EXPECT_EQ(seen_of(w)->status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(seen_of(w)->length % 4, 0);
    EXPECT_LT(seen_of(w)->length, 10000);
}

TEST_F(Async, MisuseIsRecordedAndDoesNothing) {
    plug_with();
    app->hold_out(true);
    libusb_transfer *t = write(numbered(10));
    // Each misuse must leave the transfer as it was, since it still has to complete and be freed
    // in TearDown. The records are matched by position, so the free, the second submit and the
    // close have to stay in this order.
    libusb_free_transfer(t);  // in flight
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY) << "submitted twice";
    libusb_close(h);  // with a transfer in flight on a present device
    EXPECT_EQ(transfers(), 1) << "the free did nothing";
    std::vector<std::string> m = misuse();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_NE(m[0].find("libusb_free_transfer"), std::string::npos);
    EXPECT_NE(m[1].find("libusb_submit_transfer"), std::string::npos);
    EXPECT_NE(m[2].find("libusb_close"), std::string::npos);
    h = nullptr;
    app->hold_out(false);
    // The write finishes even though its handle was closed; the callback then finds a null
    // dev_handle, which on_done copied.
    ASSERT_TRUE(handle_until(1));
    EXPECT_EQ(seen_of(t)->handle, nullptr) << "a closed handle is not handed to the callback";

    // Allocated directly, not through make, so that TearDown does not free it a third time.
    libusb_transfer *spare = libusb_alloc_transfer(0);
    libusb_free_transfer(spare);
    libusb_free_transfer(spare);  // twice
    EXPECT_EQ(misuse().size(), 4u);
    expected_misuse = 4;
}

TEST_F(Async, AHandleClosedAfterItsDeviceLeftLetsItsTransfersEndWithoutIt) {
    plug_with();
    libusb_transfer *r = read(64);
    ASSERT_TRUE(wait_until([&] { return calls(id, Call::BulkIn) == 1; }, WAIT_MS));
    // Unplugging comes before the close here; the reverse order, with a read in flight, is the
    // misuse recorded in the test above.
    unplug(id);
    libusb_close(h);
    h = nullptr;
    ASSERT_TRUE(handle_until(1));
    EXPECT_EQ(seen_of(r)->status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(seen_of(r)->handle, nullptr);
}

TEST_F(Async, FlaggedTransfersAreFreedWithTheirBufferAfterTheCallback) {
    plug_with();
    // Built by hand because the flags give both transfer and buffer away: make would list the
    // transfer for TearDown and use memory owned by a container. LIBUSB_TRANSFER_FREE_BUFFER
    // releases with free(), so the buffer must come from malloc.
    libusb_transfer *t = libusb_alloc_transfer(0);
    auto *buf = static_cast<unsigned char *>(std::malloc(100));
    std::memset(buf, 3, 100);
    libusb_fill_bulk_transfer(t, h, 0x01, buf, 100, &Async::on_done, this, 0);
    t->flags = LIBUSB_TRANSFER_FREE_TRANSFER | LIBUSB_TRANSFER_FREE_BUFFER;
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_TRUE(handle_until(1));
    EXPECT_EQ(transfers(), 0) << "freed, and with it the buffer (a leak check would see it)";
    EXPECT_EQ(app->out_transfers(), std::vector<Bytes>{Bytes(100, 3)});
}

TEST_F(Async, EventHandlingWakesAtOnceOnAnUnplugOrAnInterrupt) {
    enum What { UNPLUG, INTERRUPT };
    for (What what : {UNPLUG, INTERRUPT}) {
        plug_with();
        Runner handler([&] { return libusb_handle_events(ctx); });  // would wait 60 s
        // Makes sure the handler is already inside the call, so that it is the unplug or interrupt
        // that wakes it.
        ASSERT_TRUE(wait_until([] { return event_handlers() == 1; }, WAIT_MS));
        if (what == UNPLUG)
            unplug(id);
        else
            libusb_interrupt_event_handler(ctx);
        EXPECT_TRUE(wait_until([&] { return handler.done == 1; }, WAIT_MS)) << what;
        handler.t.join();
        EXPECT_EQ(handler.result, 0);
        libusb_close(h);
        h = nullptr;
    }
    // An interrupt with no thread handling events ends the next round at once.
    libusb_interrupt_event_handler(ctx);
    Runner later([&] { return libusb_handle_events(ctx); });
    EXPECT_TRUE(wait_until([&] { return later.done == 1; }, WAIT_MS));
}

TEST_F(Async, ASecondThreadWaitsForTheRoundOfTheOneHandlingEvents) {
    plug_with();
    Runner first([&] { return libusb_handle_events(ctx); });
    // The second thread starts only once the first is counted, which settles which of them holds
    // event handling.
    ASSERT_TRUE(wait_until([] { return event_handlers() == 1; }, WAIT_MS));
    Runner second([&] { return libusb_handle_events(ctx); });
    // The count includes a thread that merely waits for its turn, so 2 means both are inside
    // before the write is made.
    ASSERT_TRUE(wait_until([] { return event_handlers() == 2; }, WAIT_MS));
    write(numbered(8));
    EXPECT_TRUE(wait_until([&] { return first.done && second.done; }, WAIT_MS));
    ASSERT_EQ(seen_count(), 1u) << "one callback, called once";
    // Neither runner has been joined yet; joining would reset the thread's id and spoil this
    // comparison.
    EXPECT_EQ(seen[0].thread, first.t.get_id()) << "by the thread that held event handling";
}

TEST_F(Async, ASynchronousCallRunsCallbacksWhenNoThreadHandlesEvents) {
    plug_with();
    write(numbered(8));
    // The write has ended but its callback is still owed, which leaves it for the synchronous call
    // below to run.
    ASSERT_TRUE(wait_until([&] { return pending_transfers(id, false) == 0; }, WAIT_MS));
    EXPECT_EQ(seen_count(), 0u);
    Bytes b = numbered(9);
    int n = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, b.data(), 9, &n, 1000), 0);
    // Just the one callback: the synchronous transfer completes inside its own call and adds
    // nothing to seen.
    ASSERT_EQ(seen_count(), 1u);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
}

TEST_F(Async, CompletionsCanBeHandedOverOutOfOrder) {
    plug_with();
    // Set before any read is submitted, so no completion can slip through to event handling.
    hold_completions(id);
    std::vector<libusb_transfer *> reads;
    for (int i = 0; i < 4; i++)
        reads.push_back(read(512));
    for (std::uint8_t i = 0; i < 4; i++)
        app->queue_in(Bytes(5, i));
    ASSERT_TRUE(wait_until([&] { return held_completions(id) == 4; }, WAIT_MS));
    // A zero time-out makes a single round that does not block, enough to show that nothing is
    // ready.
    timeval zero{0, 0};
    libusb_handle_events_timeout(ctx, &zero);
    EXPECT_EQ(seen_count(), 0u) << "held back from event handling";
    release_completions(id, Release::Reversed);
    ASSERT_TRUE(handle_until(4));
    for (std::size_t i = 0; i < 4; i++) {
        // The first callback belongs to reads[3] and the last to reads[0], while the data check
        // still finds packet i in reads[i]: only the hand-over is reversed, not the filling.
        EXPECT_EQ(seen[i].t, reads[3 - i]) << "callbacks in reverse";
        EXPECT_EQ(got(reads[i]), Bytes(5, static_cast<std::uint8_t>(i))) << "data in wire order";
    }
}

TEST_F(Async, QueuedTransfersFollowBackToBackAndALateOnePaysTheTurnaround) {
    DeviceSpec s;
    s.link.turnaround_us = 250000;  // large enough to tell one turnaround from four
    plug_with(s);
    auto t0 = Clock::now();
    for (int i = 0; i < 4; i++)
        write(numbered(10));
    ASSERT_TRUE(handle_until(4));
    // Four writes queued together share one wait of 250 ms. Four waits would take 1000 ms, so the
    // limit of 750 leaves 500 ms of slack for a busy machine.
    EXPECT_GE(ms_since(t0), 250);
    EXPECT_LT(ms_since(t0), 750) << "one turnaround, not four";

    t0 = Clock::now();
    for (std::size_t i = 0; i < 4; i++) {
        write(numbered(10));
        // Waits for each callback before the next write, so the pipe falls idle every time and the
        // turnaround is paid four times, 4 x 250 = 1000 ms. The target starts at 5 because the
        // first batch left four entries.
        ASSERT_TRUE(handle_until(5 + i));
    }
    EXPECT_GE(ms_since(t0), 1000) << "each waits on an idle pipe";
}
