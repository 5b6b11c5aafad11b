// What the driver tests need from the platform they run on: environment variables for the
// temporary directory and for the elevated child, and a directory that everybody may write to.
#pragma once

#include <string>

void set_env(const char *name, const char *value);
// temp_dir() answers `dir` (with a separator added) from now on.
void use_temp_dir(const std::string &dir);
// Makes `path` a directory that every user may write to; 0 or -1.
int make_dir_open_to_everyone(const char *path);
