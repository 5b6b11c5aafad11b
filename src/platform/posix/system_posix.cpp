// POSIX clock, local time and paths behind the platform API.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Supplies the clock, local time, paths, small file helpers and stop signals of the platform API
// as thin wrappers that keep no state between calls. Paths go into the caller's buffer, terminated
// on success, with -1 when they do not fit.
const char path_sep = '/';

// Wraps to 0 after 2^32 ms, about 49.7 days, so compare ticks by unsigned subtraction: from
// 4294967290 to 4 is 10 ms.
std::uint32_t tick_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000;
    return static_cast<std::uint32_t>(ms);
}

void sleep_ms(std::uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into ts, so the loop sleeps just the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void local_time_now(local_time *t) {
    time_t now = time(nullptr);
    tm lt{};
    localtime_r(&now, &lt);
    t->year = static_cast<unsigned>(lt.tm_year + 1900);
    t->month = static_cast<unsigned>(lt.tm_mon + 1);
    t->day = static_cast<unsigned>(lt.tm_mday);
    t->hour = static_cast<unsigned>(lt.tm_hour);
    t->minute = static_cast<unsigned>(lt.tm_min);
    t->second = static_cast<unsigned>(lt.tm_sec);
}

int exe_path(char *buf, std::size_t size) {
    if (size == 0) return -1;
    // readlink adds no terminator and cuts silently, so a result that fills the buffer counts as
    // cut.
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0 || static_cast<std::size_t>(n) >= size) return -1;  // failed or cut short
    buf[n] = '\0';
    return 0;
}

int temp_dir(char *buf, std::size_t size) {
    const char *dir = getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
    std::size_t len = strlen(dir);
    bool slash = dir[len - 1] == '/';
    // Room for the path, a slash if it lacks one, and the terminator: "/tmp" needs 4 + 1 + 1 = 6
    // bytes.
    if (len + (slash ? 0 : 1) + 1 > size) return -1;
    memcpy(buf, dir, len);
    if (!slash) buf[len++] = '/';
    buf[len] = '\0';
    return 0;
}

int file_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

int make_dir(const char *path) { return mkdir(path, 0755) == 0 ? 0 : -1; }
int remove_dir(const char *path) { return rmdir(path) == 0 ? 0 : -1; }

FILE *file_open_append(const char *path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "a");
    // On success the FILE owns fd and fclose closes it; here nothing else would.
    if (f == nullptr) close(fd);
    return f;
}

std::uint64_t peak_rss_bytes() {
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024u;  // Linux reports KiB
}

void stop_signals_install(void (*handler)(int)) {
    struct sigaction sa {};
    // sa_flags stays 0, without SA_RESTART, so a signal can break a blocking call off with EINTR.
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}
