// Running programs on POSIX: posix_spawn with the output in files, signals to stop them.
#include "test_support.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::string built_program_path(const char *path) { return path; }

namespace {

struct running {
    pid_t pid = -1;
    std::string dir, out_path, err_path;
    int in_fd = -1;  // the write end of the program's standard input, when it has a pipe
};

// With `with_input`, the program's standard input is a pipe whose write end r->in_fd keeps.
bool start(running *r, const std::string &program, const std::vector<std::string> &args,
           bool with_input = false) {
    r->dir = make_scratch_dir();
    if (r->dir.empty()) return false;
    r->out_path = join_path(r->dir, "out");
    r->err_path = join_path(r->dir, "err");
    int in[2] = {-1, -1};
    // Close-on-exec, so that no other program the test starts holds the pipe open.
    if (with_input && pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (with_input)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, r->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, r->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&r->pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (with_input) {
        close(in[0]);
        if (rc == 0)
            r->in_fd = in[1];
        else
            close(in[1]);
    }
    return rc == 0;
}

// Waits for the program to end, killing it at the deadline; collects what it printed.
program_result finish(running *r, unsigned timeout_ms) {
    program_result res;
    if (r->in_fd >= 0) close(r->in_fd);
    r->in_fd = -1;
    int status = 0;
    res.finished =
        wait_until([&] { return waitpid(r->pid, &status, WNOHANG) == r->pid; }, timeout_ms);
    if (!res.finished) {
        kill(r->pid, SIGKILL);
        waitpid(r->pid, &status, 0);
    }
    if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
    res.out = read_file(r->out_path);
    res.err = read_file(r->err_path);
    const char *files[] = {"out", "err", nullptr};
    remove_scratch_dir(r->dir, files);
    return res;
}

program_result run_then_signal(const std::string &program, const std::vector<std::string> &args,
                               const std::string &wait_for, unsigned timeout_ms, int sig) {
    running r;
    if (!start(&r, program, args)) return program_result{};
    wait_until([&] { return read_file(r.out_path).find(wait_for) != std::string::npos; },
               timeout_ms);
    kill(r.pid, sig);
    return finish(&r, timeout_ms);
}

}  // namespace

program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           unsigned timeout_ms) {
    running r;
    if (!start(&r, program, args)) return program_result{};
    return finish(&r, timeout_ms);
}

program_result run_program_interrupted(const std::string &program,
                                       const std::vector<std::string> &args,
                                       const std::string &wait_for, unsigned timeout_ms) {
    return run_then_signal(program, args, wait_for, timeout_ms, SIGINT);
}

program_result run_program_terminated(const std::string &program,
                                      const std::vector<std::string> &args,
                                      const std::string &wait_for, unsigned timeout_ms) {
    return run_then_signal(program, args, wait_for, timeout_ms, SIGTERM);
}

struct program_session {
    running r;
};

program_session *program_start(const std::string &program, const std::vector<std::string> &args) {
    program_session *s = new program_session;
    if (start(&s->r, program, args, true)) return s;
    delete s;
    return nullptr;
}

std::string program_output(program_session *s) { return read_file(s->r.out_path); }

bool program_type(program_session *s, const std::string &text) {
    // A program that has ended leaves a pipe without a reader: the write fails (SIGPIPE is
    // ignored by the socket layer's start, which every test of this folder runs).
    return write(s->r.in_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

program_result program_finish(program_session *s, unsigned timeout_ms) {
    program_result res = finish(&s->r, timeout_ms);
    delete s;
    return res;
}
