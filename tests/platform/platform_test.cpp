/*
 * Exercises the platform layer against the running system: loopback sockets, threads, clocks,
 * paths and memory figures. Net brackets each socket test with startup and cleanup, and Connected
 * adds a listener, a client end and an accepted end, which it closes before the cleanup. Full
 * buffers and blocked threads are brought about with real traffic. Injected send limits and thread
 * start failures are switched off or used up inside the test that sets them, so that they do not
 * reach the next one.
 */
#include "platform/platform.h"

#include "base/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Net : ::testing::Test {
    void SetUp() override { ASSERT_EQ(net_startup(), 0); }
    void TearDown() override { net_cleanup(); }
};

// A listening socket on a free loopback port.
sock_t listen_loopback(int *port) {
    sock_t l = sock_tcp4();
    // EXPECT is used throughout because ASSERT returns without a value and does not compile in a
    // function that returns a socket.
    EXPECT_NE(l, SOCK_INVALID);
    // Port 0 lets the system choose a free port, which is read back below, so the tests do not
    // depend on a fixed number being free.
    EXPECT_EQ(sock_bind4(l, "127.0.0.1", 0), 0);
    EXPECT_EQ(sock_listen(l, 8), 0);
    *port = sock_local_port(l);
    EXPECT_GT(*port, 0);
    return l;
}

// A connected pair on loopback: the listener, the client end and the accepted end.
struct Connected : Net {
    void SetUp() override {
        Net::SetUp();
        connect();
    }
    void TearDown() override {
        // The sockets must be closed while the network is still started, hence before the base
        // TearDown.
        disconnect();
        Net::TearDown();
    }
    void connect() {
        int port;
        l = listen_loopback(&port);
        c = sock_tcp4();
        // The connection completes in the listener's backlog, before accept is called, so one
        // thread can play both sides.
        ASSERT_EQ(sock_connect4(c, "127.0.0.1", port), 0);
        a = sock_accept(l);
        ASSERT_NE(a, SOCK_INVALID);
    }
    void disconnect() {
        sock_close(a);
        sock_close(c);
        sock_close(l);
        // Forgetting the values keeps a later disconnect from closing some other socket that has
        // been given the same number.
        a = c = l = SOCK_INVALID;
    }
    // A fresh pair, for each case of a table.
    void reconnect() {
        disconnect();
        connect();
    }
    sock_t l = SOCK_INVALID, c = SOCK_INVALID, a = SOCK_INVALID;
};

}  // namespace

TEST_F(Net, LoopbackConnectionCarriesBytesBothWays) {
    int port;
    sock_t l = listen_loopback(&port);
    // A timeout of 0 only polls: 0 means not ready, 1 ready.
    EXPECT_EQ(sock_wait_readable(l, 0), 0) << "no client yet";

    sock_t c = sock_tcp4();
    ASSERT_EQ(sock_connect4(c, "127.0.0.1", port), 0);
    ASSERT_EQ(sock_wait_readable(l, 5000), 1);
    sock_t a = sock_accept(l);
    ASSERT_NE(a, SOCK_INVALID);

    ASSERT_EQ(sock_send(c, "ping", 4), 4);
    char buf[8] = {};
    ASSERT_EQ(sock_wait_readable(a, 5000), 1);
    ASSERT_EQ(sock_recv(a, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    EXPECT_EQ(sock_wait_writable(a, 5000), 1);
    ASSERT_EQ(sock_send(a, "pong", 4), 4);
    ASSERT_EQ(sock_recv(c, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");

    sock_close(c);
    EXPECT_EQ(sock_recv(a, buf, sizeof buf), 0) << "the peer's close reads as end of stream";
    sock_close(a);
    sock_close(l);
}

TEST_F(Net, BindingAPortInUseFailsWithAnErrorCode) {
    int port;
    sock_t l = listen_loopback(&port);
    sock_t second = sock_tcp4();
    EXPECT_EQ(sock_bind4(second, "127.0.0.1", port), -1);
    // The error code is read before the next socket call can replace it.
    EXPECT_NE(sock_error(), 0);
    EXPECT_EQ(sock_bind4(second, "not an address", 1), -1);
    sock_close(second);
    sock_close(l);
}

// A thread blocked on the accepted end, in a receive or in a send to a client that does not
// read, is woken by a shutdown of that end, and its call fails.
TEST_F(Connected, ShutdownWakesAThreadBlockedInReceiveOrSend) {
    struct Case {
        const char *blocked_in;
        // The value 1 lies outside the results of a failed call, which are 0 or below, so the
        // final check can tell a call that never failed.
        long (*call)(sock_t s);  // returns the failed call's result, or 1 when none failed
        bool (*blocked)(sock_t s);
    } cases[] = {
        {"receive",
         [](sock_t s) -> long {
             char b[16];
             return sock_recv(s, b, sizeof b);
         },
         // Nothing shows a thread inside recv; a shutdown before it is reached fails it too.
         [](sock_t) {
             sleep_ms(100);
             return true;
         }},
        {"send",
         [](sock_t s) -> long {
             static char chunk[65536];
             // The bound, 100000 times 65536 or about 6.5 GB, ends the loop even if the send never
             // blocks.
             for (int i = 0; i < 100000; i++) {  // fills both socket buffers, then blocks
                 long n = sock_send(s, chunk, sizeof chunk);
                 if (n <= 0) return n;
             }
             return 1;
         },
         [](sock_t s) { return wait_until([&] { return sock_wait_writable(s, 0) == 0; }, 30000); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocked_in);
        reconnect();
        // The thread works on this stack object, so it must be joined before the iteration ends.
        // `result` starts at 1, which the check below rejects, so the thread has to store a
        // failure.
        struct Ctx {
            sock_t s;
            long (*call)(sock_t);
            std::atomic<long> result{1};
        } ctx{a, c.call};
        thread_t t;
        ASSERT_EQ(thread_start(
                      &t,
                      [](void *p) -> void * {
                          auto *x = static_cast<Ctx *>(p);
                          x->result = x->call(x->s);
                          return nullptr;
                      },
                      &ctx),
                  0);
        EXPECT_TRUE(c.blocked(a));
        // The socket is shut down here but closed only after the join, by the next reconnect or
        // TearDown. The thread therefore never holds a number that has been handed out again.
        ASSERT_EQ(sock_shutdown(a), 0);
        ASSERT_EQ(thread_join(t), 0);
        // Zero counts too, because a receive woken by a shutdown may report end of stream instead
        // of an error.
        EXPECT_LE(ctx.result.load(), 0);
    }
}

TEST_F(Connected, NonBlockingReceiveReportsWouldBlock) {
    ASSERT_EQ(sock_set_nonblocking(a, 1), 0);
    char b[4];
    EXPECT_EQ(sock_recv(a, b, sizeof b), -1);
    EXPECT_TRUE(sock_error_would_block(sock_error()));
}

TEST_F(Connected, SendLimitCutsEverySendShort) {
    // With a limit of 3, the first send takes "abc" of eight bytes; without it, the second takes
    // the remaining five. Nothing is asserted until the limit is back at 0, so a failed check
    // cannot leave it set for later tests.
    sock_inject_send_limit(3);
    long first = sock_send(a, "abcdefgh", 8);
    sock_inject_send_limit(0);
    long rest = sock_send(a, "defgh", 5);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(rest, 5);
    char buf[16] = {};
    long got = 0;
    // TCP keeps no message boundaries, so the eight bytes may arrive in several pieces.
    while (got < 8) {
        long n = sock_recv(c, buf + got, sizeof buf - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
}

TEST_F(Connected, SendWithoutWaitingStopsAtAFullSocketAndLosesNothing) {
    // The peer does not read: sends that do not wait take what fits, then nothing, and return.
    std::string sent;
    char chunk[65536];
    long n = 1;
    for (int i = 0; i < 100000 && n > 0; i++) {
        // Each byte depends on its position in the whole stream: 0, 7, 14 and so on. The chunk is
        // refilled every round because a short send moves the position, and a lost or repeated
        // piece would then normally show in the comparison.
        for (std::size_t k = 0; k < sizeof chunk; k++)
            chunk[k] = static_cast<char>((sent.size() + k) * 7);
        n = sock_send_nowait(a, chunk, sizeof chunk);
        ASSERT_GE(n, 0);
        // Only the accepted bytes count as sent; the rest of the chunk is made anew at the right
        // position.
        sent.append(chunk, static_cast<std::size_t>(n));
    }
    // This tells a full socket from a loop that merely ran out of rounds.
    EXPECT_EQ(n, 0) << "the socket filled up";
    // The peer still receives what was queued and then the end of the stream. Without the
    // shutdown, the reading loop would block after the last byte.
    ASSERT_EQ(sock_shutdown(a), 0);
    std::string got;
    char buf[65536];
    long r;
    while ((r = sock_recv(c, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(r));
    EXPECT_EQ(r, 0);
    // Comparing inside EXPECT_TRUE makes a failure print the two sizes instead of the whole
    // contents.
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes came back";
}

TEST(Process, PeakResidentMemoryGrowsWithTouchedMemory) {
    std::uint64_t before = peak_rss_bytes();
    ASSERT_GT(before, 0u);
    const std::size_t size = 64u << 20;
    char *block = static_cast<char *>(malloc(size));
    ASSERT_NE(block, nullptr);
    // Allocated memory need not be resident until it is touched, so one byte is written every 4096
    // bytes.
    for (std::size_t i = 0; i < size; i += 4096)
        block[i] = static_cast<char>(i);
    std::uint64_t after = peak_rss_bytes();
    free(block);
    // Half of the 64 MiB is enough, because `before` is itself a peak and may lie above what was
    // in use when the block was allocated.
    EXPECT_GE(after, before + size / 2);
}

TEST(Thread, StartJoinAndDetach) {
    std::atomic<int> ran{0};
    thread_t t;
    auto body = [](void *p) -> void * {
        static_cast<std::atomic<int> *>(p)->fetch_add(1);
        return nullptr;
    };
    ASSERT_EQ(thread_start(&t, body, &ran), 0);
    ASSERT_EQ(thread_join(t), 0);
    EXPECT_EQ(ran.load(), 1);

    ASSERT_EQ(thread_start(&t, body, &ran), 0);
    ASSERT_EQ(thread_detach(t), 0);
    // A detached thread cannot be joined, so its effect is polled for, up to 500 times 10 ms,
    // about 5 seconds.
    for (int i = 0; i < 500 && ran.load() != 2; i++)
        sleep_ms(10);
    EXPECT_EQ(ran.load(), 2);
}

TEST(Thread, InjectedStartFailuresAreReportedThenCleared) {
    std::atomic<int> ran{0};
    auto body = [](void *p) -> void * {
        static_cast<std::atomic<int> *>(p)->fetch_add(1);
        return nullptr;
    };
    thread_t t;
    thread_inject_start_failures(2);
    EXPECT_EQ(thread_start(&t, body, &ran), -1);
    EXPECT_EQ(thread_start(&t, body, &ran), -1);
    ASSERT_EQ(thread_start(&t, body, &ran), 0);
    ASSERT_EQ(thread_join(t), 0);
    // A count of 1 after three starts shows that the two failed ones did not run the body.
    EXPECT_EQ(ran.load(), 1);

    // The failure can be put behind starts that succeed.
    thread_inject_start_failures(1, 1);
    // The second argument lets one start through before the failure. The three starts give
    // success, failure, success, which brings the count from 1 to 3.
    ASSERT_EQ(thread_start(&t, body, &ran), 0);
    ASSERT_EQ(thread_join(t), 0);
    EXPECT_EQ(thread_start(&t, body, &ran), -1);
    ASSERT_EQ(thread_start(&t, body, &ran), 0);
    ASSERT_EQ(thread_join(t), 0);
    EXPECT_EQ(ran.load(), 3);
}

TEST(Clock, TickCountAdvancesWithSleep) {
    std::uint32_t start = tick_ms();
    sleep_ms(100);
    // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 94 gives 100.
    std::uint32_t elapsed = tick_ms() - start;
    EXPECT_GE(elapsed, 50u);  // the tick is coarse on some systems
    EXPECT_LT(elapsed, 60000u);
}

TEST(Clock, LocalTimeIsPlausible) {
    local_time t;
    local_time_now(&t);
    EXPECT_GE(t.year, 2024u);
    EXPECT_TRUE(t.month >= 1 && t.month <= 12);
    EXPECT_TRUE(t.day >= 1 && t.day <= 31);
    EXPECT_LE(t.hour, 23u);
    EXPECT_LE(t.minute, 59u);
    // 60 leaves room for a leap second.
    EXPECT_LE(t.second, 60u);
}

TEST(Paths, ExecutablePathNamesThisProgram) {
    char path[PATH_BUF];
    ASSERT_EQ(exe_path(path, sizeof path), 0);
    EXPECT_TRUE(file_exists(path));
    const char *name = strrchr(path, path_sep);
    ASSERT_NE(name, nullptr);
    // rfind from position 0 is a prefix test, so an extension such as ".exe" is allowed.
    EXPECT_EQ(std::string(name + 1).rfind("platform_test", 0), 0u) << path;
    char dir[PATH_BUF];
    ASSERT_EQ(exe_dir(dir, sizeof dir), 0);
    // exe_dir gives the directory without a trailing separator, whereas temp_dir below ends with
    // one.
    EXPECT_EQ(std::string(path, name - path), dir);
    char tiny[4];
    EXPECT_EQ(exe_path(tiny, sizeof tiny), -1) << "a path that does not fit is an error";
}

TEST(Paths, TempDirEndsWithSeparatorAndDirectoriesCanBeMade) {
    char dir[PATH_BUF];
    ASSERT_EQ(temp_dir(dir, sizeof dir), 0);
    size_t len = strlen(dir);
    ASSERT_GT(len, 0u);
    EXPECT_EQ(dir[len - 1], path_sep);
    EXPECT_TRUE(file_exists(dir));

    std::string sub = std::string(dir) + "varcelle_platform_test";
    // Clears what an interrupted run may have left. The result is ignored because normally there
    // is nothing to remove.
    remove_dir(sub.c_str());
    EXPECT_EQ(make_dir(sub.c_str()), 0);
    EXPECT_TRUE(file_exists(sub.c_str()));
    EXPECT_EQ(make_dir(sub.c_str()), -1) << "an existing directory is reported";
    EXPECT_EQ(remove_dir(sub.c_str()), 0);
    EXPECT_FALSE(file_exists(sub.c_str()));
}
