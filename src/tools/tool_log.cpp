#include "tools/tool_log.h"

#include <cstdio>
#include <cstring>

char tool_log[TOOL_LOG_SIZE];

namespace {

// Set by the first cut: text that follows a cut report would read as if it belonged to it.
int g_toolLogCut = 0;

int is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the character that `lead` starts, or 0 for a byte that starts none.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Where text cut at `end` must end so that its last character is whole; never before `from`,
// the start of the text just written.
std::size_t whole_character_end(const char *text, std::size_t from, std::size_t end) {
    std::size_t start = end;
    while (start > from && end - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start - 1])))
        --start;
    if (start == from) return end;  // no lead byte in reach: not UTF-8 that can be repaired
    std::size_t lead = start - 1;
    std::size_t need = utf8_length(static_cast<unsigned char>(text[lead]));
    if (need == 0 || lead + need <= end) return end;
    return lead;
}

}  // namespace

int tool_vprintf(const char *format, va_list args) {
    std::size_t len = strlen(tool_log);
    if (g_toolLogCut || len >= TOOL_LOG_MAX_TEXT) return 0;
    std::size_t room = TOOL_LOG_MAX_TEXT + 1 - len;
    int n = vsnprintf(tool_log + len, room, format, args);
    if (n < 0) {
        tool_log[len] = '\0';
        return 0;
    }
    if (static_cast<std::size_t>(n) < room) return n;
    std::size_t end = whole_character_end(tool_log, len, TOOL_LOG_MAX_TEXT);
    tool_log[end] = '\0';
    g_toolLogCut = 1;
    return static_cast<int>(end - len);
}

int tool_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = tool_vprintf(format, args);
    va_end(args);
    return n;
}

void print_to_tool_log(const char *format, va_list args) { tool_vprintf(format, args); }

void tool_log_clear() {
    tool_log[0] = '\0';
    g_toolLogCut = 0;
}
