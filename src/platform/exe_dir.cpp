// Shared by both platforms: the executable's directory is its path cut at the last separator.
#include "platform/platform.h"

#include <cstring>

int exe_dir(char *buf, std::size_t size) {
    if (exe_path(buf, size) != 0) return -1;
    char *sep = strrchr(buf, path_sep);
    if (sep == nullptr) return -1;
    *sep = '\0';
    return 0;
}
