// Runs code as a caller without administrator rights, for the paths that must refuse to act
// then. The way to give the rights up differs per platform.
#pragma once

#include <functional>

// Calls fn with administrator rights given up for the calling thread (and on POSIX, where the
// effective user id is per process, for the process), and takes them back afterwards. 0, or -1
// when the rights could not be given up; fn is then not called.
int run_without_admin(const std::function<void()> &fn);
