// The process-wide log: two levels, one whole line per call, flushed at once.
// Foreground runs write "[L] message" to standard output; the service appends
// "YYYY-MM-DD hh:mm:ss [L] message" to varcelle.log beside the executable.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

extern FILE *g_logFp;  // the service's log file; null: standard output
// Held from a line's prefix to its flush, so lines from different threads never mix.
// Always the innermost lock.
extern std::mutex g_logMutex;

constexpr const char *LOG_FILE_NAME = "varcelle.log";

FILE *open_service_log();
void log_write(char level, const char *format, va_list args);
void logE(const char *format, ...) PLAT_PRINTF(1, 2);
void logI(const char *format, ...) PLAT_PRINTF(1, 2);
