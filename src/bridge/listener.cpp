#include "bridge/listener.h"

#include <cstdio>
#include <cstring>

#include "base/run_state.h"
#include "base/log.h"

namespace {

std::atomic<std::uint32_t> g_retryMs{LISTEN_RETRY_MS};
std::atomic<int> g_attempts{0};

// The IPv6 address that serves the same clients as the IPv4 one, or null.
const char *ipv6_counterpart(const char *ipv4) {
    if (strcmp(ipv4, "127.0.0.1") == 0) return "::1";
    if (strcmp(ipv4, "0.0.0.0") == 0) return "::";
    return nullptr;
}

// The step of opening a listener that failed, for the line that says so.
enum listen_step { STEP_SOCKET, STEP_BIND, STEP_LISTEN };

// One listening socket: 0 with it in *out, or -1 with the error in *err and the step in *step.
int listen_one(bool v6, const char *addr, int port, sock_t *out, int *err, listen_step *step) {
    *step = STEP_SOCKET;
    sock_t s = v6 ? sock_tcp6() : sock_tcp4();
    if (s == SOCK_INVALID) {
        *err = sock_error();
        return -1;
    }
    sock_set_reuseaddr(s);
    *step = STEP_BIND;
    if ((v6 ? sock_bind6(s, addr, port) : sock_bind4(s, addr, port)) == 0) {
        *step = STEP_LISTEN;
        if (sock_listen(s, LISTEN_BACKLOG) == 0) {
            *out = s;
            return 0;
        }
    }
    *err = sock_error();
    sock_close(s);
    return -1;
}

// One attempt at every listener. 0 when listening; -1 with nothing open, the error in *err and
// the address it concerns in *addr.
int try_listen(listener_set *set, int port, int *err, listen_step *step, const char **addr) {
    set->count = 0;
    *addr = g_listenAddr;
    if (listen_one(false, g_listenAddr, port, &set->socks[0], err, step) != 0) return -1;
    set->count = 1;
    const char *v6 = ipv6_counterpart(g_listenAddr);
    if (v6 == nullptr) return 0;
    if (listen_one(true, v6, port, &set->socks[1], err, step) == 0) {
        set->count = 2;
        return 0;
    }
    if (sock_error_is_no_ipv6(*err)) return 0;  // a system without (local) IPv6: IPv4 alone
    *addr = v6;
    listener_close(set);
    return -1;
}

// The failed step in the usual words, then what it means for the user.
void say_blocked(const char *addr, int port, int err, listen_step step) {
    if (step == STEP_SOCKET)
        logE("socket() failed: %d", err);
    else if (step == STEP_BIND)
        logE("bind :%d failed: %d", port, err);
    else
        logE("listen failed: %d", err);
    const char *fmt_addr = strchr(addr, ':') != nullptr ? "[%s]:%d" : "%s:%d";
    char where[64];
    snprintf(where, sizeof where, fmt_addr, addr, port);
    if (sock_error_is_addr_in_use(err))
        logE("cannot listen on %s: the port is in use by another program; clients cannot "
             "connect until it is free, trying again every second",
             where);
    else
        logE("cannot listen on %s (error %d); trying again every second", where, err);
}

void say_listening(const listener_set *set, int port) {
    char where[96];
    const char *v6 = ipv6_counterpart(g_listenAddr);
    if (set->count == 2)
        snprintf(where, sizeof where, "%s:%d and [%s]:%d", g_listenAddr, port, v6, port);
    else
        snprintf(where, sizeof where, "%s:%d", g_listenAddr, port);
    logI("listening on %s -> phone via AOA", where);
}

}  // namespace

int listener_open(listener_set *set, int port, int (*stop)(void *ctx), void *ctx) {
    for (;;) {
        ++g_attempts;
        int err = 0;
        listen_step step = STEP_SOCKET;
        const char *addr = nullptr;
        if (try_listen(set, port, &err, &step, &addr) == 0) {
            if (set->blocked_said) logI("port %d can be had now", port);
            set->blocked_said = 0;
            say_listening(set, port);
            return 0;
        }
        if (!set->blocked_said) say_blocked(addr, port, err, step);
        set->blocked_said = 1;
        // In short steps, so that a stop or a phone that went away is seen at once.
        std::uint32_t start = tick_ms();
        for (;;) {
            if (stop(ctx)) return -1;
            std::uint32_t waited = tick_ms() - start;
            if (waited >= g_retryMs) break;
            std::uint32_t left = g_retryMs - waited;
            sleep_ms(left < 50 ? left : 50);
        }
    }
}

int listener_accept(listener_set *set, int timeout_ms, sock_t *client) {
    int ready = 0;
    int r = sock_wait_readable_any(set->socks, set->count, timeout_ms, &ready);
    if (r < 0) {
        int err = sock_error();
        if (sock_error_is_intr(err)) return 0;
        logE("select failed: %d", err);
        return -1;
    }
    if (r == 0) return 0;
    *client = sock_accept(set->socks[ready]);
    return *client != SOCK_INVALID ? 1 : 0;
}

void listener_close(listener_set *set) {
    for (int i = 0; i < set->count; ++i)
        sock_close(set->socks[i]);
    set->count = 0;
}

void listener_retry_set(std::uint32_t ms) { g_retryMs = ms; }

int listener_attempts() { return g_attempts; }
