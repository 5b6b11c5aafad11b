// The thin layer over what the operating system gives. Everything above it is free of
// platform #ifdefs; src/platform/win32 and src/platform/posix implement it side by side.
#pragma once

#include <atomic>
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
// Test seam: the next `count` net_startup calls fail.
void net_inject_startup_failures(int count);

sock_t sock_tcp4();  // an IPv4 stream socket, or SOCK_INVALID
// A listener can bind its port again at once after an earlier one closed, and no other socket
// can bind the port while it listens.
int sock_set_reuseaddr(sock_t s);
int sock_bind4(sock_t s, const char *addr, int port);  // addr: dotted IPv4 text
// An IPv6 stream socket that takes IPv6 only, so that it can listen on the same port beside an
// IPv4 one; SOCK_INVALID where the system has no IPv6.
sock_t sock_tcp6();
int sock_bind6(sock_t s, const char *addr, int port);  // addr: IPv6 text ("::1", "::")
int sock_listen(sock_t s, int backlog);
int sock_connect4(sock_t s, const char *addr, int port);
int sock_connect6(sock_t s, const char *addr, int port);
sock_t sock_accept(sock_t s);  // the client, or SOCK_INVALID; the peer address is not kept
// Waits until the socket is readable (writable): 1 ready, 0 time-out, -1 error.
int sock_wait_readable(sock_t s, int timeout_ms);
int sock_wait_writable(sock_t s, int timeout_ms);
// Waits until one of the `n` sockets (at most SOCK_WAIT_MAX) is readable: 1 with its index in
// *ready, 0 time-out, -1 error.
constexpr int SOCK_WAIT_MAX = 4;
int sock_wait_readable_any(const sock_t *s, int n, int timeout_ms, int *ready);
long sock_recv(sock_t s, void *buf, std::size_t len);        // bytes, 0 at end, -1 on error
long sock_send(sock_t s, const void *buf, std::size_t len);  // bytes, -1 on error
// Sends what the socket takes at once, without waiting and without changing the socket's mode
// for other threads: bytes, 0 when it takes none now, -1 on error. Where the system has no
// per-call way to do that (Windows), it sends nothing and gives 0.
long sock_send_nowait(sock_t s, const void *buf, std::size_t len);
int sock_set_nonblocking(sock_t s, int on);
int sock_shutdown(sock_t s);  // both directions; wakes a thread blocked on the socket
// The send side only: the peer reads what was sent, then the end of the stream; receiving goes on.
int sock_shutdown_send(sock_t s);
int sock_close(sock_t s);
int sock_local_port(sock_t s);  // the bound port, or -1
int sock_error();               // the last socket error code of this thread
int sock_error_is_intr(int err);
int sock_error_is_addr_in_use(int err);  // the port is bound by another socket
// The system cannot use IPv6 here: no IPv6 at all, or no such address (no ::1 configured).
int sock_error_is_no_ipv6(int err);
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
// Threads started by thread_start and not yet joined, a detached one included: what is left
// once every owner has waited for its threads.
int thread_unjoined_count();

// ---- time -----------------------------------------------------------------------------------
std::uint32_t tick_ms();  // milliseconds since system start, wrapping at 2^32
void sleep_ms(std::uint32_t ms);

struct local_time {
    unsigned year, month, day, hour, minute, second;
};
void local_time_now(local_time *t);

// ---- process --------------------------------------------------------------------------------
std::uint64_t peak_rss_bytes();  // the most resident memory the process has had; 0 if unknown
// Threads of this process, and its open sockets; -1 where the system does not tell. For
// benchmarks that watch for leaks.
int process_thread_count();
int process_socket_count();

// ---- stop signals ----------------------------------------------------------------------------
// Installs `handler` for the signals that ask a foreground run to stop: SIGINT (Ctrl+C), and on
// POSIX also SIGTERM, the signal service managers such as systemd stop a program with.
void stop_signals_install(void (*handler)(int));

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
    ELEVATED_STOPPED,        // *stop was set during the wait; the child is left running
};
// Runs `file` with administrator rights and the blank-separated `params`, and waits for it at
// most `wait_ms`, or until `*stop` (when not null) is set. A child that outlives the wait is
// never killed; it is kept as a leftover.
elevated_outcome elevated_run(const char *file, const char *params, std::uint32_t wait_ms,
                              const std::atomic<int> *stop, unsigned long *code);
// The wait result reported with ELEVATED_NOT_FINISHED when the wait ran out
// (WAIT_TIMEOUT on Windows, ETIMEDOUT elsewhere).
extern const unsigned long elevated_wait_timeout;
// Children that outlived their wait are kept (their handle, or their process id to reap). This
// waits at most `wait_ms` (0: just looks) for them to end, forgets the ended ones and returns how
// many still run.
int elevated_reap_leftovers(std::uint32_t wait_ms = 0);

// ---- the service control manager ------------------------------------------------------------
// Windows' Service Control Manager (SCM), as thin as the service code needs it. Other systems
// have none that this program drives (systemd starts it from a unit file instead): there
// scm_present() is 0 and every other call fails.
typedef std::uintptr_t scm_handle;  // a manager, service or status handle; 0: none

int scm_present();
// The system's error number of the last failed call of this thread (GetLastError).
unsigned long scm_last_error();

// Error numbers of the SCM that callers tell apart.
constexpr unsigned long SCM_ERR_ALREADY_RUNNING = 1056;    // ERROR_SERVICE_ALREADY_RUNNING
constexpr unsigned long SCM_ERR_SPECIFIC = 1066;           // ERROR_SERVICE_SPECIFIC_ERROR
constexpr unsigned long SCM_ERR_MARKED_FOR_DELETE = 1072;  // ERROR_SERVICE_MARKED_FOR_DELETE

// Access wanted from the manager (scm_open_manager) and from a service (scm_open_service);
// combined with |.
constexpr unsigned SCM_CONNECT = 1u;         // SC_MANAGER_CONNECT: enough to query a service
constexpr unsigned SCM_CREATE_SERVICE = 2u;  // SC_MANAGER_CREATE_SERVICE
constexpr unsigned SCM_ALL_ACCESS = 4u;      // SC_MANAGER_ALL_ACCESS
constexpr unsigned SVC_QUERY_STATUS = 1u;
constexpr unsigned SVC_START = 2u;
constexpr unsigned SVC_STOP = 4u;
constexpr unsigned SVC_DELETE = 8u;

// The status record reported to the SCM, field for field the system's SERVICE_STATUS.
struct svc_status {
    std::uint32_t type, state, controls_accepted, win32_exit_code, specific_exit_code, check_point,
        wait_hint;
};
constexpr std::uint32_t SVC_OWN_PROCESS = 0x10;  // SERVICE_WIN32_OWN_PROCESS
constexpr std::uint32_t SVC_STOPPED = 1, SVC_START_PENDING = 2, SVC_STOP_PENDING = 3,
                        SVC_RUNNING = 4;
constexpr std::uint32_t SVC_ACCEPT_STOP = 1;
constexpr std::uint32_t SVC_CONTROL_STOP = 1;

// Every call that gives a handle gives 0 on failure, the others 0 or -1; scm_last_error() then
// tells why.
scm_handle scm_open_manager(unsigned access);
scm_handle scm_open_service(scm_handle manager, const char *name, unsigned access);
// Creates an own-process service that starts at boot under the local system account, with
// normal error control and all access for the caller. `display_name` is UTF-8; `command_line`,
// the image path with its arguments, is in the ANSI code page.
scm_handle scm_create_service(scm_handle manager, const char *name, const char *display_name,
                              const char *command_line);
int scm_set_description(scm_handle service, const char *description);  // UTF-8
// One failure action: restart after `restart_delay_ms`, after a crash and also after a stop
// with an error exit code; the failure count is reset after `reset_seconds` without failures.
int scm_set_restart_on_failure(scm_handle service, std::uint32_t reset_seconds,
                               std::uint32_t restart_delay_ms);
int scm_start(scm_handle service);  // without start parameters
int scm_stop(scm_handle service);   // sends the stop control
int scm_query_state(scm_handle service, std::uint32_t *state);
int scm_query_pid(scm_handle service, std::uint32_t *pid);  // 0 while no process runs it
int scm_delete(scm_handle service);
void scm_close(scm_handle handle);

// Ends the process `pid` with `exit_code`. 1 when the process could be opened for that (the
// termination itself was then tried), 0 when it could not.
int process_terminate(std::uint32_t pid, std::uint32_t exit_code);

// The service process's side. scm_run_dispatcher blocks the calling thread for the life of the
// service and runs `entry` on a thread of the SCM's; -1 at once when the process was not started
// by the SCM. One service per process.
int scm_run_dispatcher(const char *name, void (*entry)(int argc, char **argv));
// Registers the control handler of the service `name`; its status handle, or 0.
scm_handle scm_register_handler(const char *name, void (*handler)(std::uint32_t control));
int scm_report_status(scm_handle status_handle, const svc_status *status);
