// Windows only: a program started and not yet waited for, so that a test can act on it while it
// runs (find its windows, press their buttons).
#pragma once

#include "test_support.h"

#include <windows.h>

#include <string>
#include <vector>

struct started_program {
    PROCESS_INFORMATION pi{};
    std::string dir, out_path, err_path;  // its standard output and error go to files here
};

// Starts `program` with `args`, its output in files and, for a console program, a console of
// its own; `shown` false starts its first window hidden. False when it cannot be started.
bool start_program(started_program *p, const std::string &program,
                   const std::vector<std::string> &args, bool shown = false);

// Waits at most `timeout_ms` for the program (killing it then), and collects what it printed.
program_result finish_program(started_program *p, unsigned timeout_ms);
