// The text buffer of the install and uninstall tools. They have no console: everything they
// print is collected here and shown in one message box at the end.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/platform.h"

constexpr std::size_t TOOL_LOG_SIZE = 8192;
// The most text the buffer takes; the rest of a longer report is cut off silently.
constexpr std::size_t TOOL_LOG_MAX_TEXT = 8190;

// UTF-8 text, always terminated. Only the main thread writes it, before the box is shown.
extern char tool_log[TOOL_LOG_SIZE];

// Appends the formatted text to tool_log. A cut keeps whole UTF-8 characters only, and once a
// report was cut nothing more is appended. Returns the count of bytes appended (0 for none).
int tool_printf(const char *format, ...) PLAT_PRINTF(1, 2);
int tool_vprintf(const char *format, va_list args);

// The print sink of the tools (see base/print_sink.h): command results go into tool_log.
void print_to_tool_log(const char *format, va_list args);

// Empties tool_log; a tool starts with it empty, tests start over with this.
void tool_log_clear();
