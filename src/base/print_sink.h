// Command results (the usage text, the service commands' messages) are not log lines: they go
// to one print sink. varcelle prints them on standard output; the install and uninstall tools,
// which have no console, point the sink at their text buffer and show it in a message box.
#pragma once

#include <cstdarg>

#include "platform/platform.h"

// Takes one printf-style piece of text; line ends are part of the text.
typedef void (*print_sink_fn)(const char *format, va_list args);

// Standard output, flushed at once so that results and log lines keep their order.
void print_to_stdout(const char *format, va_list args);

// Where cmd_printf sends its text; print_to_stdout unless a program sets another sink before
// it runs the command line.
extern print_sink_fn g_printSink;

void cmd_printf(const char *format, ...) PLAT_PRINTF(1, 2);
