// Winsock 2.2 behind the platform's socket API.
#include "platform/platform.h"
#include "platform/net_inject.h"

#include <atomic>
#include <winsock2.h>
#include <ws2tcpip.h>

static SOCKET h(sock_t s) { return static_cast<SOCKET>(s); }

int net_startup() {
    if (net_take_injected_startup_failure()) return -1;
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0 ? 0 : -1;
}

void net_cleanup() { WSACleanup(); }

sock_t sock_tcp4() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? SOCK_INVALID : static_cast<sock_t>(s);
}

sock_t sock_tcp6() {
    SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return SOCK_INVALID;
    DWORD one = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&one),
                   sizeof one) != 0) {
        int err = WSAGetLastError();
        closesocket(s);
        WSASetLastError(err);
        return SOCK_INVALID;
    }
    return static_cast<sock_t>(s);
}

// Windows binds a listener again right after an earlier one closed without being asked. Its
// SO_REUSEADDR would instead let another program bind the same port while this one listens and
// take its connections; exclusive use makes such a bind fail, as it fails on other systems.
int sock_set_reuseaddr(sock_t s) {
    BOOL one = TRUE;
    return setsockopt(h(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
                      sizeof one) == 0
               ? 0
               : -1;
}

static int make_addr(const char *addr, int port, sockaddr_in *sa) {
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<u_short>(port));
    if (inet_pton(AF_INET, addr, &sa->sin_addr) != 1) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    return 0;
}

int sock_bind4(sock_t s, const char *addr, int port) {
    sockaddr_in sa;
    if (make_addr(addr, port, &sa) != 0) return -1;
    return bind(h(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

static int make_addr6(const char *addr, int port, sockaddr_in6 *sa) {
    *sa = sockaddr_in6{};
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<u_short>(port));
    if (inet_pton(AF_INET6, addr, &sa->sin6_addr) != 1) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    return 0;
}

int sock_bind6(sock_t s, const char *addr, int port) {
    sockaddr_in6 sa;
    if (make_addr6(addr, port, &sa) != 0) return -1;
    return bind(h(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int sock_connect6(sock_t s, const char *addr, int port) {
    sockaddr_in6 sa;
    if (make_addr6(addr, port, &sa) != 0) return -1;
    return connect(h(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int sock_listen(sock_t s, int backlog) { return listen(h(s), backlog) == 0 ? 0 : -1; }

int sock_connect4(sock_t s, const char *addr, int port) {
    sockaddr_in sa;
    if (make_addr(addr, port, &sa) != 0) return -1;
    return connect(h(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

sock_t sock_accept(sock_t s) {
    SOCKET c = accept(h(s), nullptr, nullptr);
    return c == INVALID_SOCKET ? SOCK_INVALID : static_cast<sock_t>(c);
}

static int wait_for(sock_t s, bool write, int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(h(s), &set);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = write ? select(0, nullptr, &set, nullptr, &tv) : select(0, &set, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) return -1;
    return r == 0 ? 0 : 1;
}

int sock_wait_readable(sock_t s, int timeout_ms) { return wait_for(s, false, timeout_ms); }
int sock_wait_writable(sock_t s, int timeout_ms) { return wait_for(s, true, timeout_ms); }

int sock_wait_readable_any(const sock_t *s, int n, int timeout_ms, int *ready) {
    if (n < 1 || n > SOCK_WAIT_MAX) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    fd_set set;
    FD_ZERO(&set);
    for (int i = 0; i < n; ++i)
        FD_SET(h(s[i]), &set);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = select(0, &set, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) return -1;
    for (int i = 0; r > 0 && i < n; ++i) {
        if (FD_ISSET(h(s[i]), &set)) {
            *ready = i;
            return 1;
        }
    }
    return 0;
}

long sock_recv(sock_t s, void *buf, std::size_t len) {
    int r = recv(h(s), static_cast<char *>(buf), static_cast<int>(len), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

static std::atomic<std::size_t> g_sendLimit{0};

void sock_inject_send_limit(std::size_t max_bytes) { g_sendLimit = max_bytes; }

long sock_send(sock_t s, const void *buf, std::size_t len) {
    std::size_t limit = g_sendLimit.load();
    if (limit != 0 && len > limit) len = limit;
    int r = send(h(s), static_cast<const char *>(buf), static_cast<int>(len), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// Winsock has no per-call flag for it, and switching the socket to non-blocking mode would make
// a receive that another thread starts meanwhile fail with WSAEWOULDBLOCK.
long sock_send_nowait(sock_t, const void *, std::size_t) { return 0; }

int sock_set_nonblocking(sock_t s, int on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(h(s), FIONBIO, &mode) == 0 ? 0 : -1;
}

int sock_shutdown(sock_t s) {
    int r = shutdown(h(s), SD_BOTH) == 0 ? 0 : -1;
    // Unlike POSIX, shutdown does not end a receive or send that another thread is blocked
    // in; cancelling the socket's pending I/O does, and leaves the handle open.
    CancelIoEx(reinterpret_cast<HANDLE>(h(s)), nullptr);
    return r;
}
// No CancelIoEx here: a receive blocked on the socket goes on, to take what the peer still sends.
int sock_shutdown_send(sock_t s) { return shutdown(h(s), SD_SEND) == 0 ? 0 : -1; }
int sock_close(sock_t s) { return closesocket(h(s)) == 0 ? 0 : -1; }

int sock_local_port(sock_t s) {
    sockaddr_storage sa{};
    int len = sizeof sa;
    if (getsockname(h(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0) return -1;
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
}

int sock_error() { return WSAGetLastError(); }
int sock_error_is_intr(int err) { return err == WSAEINTR; }
int sock_error_is_addr_in_use(int err) { return err == WSAEADDRINUSE || err == WSAEACCES; }
int sock_error_is_no_ipv6(int err) {
    return err == WSAEAFNOSUPPORT || err == WSAEADDRNOTAVAIL || err == WSAEPROTONOSUPPORT;
}
int sock_error_would_block(int err) { return err == WSAEWOULDBLOCK; }
