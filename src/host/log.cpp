#include "host/log.h"

FILE *g_logFp = nullptr;
std::mutex g_logMutex;

FILE *open_service_log() {
    char dir[PATH_BUF];
    if (exe_dir(dir, sizeof dir) != 0) return nullptr;
    char file[PATH_BUF];
    int n = snprintf(file, sizeof file, "%s%c%s", dir, path_sep, LOG_FILE_NAME);
    // A directory too long for the name stays on standard output rather than a truncated path.
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) return nullptr;
    // Not inherited: an elevated child started through a launcher must not get the log file.
    g_logFp = file_open_append(file);
    return g_logFp;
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
