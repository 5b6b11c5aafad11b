// The process-wide log: two levels, one whole line per call, flushed at once.
// Foreground runs write "[L] message" to standard output; the service appends
// "YYYY-MM-DD hh:mm:ss [L] message" to varcelle.log beside the executable. A service runs for
// months, so that file is renamed to varcelle.log.1 (replacing the older one) and started anew
// once it passes LOG_ROTATE_BYTES, at the service's start or while it runs.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

// The service's log file; null: standard output. Set by open_service_log before the bridge
// starts its threads, and afterwards changed only by the rotation, under g_logMutex.
extern FILE *g_logFp;
// Held from a line's prefix to its flush, so lines from different threads never mix.
// Always the innermost lock.
extern std::mutex g_logMutex;

constexpr const char *LOG_FILE_NAME = "varcelle.log";
constexpr long LOG_ROTATE_BYTES = 10L * 1024 * 1024;
// The size past which the log file is rotated. Tests lower it; the program never does.
extern long g_logRotateBytes;

FILE *open_service_log();
// Closes the file open_service_log opened and goes back to standard output. The program never
// does (the process exit closes it); tests do, between runs.
void close_service_log();
void log_write(char level, const char *format, va_list args);
void logE(const char *format, ...) PLAT_PRINTF(1, 2);
void logI(const char *format, ...) PLAT_PRINTF(1, 2);
