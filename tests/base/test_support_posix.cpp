// Running programs on POSIX: posix_spawn with the output in files, signals to stop them.
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::string built_program_path(const char *path) { return path; }

std::string program_text(const std::string &path) { return read_file(path); }

bool launch_program(started_program *p, const std::string &program,
                    const std::vector<std::string> &args) {
    int in[2] = {-1, -1};
    // Close-on-exec, so that no other program the test starts holds the pipe open.
    if (p->with_input && pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (p->with_input)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, p->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    p->id = static_cast<std::uintptr_t>(pid);
    if (p->with_input) {
        close(in[0]);
        if (rc == 0)
            p->input = static_cast<std::uintptr_t>(in[1]) + 1;
        else
            close(in[1]);
    }
    return rc == 0;
}

bool write_program_input(const started_program &p, const std::string &text) {
    // A program that has ended leaves the pipe without a reader: the write fails (SIGPIPE is
    // ignored once the socket layer has been started, as every test that talks to programs does).
    if (p.input == 0) return false;
    int fd = static_cast<int>(p.input - 1);
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void close_program_input(started_program *p) {
    if (p->input != 0) close(static_cast<int>(p->input - 1));
    p->input = 0;
}

std::string request_stop(const started_program &p, stop_request request) {
    if (kill(static_cast<pid_t>(p.id), request == STOP_INTERRUPT ? SIGINT : SIGTERM) == 0)
        return "";
    return "kill failed: errno " + std::to_string(errno);
}

void wait_program(started_program *p, unsigned timeout_ms, program_result *result) {
    pid_t pid = static_cast<pid_t>(p->id);
    int status = 0;
    result->finished =
        wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!result->finished) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status)) result->exit_code = WEXITSTATUS(status);
}
