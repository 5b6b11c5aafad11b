// POSIX sockets behind the platform's socket API.
#include "platform/platform.h"
#include "platform/net_inject.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Wraps the POSIX socket calls behind sock_t, with SOCK_INVALID for a socket that could not be
// made or accepted. net_startup belongs first, because it sets how the whole process treats
// SIGPIPE. A socket is then made and bound or connected through the calls of its own family,
// waited on with poll, and closed. Failed socket calls leave their reason in errno, which
// sock_error hands on and the sock_error_ tests sort. The two send calls share one atomic limit on
// the bytes a single call takes.
static int fd_of(sock_t s) { return static_cast<int>(s); }

int net_startup() {
    if (net_take_injected_startup_failure()) return -1;
    // A client that goes away mid-write must fail the write, not kill the process.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void net_cleanup() {}

sock_t sock_tcp4() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? SOCK_INVALID : static_cast<sock_t>(fd);
}

sock_t sock_tcp6() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SOCK_INVALID;
    int one = 1;
    // Keeps IPv4 off this socket whatever the system default is, so an IPv4 listener can hold the
    // same port beside it.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        // close may change errno, so the setsockopt error is saved and put back for sock_error.
        int err = errno;
        close(fd);
        errno = err;
        return SOCK_INVALID;
    }
    return static_cast<sock_t>(fd);
}

// Set this before bind; it lets a new listener take a port whose earlier connections are still in
// TIME_WAIT.
int sock_set_reuseaddr(sock_t s) {
    int one = 1;
    return setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : -1;
}

static int make_addr(const char *addr, int port, sockaddr_in *sa) {
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    // The cast keeps the low 16 bits, so pass 0 to 65535. With 0, bind picks a free port that
    // sock_local_port can report.
    sa->sin_port = htons(static_cast<uint16_t>(port));
    // Takes numeric addresses, not host names. For malformed text inet_pton returns 0 without
    // setting errno, hence the EINVAL.
    if (inet_pton(AF_INET, addr, &sa->sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int sock_bind4(sock_t s, const char *addr, int port) {
    sockaddr_in sa;
    if (make_addr(addr, port, &sa) != 0) return -1;
    return bind(fd_of(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

static int make_addr6(const char *addr, int port, sockaddr_in6 *sa) {
    *sa = sockaddr_in6{};
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, addr, &sa->sin6_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int sock_bind6(sock_t s, const char *addr, int port) {
    sockaddr_in6 sa;
    if (make_addr6(addr, port, &sa) != 0) return -1;
    return bind(fd_of(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int sock_connect6(sock_t s, const char *addr, int port) {
    sockaddr_in6 sa;
    if (make_addr6(addr, port, &sa) != 0) return -1;
    return connect(fd_of(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int sock_listen(sock_t s, int backlog) { return listen(fd_of(s), backlog) == 0 ? 0 : -1; }

int sock_connect4(sock_t s, const char *addr, int port) {
    sockaddr_in sa;
    if (make_addr(addr, port, &sa) != 0) return -1;
    return connect(fd_of(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

sock_t sock_accept(sock_t s) {
    // accept4 sets close-on-exec in the same step, so a program that another thread starts at that
    // moment cannot inherit the connection.
    int fd = accept4(fd_of(s), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? SOCK_INVALID : static_cast<sock_t>(fd);
}

// Gives 1 when ready, 0 on timeout and -1 on error, which includes EINTR. poll reports hang-ups
// and errors unasked, so 1 can also mean a broken connection that the next recv or send reveals.
static int wait_for(sock_t s, short events, int timeout_ms) {
    pollfd p{fd_of(s), events, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) return -1;
    return r == 0 ? 0 : 1;
}

int sock_wait_readable(sock_t s, int timeout_ms) { return wait_for(s, POLLIN, timeout_ms); }
int sock_wait_writable(sock_t s, int timeout_ms) { return wait_for(s, POLLOUT, timeout_ms); }

int sock_wait_readable_any(const sock_t *s, int n, int timeout_ms, int *ready) {
    if (n < 1 || n > SOCK_WAIT_MAX) {
        errno = EINVAL;
        return -1;
    }
    pollfd p[SOCK_WAIT_MAX];
    for (int i = 0; i < n; ++i)
        p[i] = pollfd{fd_of(s[i]), POLLIN, 0};
    int r = poll(p, static_cast<nfds_t>(n), timeout_ms);
    if (r <= 0) return r < 0 ? -1 : 0;
    for (int i = 0; i < n; ++i) {
        // The lowest index wins: with s[1] and s[2] both ready, *ready becomes 1. Errors and
        // hang-ups count as well, so the caller gets to see them.
        if (p[i].revents != 0) {
            *ready = i;
            return 1;
        }
    }
    return 0;
}

// A result of 0 for a nonzero len means the peer has finished sending.
long sock_recv(sock_t s, void *buf, std::size_t len) { return recv(fd_of(s), buf, len, 0); }

static std::atomic<std::size_t> g_sendLimit{0};

// 0 lifts the limit. With 10, a 25-byte send passes on at most 10 bytes and returns a short count.
void sock_inject_send_limit(std::size_t max_bytes) { g_sendLimit = max_bytes; }

long sock_send(sock_t s, const void *buf, std::size_t len) {
    std::size_t limit = g_sendLimit.load();
    if (limit != 0 && len > limit) len = limit;
    return send(fd_of(s), buf, len, MSG_NOSIGNAL);
}

// MSG_DONTWAIT affects this one call, so the socket's mode stays as it is for other threads. A
// full send buffer gives 0; -1 is left for real failures.
long sock_send_nowait(sock_t s, const void *buf, std::size_t len) {
    std::size_t limit = g_sendLimit.load();
    if (limit != 0 && len > limit) len = limit;
    long n = send(fd_of(s), buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n;
}

int sock_set_nonblocking(sock_t s, int on) {
    int flags = fcntl(fd_of(s), F_GETFL);
    if (flags < 0) return -1;
    // The other status flags are written back unchanged.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd_of(s), F_SETFL, flags) == 0 ? 0 : -1;
}

int sock_shutdown(sock_t s) { return shutdown(fd_of(s), SHUT_RDWR) == 0 ? 0 : -1; }
// The peer reads end of stream, while this side can still receive.
int sock_shutdown_send(sock_t s) { return shutdown(fd_of(s), SHUT_WR) == 0 ? 0 : -1; }
int sock_close(sock_t s) { return close(fd_of(s)) == 0 ? 0 : -1; }

int sock_local_port(sock_t s) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd_of(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0) return -1;
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
}

int sock_error() { return errno; }
int sock_error_is_intr(int err) { return err == EINTR; }
int sock_error_is_addr_in_use(int err) { return err == EADDRINUSE; }
// Where IPv6 is built in but disabled, the socket may open and binding then fails with
// EADDRNOTAVAIL, so that counts too.
int sock_error_is_no_ipv6(int err) {
    return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT;
}
int sock_error_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
