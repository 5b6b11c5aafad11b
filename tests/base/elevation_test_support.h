// What the elevation tests need from the platform they run on, and the child modes of the test
// program: run_elevated always re-launches the running executable, so the children are this
// same test program started with one of the arguments below.
#pragma once

#include "test_support.h"

// The child exits with the code that follows.
constexpr const char *CHILD_EXIT = "--elev-test-exit";
// The child waits until the file "release" appears in the directory that follows (at most a
// safety limit), then creates "done" there and exits with 0.
constexpr const char *CHILD_HOLD = "--elev-test-hold";
// The program calls run_elevated with the parameter string that follows (its own launcher
// settings, as the program has them) and exits with 0 when it returned 0, else 1.
constexpr const char *CHILD_ELEVATE = "--elev-test-elevate";

// The child reports what it inherited through its exit code (see child_check_inheritance).
constexpr const char *CHILD_INHERIT = "--elev-test-inherit";

// The child mode of CHILD_INHERIT, given the argument that follows: POSIX exits with 0 when
// SIGPIPE is at its default and the descriptor named by the argument is not open, 1 when SIGPIPE
// is ignored or blocked, 2 when the descriptor was inherited. Windows has nothing to check.
int child_check_inheritance(const char *arg);

// Lets run_elevated start its children here without anyone to answer a prompt, and puts back
// the program's own way afterwards.
void use_unattended_elevation();
void restore_elevation();
