/*
 * Hands printf-style text as a va_list to the sink in g_printSink, at first flushed standard
 * output.
 */
#include "base/print_sink.h"

#include <cstdio>

print_sink_fn g_printSink = print_to_stdout;

void print_to_stdout(const char *format, va_list args) {
    vfprintf(stdout, format, args);
    fflush(stdout);
}

void cmd_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    g_printSink(format, args);
    va_end(args);
}
