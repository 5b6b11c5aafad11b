// Helpers shared by the tests of every folder: scratch directories, files, free ports, waiting
// on a condition, and running a program as its users do.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Polls `cond` until it holds or `ms` pass; true when it held.
bool wait_until(const std::function<bool()> &cond, unsigned ms);

// A fresh empty directory under the temporary directory, without blanks (parameter strings are
// split on blanks); removed again with the named files by remove_scratch_dir.
std::string make_scratch_dir();
void remove_scratch_dir(const std::string &dir, const char *const *files);
std::string join_path(const std::string &dir, const char *name);
int touch(const std::string &path);
std::string read_file(const std::string &path);  // empty when it cannot be read
int copy_file(const std::string &from, const std::string &to);

// A TCP port that was free on loopback a moment ago.
int free_tcp_port();

// The path of a program built in this tree, in the form the running test can start it by.
std::string built_program_path(const char *path);

// What a program printed and how it ended.
struct program_result {
    bool finished = false;  // false: still running at the deadline, and then killed
    int exit_code = -1;
    std::string out, err;
    // Why the stop request of run_program_interrupted/_terminated could not be delivered; empty
    // when it was. A program that "ignored" a stop it never received must not look like one
    // that did.
    std::string stop_failure;
};

// Runs `program` with `args` and waits at most `timeout_ms` for it.
program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           unsigned timeout_ms);

// Starts `program`, waits until its standard output contains `wait_for`, then interrupts it as
// Ctrl+C does (SIGINT) and waits at most `timeout_ms` in all for it to end.
program_result run_program_interrupted(const std::string &program,
                                       const std::vector<std::string> &args,
                                       const std::string &wait_for, unsigned timeout_ms);

// The same with SIGTERM, what a service manager such as systemd stops a program with; POSIX.
program_result run_program_terminated(const std::string &program,
                                      const std::vector<std::string> &args,
                                      const std::string &wait_for, unsigned timeout_ms);

// A program left running with a pipe to its standard input, for tests that talk to it while it
// runs: program_start, then program_output and program_type as often as needed, and
// program_finish, which closes its standard input, waits at most `timeout_ms` for it to end (and
// kills it then) and frees the session. program_start gives null when the program cannot start.
struct program_session;
program_session *program_start(const std::string &program, const std::vector<std::string> &args);
std::string program_output(program_session *s);  // standard output so far
bool program_type(program_session *s, const std::string &text);
program_result program_finish(program_session *s, unsigned timeout_ms);

// A program started and not yet waited for.
struct started_program {
    std::uintptr_t process = 0, thread = 0, id = 0;
    std::string dir, out_path, err_path;  // standard output and error go to files there
    bool with_input = false;   // standard input is a pipe the test writes to (else empty)
    std::uintptr_t input = 0;  // the pipe's write end while open (a handle, or descriptor + 1)
    bool hidden = true;        // Windows: its first window starts hidden
};
// Starts `program` and returns while it runs, so that a test can act on it meanwhile (find its
// windows, press their buttons); finish_program then waits at most `timeout_ms` for it (killing
// it then), collects what it printed and removes its files.
bool start_program(started_program *p, const std::string &program,
                   const std::vector<std::string> &args);
program_result finish_program(started_program *p, unsigned timeout_ms);

// ---- what each platform provides for the above (test_support_posix/_win32.cpp) ----------------
// Starts `program` with its output going to p->out_path and p->err_path.
bool launch_program(started_program *p, const std::string &program,
                    const std::vector<std::string> &args);
enum stop_request { STOP_INTERRUPT, STOP_TERMINATE };
// Delivers the request: "" when it was sent, else why not.
std::string request_stop(const started_program &p, stop_request request);
// Writes to the program's standard input pipe; false when not all of it went.
bool write_program_input(const started_program &p, const std::string &text);
// Closes the pipe, so the program reads the end of its input.
void close_program_input(started_program *p);
// Waits for the program, killing it at the deadline; closes what start_program opened.
void wait_program(started_program *p, unsigned timeout_ms, program_result *result);
// What the program wrote to `path`, line ends as the program meant them.
std::string program_text(const std::string &path);
