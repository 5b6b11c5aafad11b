// The channel's listeners on their own: IPv4 and, where the system has it, IPv6 beside it; and a
// port that cannot be had, said once per episode and tried again quietly.
#include "bridge/listener.h"

#include "base/run_state.h"
#include "channel_fixture.h"
#include "log_tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

std::atomic<int> g_stopAfter{0};  // listener_attempts() at which the wait gives up

int stop_after_attempts(void *) { return listener_attempts() >= g_stopAfter ? 1 : 0; }
int never_stop(void *) { return 0; }

struct Listener : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(net_startup(), 0);
        listener_retry_set(10);
        port = free_port();
        ASSERT_GT(port, 0);
        g_listenPort = port;
    }
    void TearDown() override {
        listener_close(&set);
        listener_retry_set(LISTEN_RETRY_MS);
        g_listenAddr = "127.0.0.1";
        g_listenPort = DEFAULT_LISTEN_PORT;
        net_cleanup();
    }
    // Opens the listeners, giving up after `attempts` more attempts.
    int open_within(int attempts) {
        g_stopAfter = listener_attempts() + attempts;
        return listener_open(&set, port, stop_after_attempts, nullptr);
    }
    // A client connected through `v6` or IPv4 loopback is accepted by the listeners.
    bool serves(bool v6) {
        sock_t c = v6 ? sock_tcp6() : sock_tcp4();
        bool ok = c != SOCK_INVALID &&
                  (v6 ? sock_connect6(c, "::1", port) : sock_connect4(c, "127.0.0.1", port)) == 0;
        sock_t accepted = SOCK_INVALID;
        ok = ok && listener_accept(&set, 10000, &accepted) == 1;
        if (accepted != SOCK_INVALID) sock_close(accepted);
        if (c != SOCK_INVALID) sock_close(c);
        return ok;
    }
    // Holds the port on `addr` as another program would.
    sock_t hold(bool v6, const char *addr) {
        sock_t s = v6 ? sock_tcp6() : sock_tcp4();
        EXPECT_NE(s, SOCK_INVALID);
        sock_set_reuseaddr(s);  // the test's own clients leave the port in TIME_WAIT
        EXPECT_EQ(v6 ? sock_bind6(s, addr, port) : sock_bind4(s, addr, port), 0);
        EXPECT_EQ(sock_listen(s, 1), 0);
        return s;
    }
    std::string held_line(const char *where) const {
        return fmt("[E] cannot listen on %s: the port is in use by another program; clients "
                   "cannot connect until it is free, trying again every second",
                   where);
    }

    // The lines logged since the last call.
    std::vector<std::string> new_lines() {
        std::vector<std::string> all = log.lines();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    listener_set set{};
    int port = 0;
    LogTap log;
    std::size_t seen_ = 0;
};

}  // namespace

// Loopback by default: 127.0.0.1 and ::1; with -a every address of both families.
TEST_F(Listener, ListensOnIpv6BesideIpv4WhereTheSystemHasIt) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    struct Case {
        const char *ipv4;
        const char *line;
    } cases[] = {
        {"127.0.0.1", "[I] listening on 127.0.0.1:%d and [::1]:%d -> phone via AOA"},
        {"0.0.0.0", "[I] listening on 0.0.0.0:%d and [::]:%d -> phone via AOA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ipv4);
        g_listenAddr = c.ipv4;
        ASSERT_EQ(listener_open(&set, port, never_stop, nullptr), 0);
        EXPECT_EQ(set.count, 2);
        EXPECT_EQ(new_lines(), std::vector<std::string>{fmt(c.line, port, port)});
        EXPECT_TRUE(serves(false));
        EXPECT_TRUE(serves(true)) << "a client of ::1 is refused";
        listener_close(&set);
    }
}

// Each episode of a port that cannot be had gets one line, with the address it concerns, and
// one when the port is had at last; the attempts between are quiet, and nothing stays open.
TEST_F(Listener, APortThatCannotBeHadIsSaidOncePerEpisode) {
    sock_t other = hold(false, "127.0.0.1");
    const std::vector<std::string> held = {bind_failed_line("127.0.0.1", port),
                                           held_line(fmt("127.0.0.1:%d", port).c_str())};
    EXPECT_EQ(open_within(5), -1);
    EXPECT_EQ(set.count, 0);
    EXPECT_EQ(open_within(5), -1);  // the same episode: still quiet
    EXPECT_EQ(new_lines(), held);

    sock_close(other);
    ASSERT_EQ(open_within(5), 0);
    std::vector<std::string> lines = new_lines();
    ASSERT_EQ(lines.size(), 2u) << log.dump();
    EXPECT_EQ(lines[0], fmt("[I] port %d can be had now", port));
    EXPECT_EQ(lines[1].rfind("[I] listening on 127.0.0.1:", 0), 0u) << lines[1];
    EXPECT_TRUE(serves(false));
    listener_close(&set);

    other = hold(false, "127.0.0.1");
    EXPECT_EQ(open_within(3), -1);
    EXPECT_EQ(new_lines(), held) << "a new episode is said again";
    sock_close(other);

    // Held on ::1 alone: IPv4 is not kept open half-way, and the line names ::1.
    if (!has_ipv6_loopback()) return;
    ASSERT_EQ(open_within(3), 0);  // ends the episode
    listener_close(&set);
    new_lines();
    other = hold(true, "::1");
    EXPECT_EQ(open_within(3), -1);
    EXPECT_EQ(set.count, 0);
    EXPECT_EQ(new_lines(), (std::vector<std::string>{bind_failed_line("::1", port),
                                                     held_line(fmt("[::1]:%d", port).c_str())}));
    sock_t probe = sock_tcp4();
    EXPECT_NE(sock_connect4(probe, "127.0.0.1", port), 0) << "IPv4 was left listening";
    sock_close(probe);
    sock_close(other);
}
