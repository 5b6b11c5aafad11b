// POSIX: a private directory is a real directory owned by this user or root, with no write
// permission for its group or others.
#include "platform/platform.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

private_dir_status private_dir_make(const char *path, unsigned long *err) {
    *err = 0;
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
        *err = static_cast<unsigned long>(errno);
        return PRIVATE_DIR_NOT_CREATED;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {  // lstat: a symbolic link is judged itself, not its target
        *err = static_cast<unsigned long>(errno);
        return PRIVATE_DIR_UNREADABLE;
    }
    if (!S_ISDIR(st.st_mode)) return PRIVATE_DIR_NOT_A_DIRECTORY;
    if (st.st_uid != geteuid() && st.st_uid != 0) return PRIVATE_DIR_FOREIGN_OWNER;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return PRIVATE_DIR_OPEN_TO_OTHERS;
    return PRIVATE_DIR_OK;
}
