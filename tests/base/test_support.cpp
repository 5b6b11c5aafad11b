/*
 * Provides waiting, scratch files, a free port and the running of programs whose output goes to
 * files. A run has two halves: start_program makes a scratch directory and launches the program
 * with its output files there, and finish_program closes the input, waits, reads the files and
 * deletes them. Each successful start needs exactly one finish, or the directory stays behind. The
 * one-shot runs and the sessions are thin layers over this pair.
 */
#include "test_support.h"

#include "platform/platform.h"

#include <cstdio>

// Once `cond` has held it is not called again, so it may have a one-time effect such as collecting
// an ended child.
bool wait_until(const std::function<bool()> &cond, unsigned ms) {
    std::uint32_t start = tick_ms();
    for (;;) {
        if (cond()) return true;
        // Asked once more at the deadline, so that a change during the last sleep still counts.
        if (tick_ms() - start >= ms) return cond();
        sleep_ms(10);
    }
}

std::string join_path(const std::string &dir, const char *name) { return dir + path_sep + name; }

int touch(const std::string &path) {
    // Mode "w" also empties a file that already exists.
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return -1;
    fclose(f);
    return 0;
}

std::string read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

int copy_file(const std::string &from, const std::string &to) {
    FILE *in = fopen(from.c_str(), "rb");
    if (in == nullptr) return -1;
    FILE *out = fopen(to.c_str(), "wb");
    if (out == nullptr) {
        fclose(in);
        return -1;
    }
    char buf[65536];
    size_t n;
    int ok = 1;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        ok &= fwrite(buf, 1, n, out) == n;
    fclose(in);
    // Closing writes out what is still buffered, so a full disk may show only here.
    ok &= fclose(out) == 0;
    return ok ? 0 : -1;
}

std::string make_scratch_dir() {
    char tmp[PATH_BUF];
    if (temp_dir(tmp, sizeof tmp) != 0) return "";
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The counter keeps names apart within one millisecond; a name that make_dir refuses leads
        // to another attempt with the next number.
        std::string dir = std::string(tmp) + "varcelle-test-" + std::to_string(tick_ms()) + "-" +
                          std::to_string(serial++);
        // Another attempt would not help when the blank is in the temporary path itself, so this
        // gives up at once.
        if (dir.find_first_of(" \t") != std::string::npos) return "";
        if (make_dir(dir.c_str()) == 0) return dir;
    }
    return "";
}

void remove_scratch_dir(const std::string &dir, const char *const *files) {
    for (; *files != nullptr; ++files)
        remove(join_path(dir, *files).c_str());
    remove_dir(dir.c_str());
}

int free_tcp_port() {
    if (net_startup() != 0) return -1;
    int port = -1;
    sock_t s = sock_tcp4();
    if (s != SOCK_INVALID) {
        // Port 0 lets the system choose. The socket is closed again so that the caller can bind
        // the port, which also means that another program may take it first.
        if (sock_bind4(s, "127.0.0.1", 0) == 0) port = sock_local_port(s);
        sock_close(s);
    }
    net_cleanup();
    return port;
}

bool start_program(started_program *p, const std::string &program,
                   const std::vector<std::string> &args) {
    p->dir = make_scratch_dir();
    if (p->dir.empty()) return false;
    p->out_path = join_path(p->dir, "out");
    p->err_path = join_path(p->dir, "err");
    if (launch_program(p, program, args)) return true;
    // A launch that fails may already have created the output files. They go here, so the caller
    // must not call finish_program after false.
    const char *files[] = {"out", "err", nullptr};
    remove_scratch_dir(p->dir, files);
    return false;
}

program_result finish_program(started_program *p, unsigned timeout_ms) {
    program_result r;
    // Closed before the wait, so that a program reading to the end of its input can finish.
    close_program_input(p);
    wait_program(p, timeout_ms, &r);
    r.out = program_text(p->out_path);
    r.err = program_text(p->err_path);
    const char *files[] = {"out", "err", nullptr};
    remove_scratch_dir(p->dir, files);
    return r;
}

namespace {

program_result run_then_stop(const std::string &program, const std::vector<std::string> &args,
                             const std::string &wait_for, unsigned timeout_ms,
                             stop_request request) {
    started_program p;
    if (!start_program(&p, program, args)) return program_result{};
    // The result is ignored on purpose: if the text never appears, the stop is still requested and
    // the program is still collected.
    wait_until([&] { return program_text(p.out_path).find(wait_for) != std::string::npos; },
               timeout_ms);
    std::string stop_failure = request_stop(p, request);
    program_result r = finish_program(&p, timeout_ms);
    // Stored only now, because finish_program returns a fresh result.
    r.stop_failure = stop_failure;
    return r;
}

}  // namespace

program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           unsigned timeout_ms) {
    started_program p;
    if (!start_program(&p, program, args)) return program_result{};
    return finish_program(&p, timeout_ms);
}

program_result run_program_interrupted(const std::string &program,
                                       const std::vector<std::string> &args,
                                       const std::string &wait_for, unsigned timeout_ms) {
    return run_then_stop(program, args, wait_for, timeout_ms, STOP_INTERRUPT);
}

program_result run_program_terminated(const std::string &program,
                                      const std::vector<std::string> &args,
                                      const std::string &wait_for, unsigned timeout_ms) {
    return run_then_stop(program, args, wait_for, timeout_ms, STOP_TERMINATE);
}

struct program_session {
    started_program p;
};

program_session *program_start(const std::string &program, const std::vector<std::string> &args) {
    program_session *s = new program_session;
    // Must be set before the start, since the launch decides by it whether to create the pipe.
    s->p.with_input = true;
    if (start_program(&s->p, program, args)) return s;
    delete s;
    return nullptr;
}

// Reads the whole file again, so each call returns the output from the beginning and not just what
// is new.
std::string program_output(program_session *s) { return program_text(s->p.out_path); }

bool program_type(program_session *s, const std::string &text) {
    return write_program_input(s->p, text);
}

program_result program_finish(program_session *s, unsigned timeout_ms) {
    program_result r = finish_program(&s->p, timeout_ms);
    delete s;
    return r;
}
