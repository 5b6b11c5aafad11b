// The thin layer over what the operating system gives. Everything above it is free of
// platform #ifdefs; src/platform/win32 and src/platform/posix implement it side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(__MINGW32__)
#define PLAT_PRINTF(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define PLAT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define PLAT_PRINTF(fmt, args)
#endif

// ---- TCP sockets ---------------------------------------------------------------------------
// A socket handle wide enough for both platforms (SOCKET on Windows, a descriptor elsewhere).
typedef std::uintptr_t sock_t;
constexpr sock_t SOCK_INVALID = ~static_cast<sock_t>(0);

int net_startup();  // Winsock 2.2 on Windows; 0 or -1
void net_cleanup();

sock_t sock_tcp4();  // an IPv4 stream socket, or SOCK_INVALID
int sock_set_reuseaddr(sock_t s);
int sock_bind4(sock_t s, const char *addr, int port);  // addr: dotted IPv4 text
int sock_listen(sock_t s, int backlog);
int sock_connect4(sock_t s, const char *addr, int port);
sock_t sock_accept(sock_t s);  // the client, or SOCK_INVALID; the peer address is not kept
// Waits until the socket is readable (writable): 1 ready, 0 time-out, -1 error.
int sock_wait_readable(sock_t s, int timeout_ms);
int sock_wait_writable(sock_t s, int timeout_ms);
long sock_recv(sock_t s, void *buf, std::size_t len);        // bytes, 0 at end, -1 on error
long sock_send(sock_t s, const void *buf, std::size_t len);  // bytes, -1 on error
int sock_set_nonblocking(sock_t s, int on);
int sock_shutdown(sock_t s);  // both directions; wakes a thread blocked on the socket
int sock_close(sock_t s);
int sock_local_port(sock_t s);  // the bound port, or -1
int sock_error();               // the last socket error code of this thread
int sock_error_is_intr(int err);
int sock_error_would_block(int err);
// Test seam: every later sock_send sends at most `max_bytes` (0 lifts the cap), so that callers'
// handling of partial writes can be exercised.
void sock_inject_send_limit(std::size_t max_bytes);

// ---- threads --------------------------------------------------------------------------------
typedef void *(*thread_fn)(void *);
struct thread_t {
    std::uintptr_t handle;
};
// Start failures are reported, never thrown, so every "cannot spawn" path can be taken.
int thread_start(thread_t *t, thread_fn fn, void *arg);  // 0 or -1
int thread_join(thread_t t);
int thread_detach(thread_t t);
// Test seam: after the next `after` thread_start calls, `count` fail as if the system were out
// of threads.
void thread_inject_start_failures(int count, int after = 0);

// ---- time -----------------------------------------------------------------------------------
std::uint32_t tick_ms();  // milliseconds since system start, wrapping at 2^32
void sleep_ms(std::uint32_t ms);

struct local_time {
    unsigned year, month, day, hour, minute, second;
};
void local_time_now(local_time *t);

// ---- process --------------------------------------------------------------------------------
std::uint64_t peak_rss_bytes();  // the most resident memory the process has had; 0 if unknown

// ---- files and paths -------------------------------------------------------------------------
constexpr std::size_t PATH_BUF = 260;       // the Windows path limit, used for every path buffer
extern const char path_sep;                 // '\\' on Windows, '/' elsewhere
int exe_path(char *buf, std::size_t size);  // full path of the running executable; 0 or -1
// The directory of the running executable, without a trailing separator; 0 or -1.
int exe_dir(char *buf, std::size_t size);
int temp_dir(char *buf, std::size_t size);  // ends with path_sep; 0 or -1
int file_exists(const char *path);
int make_dir(const char *path);    // 0, or -1 (also when it exists)
int remove_dir(const char *path);  // an empty directory; 0 or -1
// Opens `path` for appending text, creating it when missing, with a handle that processes
// started later do not inherit; null on failure.
FILE *file_open_append(const char *path);

// A directory whose files this process later uses with administrator rights must not be one that
// another user prepared: its owner must be this user, the administrators or the system, and
// nobody else may write to it.
enum private_dir_status {
    PRIVATE_DIR_OK,
    PRIVATE_DIR_NOT_CREATED,      // missing and cannot be created; *err: the system error
    PRIVATE_DIR_NOT_A_DIRECTORY,  // a file, a symbolic link or a junction stands there
    PRIVATE_DIR_FOREIGN_OWNER,    // owned by another user
    PRIVATE_DIR_OPEN_TO_OTHERS,   // others may write to it
    PRIVATE_DIR_UNREADABLE,       // its owner or permissions cannot be read; *err as above
};
// Creates `path` so that only this user, the administrators and the system can write to it, or
// checks that an existing directory is so.
private_dir_status private_dir_make(const char *path, unsigned long *err);

// ---- administrator rights and elevated processes ---------------------------------------------
// 1 when the calling thread acts with administrator rights, else 0 (also when it cannot tell).
// Windows: the Administrators group is enabled in the thread's effective token, so an
// unelevated administrator under UAC gets 0. POSIX: the effective user id is 0.
int user_is_admin();

// POSIX: the program that runs a command with administrator rights, asking the user when it must.
// Called by its full path, never through a PATH search. Windows elevates through the shell's
// "runas" verb and does not use it. Tests may point it elsewhere; the program never changes it.
extern const char *g_elevationLauncher;

enum elevated_outcome {
    ELEVATED_EXITED,         // the child ended; *code is its exit code (1 when unreadable)
    ELEVATED_NO_PROCESS,     // started, but no process came back to wait for
    ELEVATED_LAUNCH_FAILED,  // not started, or the user or the system refused; *code: the error
    ELEVATED_NOT_FINISHED,   // the wait ran out or failed; *code: the wait result. Left running
};
// Runs `file` with administrator rights and the blank-separated `params`, and waits for it at
// most `wait_ms`. A child that outlives the wait is never killed; it is kept as a leftover.
elevated_outcome elevated_run(const char *file, const char *params, std::uint32_t wait_ms,
                              unsigned long *code);
// The wait result reported with ELEVATED_NOT_FINISHED when the wait ran out
// (WAIT_TIMEOUT on Windows, ETIMEDOUT elsewhere).
extern const unsigned long elevated_wait_timeout;
// Children that outlived their wait are kept (their handle, or their process id to reap). This
// waits at most `wait_ms` (0: just looks) for them to end, forgets the ended ones and returns how
// many still run.
int elevated_reap_leftovers(std::uint32_t wait_ms = 0);
