/*
 * Joins a directory and a file name into one wide path, checking that separator, name and closing
 * zero fit before anything is appended to the converted directory.
 */
#include "driver/win32/wide_path_win32.h"

#include <cwchar>

int package_file_path(const char *dir, const char *name, wchar_t *out, int size) {
    wchar_t file[MAX_PATH];
    if (to_wide(CP_ACP, dir, out, size) != 0 || to_wide(CP_ACP, name, file, MAX_PATH) != 0)
        return -1;
    std::size_t len = std::wcslen(out);
    int need_sep = len > 0 && out[len - 1] != L'\\' && out[len - 1] != L'/';
    if (len + need_sep + std::wcslen(file) >= static_cast<std::size_t>(size)) return -1;
    if (need_sep) out[len++] = L'\\';
    std::wcscpy(out + len, file);
    return 0;
}
