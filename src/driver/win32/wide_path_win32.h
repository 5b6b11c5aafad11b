// Wide strings for the wide-only Windows driver and crypto calls.
#pragma once

#include <windows.h>

// `text` in the code page `cp` as a wide string in `out` (`size` characters); 0 or -1.
inline int to_wide(UINT cp, const char *text, wchar_t *out, int size) {
    return MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, text, -1, out, size) > 0 ? 0 : -1;
}

// `dir`, a separator unless it ends with one, and `name` (both in the ANSI code page); 0, or -1
// when it does not fit.
int package_file_path(const char *dir, const char *name, wchar_t *out, int size);
