#include "base/log.h"

FILE *g_logFp = nullptr;
std::mutex g_logMutex;
long g_logRotateBytes = LOG_ROTATE_BYTES;

namespace {

// The file that open_service_log opened, and its path, for the rotation. A stream put into
// g_logFp by other means is never rotated. Written before the bridge starts its threads and
// then only under g_logMutex.
FILE *g_logFile = nullptr;
char g_logPath[PATH_BUF];
// The size past which the file is rotated. After a rotation that failed (the old file could
// not be renamed) it moves one limit further, so that not every line tries again.
long g_logRotateAt = 0;

// Not inherited: an elevated child started through a launcher must not get the log file.
FILE *open_log_file(const char *path) { return file_open_append(path); }

// Renames a log file that has passed its limit to "varcelle.log.1", replacing an older one,
// and goes on in a new file; on any failure it goes on where it can (the old file, or
// standard output when no file can be opened).
void rotate_if_full() {
    if (g_logFp == nullptr || g_logFp != g_logFile) return;
    long size = ftell(g_logFp);
    if (size >= 0 && size <= g_logRotateAt) return;
    char old[PATH_BUF + 2];
    snprintf(old, sizeof old, "%s.1", g_logPath);
    fclose(g_logFp);
    remove(old);  // rename() does not replace a file on Windows
    int renamed = rename(g_logPath, old) == 0;
    g_logFp = g_logFile = open_log_file(g_logPath);
    g_logRotateAt = renamed || size < 0 ? g_logRotateBytes : size + g_logRotateBytes;
}

}  // namespace

FILE *open_service_log() {
    char dir[PATH_BUF];
    if (exe_dir(dir, sizeof dir) != 0) return nullptr;
    int n = snprintf(g_logPath, sizeof g_logPath, "%s%c%s", dir, path_sep, LOG_FILE_NAME);
    // A directory too long for the name stays on standard output rather than a truncated path.
    if (n < 0 || static_cast<size_t>(n) >= sizeof g_logPath) return nullptr;
    g_logFp = g_logFile = open_log_file(g_logPath);
    if (g_logFp == nullptr) return nullptr;
    fseek(g_logFp, 0, SEEK_END);  // where an appending stream starts is up to the C library
    g_logRotateAt = g_logRotateBytes;
    rotate_if_full();
    return g_logFp;
}

void close_service_log() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logFile != nullptr) fclose(g_logFile);
    if (g_logFp == g_logFile) g_logFp = nullptr;
    g_logFile = nullptr;
}

void log_write(char level, const char *format, va_list args) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    FILE *out = g_logFp != nullptr ? g_logFp : stdout;
    if (g_logFp != nullptr) {
        local_time t;
        local_time_now(&t);
        fprintf(out, "%04u-%02u-%02u %02u:%02u:%02u [%c] ", t.year, t.month, t.day, t.hour,
                t.minute, t.second, level);
    } else {
        fprintf(out, "[%c] ", level);
    }
    vfprintf(out, format, args);
    fputc('\n', out);
    fflush(out);
    rotate_if_full();
}

void logE(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_write('E', format, args);
    va_end(args);
}

void logI(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_write('I', format, args);
    va_end(args);
}
