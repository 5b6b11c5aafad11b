// Running programs on POSIX: posix_spawn with the output in files, signals to stop them.
#include "test_support.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a child process with its output sent to files, signals it, and reaps it within a time
// limit. The pid kept in `id` links these steps, so stopping and waiting need a launch that
// returned true.
extern char **environ;

std::string built_program_path(const char *path) { return path; }

std::string program_text(const std::string &path) { return read_file(path); }

bool launch_program(started_program *p, const std::string &program,
                    const std::vector<std::string> &args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A child that reads its input gets end of file at once.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, p->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // These pointers borrow from `program` and `args`, which outlive the spawn call.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    p->id = static_cast<std::uintptr_t>(pid);
    return rc == 0;
}

void request_stop(const started_program &p, stop_request request) {
    kill(static_cast<pid_t>(p.id), request == STOP_INTERRUPT ? SIGINT : SIGTERM);
}

void wait_program(started_program *p, unsigned timeout_ms, program_result *result) {
    pid_t pid = static_cast<pid_t>(p->id);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs; the call that returns the pid also reaps
    // it and fills `status`.
    result->finished =
        wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!result->finished) {
        kill(pid, SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie.
        waitpid(pid, &status, 0);
    }
    // After death by a signal, `exit_code` keeps its earlier value.
    if (WIFEXITED(status)) result->exit_code = WEXITSTATUS(status);
}
