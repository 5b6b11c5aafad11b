// Running programs on Windows: CreateProcess with the output in files. Ctrl+C reaches a program
// only through its console, so each one gets a console of its own that the test attaches to
// for the moment it sends the event.
#include "test_support_win32.h"

#include <windows.h>

std::string built_program_path(const char *path) {
    // The build runs on Linux and names its programs by Unix paths; Wine shows the root as Z:.
    std::string p = path;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char &c : p)
        if (c == '/') c = '\\';
    return p;
}

namespace {

std::string quoted(const std::string &arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    return "\"" + arg + "\"";  // the arguments of these tests hold no quotes
}

HANDLE inheritable_file(const std::string &path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The C runtime writes a line end as CR LF to a file in text mode; the texts compared are the
// program's own, with "\n".
std::string text_of(const std::string &path) {
    std::string s = read_file(path), t;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) t += s[i];
    return t;
}

}  // namespace

bool start_program(started_program *r, const std::string &program,
                   const std::vector<std::string> &args, bool shown) {
    r->dir = make_scratch_dir();
    if (r->dir.empty()) return false;
    r->out_path = join_path(r->dir, "out");
    r->err_path = join_path(r->dir, "err");
    std::string command = quoted(program);
    for (const std::string &a : args)
        command += " " + quoted(a);
    HANDLE out = inheritable_file(r->out_path);
    HANDLE err = inheritable_file(r->err_path);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    if (!shown) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    si.hStdInput = nullptr;
    si.hStdOutput = out;
    si.hStdError = err;
    BOOL ok = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                             nullptr, nullptr, &si, &r->pi);
    CloseHandle(out);
    CloseHandle(err);
    return ok != 0;
}

program_result finish_program(started_program *r, unsigned timeout_ms) {
    program_result res;
    res.finished = WaitForSingleObject(r->pi.hProcess, timeout_ms) == WAIT_OBJECT_0;
    if (!res.finished) {
        TerminateProcess(r->pi.hProcess, 255);
        WaitForSingleObject(r->pi.hProcess, 10000);
    }
    DWORD code = 0;
    if (GetExitCodeProcess(r->pi.hProcess, &code)) res.exit_code = static_cast<int>(code);
    CloseHandle(r->pi.hProcess);
    CloseHandle(r->pi.hThread);
    res.out = text_of(r->out_path);
    res.err = text_of(r->err_path);
    const char *files[] = {"out", "err", nullptr};
    remove_scratch_dir(r->dir, files);
    return res;
}

namespace {

BOOL WINAPI swallow_ctrl_c(DWORD event) { return event == CTRL_C_EVENT; }

// Ctrl+C goes to every process of a console: the test joins the program's console for the
// moment and leaves it again. Its own handler takes the event for good, because the event
// arrives on a thread of its own at some later moment; unlike the "ignore" setting, a handler
// is not passed on to the programs the test starts afterwards.
void send_ctrl_c(const started_program &r) {
    static const BOOL installed = SetConsoleCtrlHandler(swallow_ctrl_c, TRUE);
    (void)installed;
    FreeConsole();
    if (!AttachConsole(r.pi.dwProcessId)) return;
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
}

}  // namespace

program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           unsigned timeout_ms) {
    started_program r;
    if (!start_program(&r, program, args)) return program_result{};
    return finish_program(&r, timeout_ms);
}

program_result run_program_interrupted(const std::string &program,
                                       const std::vector<std::string> &args,
                                       const std::string &wait_for, unsigned timeout_ms) {
    started_program r;
    if (!start_program(&r, program, args)) return program_result{};
    wait_until([&] { return read_file(r.out_path).find(wait_for) != std::string::npos; },
               timeout_ms);
    send_ctrl_c(r);
    return finish_program(&r, timeout_ms);
}

program_result run_program_terminated(const std::string &, const std::vector<std::string> &,
                                      const std::string &, unsigned) {
    return program_result{};  // Windows has no SIGTERM to send
}
