/*
 * Sets environment variables with setenv, overwriting earlier values, redirects TMPDIR and creates
 * world-writable directories on POSIX.
 */
#include "driver_test_env.h"

#include <cstdlib>
#include <sys/stat.h>

void set_env(const char *name, const char *value) { setenv(name, value, 1); }

void use_temp_dir(const std::string &dir) { set_env("TMPDIR", dir.c_str()); }

int make_dir_open_to_everyone(const char *path) {
    if (mkdir(path, 0777) != 0) return -1;
    return chmod(path, 0777);  // past the umask
}
