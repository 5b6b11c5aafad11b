// Running programs on Windows: CreateProcess with the output in files. Ctrl+C reaches a program
// only through its console, so each one gets a console of its own that the test attaches to
// for the moment it sends the event.
#include "test_support.h"

#include <windows.h>

std::string built_program_path(const char *path) {
    // The build runs on Linux and names its programs by Unix paths; Wine shows the root as Z:.
    std::string p = path;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char &c : p)
        if (c == '/') c = '\\';
    return p;
}

// The C runtime writes a line end as CR LF to a file in text mode; the texts compared are the
// program's own, with "\n".
std::string program_text(const std::string &path) {
    std::string s = read_file(path), t;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) t += s[i];
    return t;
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

BOOL WINAPI swallow_ctrl_c(DWORD event) { return event == CTRL_C_EVENT; }

}  // namespace

bool launch_program(started_program *p, const std::string &program,
                    const std::vector<std::string> &args) {
    std::string command = quoted(program);
    for (const std::string &a : args)
        command += " " + quoted(a);
    HANDLE in_read = nullptr, in_write = nullptr;
    if (p->with_input) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        if (!CreatePipe(&in_read, &in_write, &sa, 0)) return false;
        // Only the read end goes to the program.
        SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    }
    HANDLE out = inheritable_file(p->out_path);
    HANDLE err = inheritable_file(p->err_path);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    if (p->hidden) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    si.hStdInput = in_read;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                             nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    CloseHandle(err);
    if (in_read != nullptr) CloseHandle(in_read);
    if (ok && in_write != nullptr)
        p->input = reinterpret_cast<std::uintptr_t>(in_write);
    else if (in_write != nullptr)
        CloseHandle(in_write);
    p->process = reinterpret_cast<std::uintptr_t>(pi.hProcess);
    p->thread = reinterpret_cast<std::uintptr_t>(pi.hThread);
    p->id = pi.dwProcessId;
    return ok != 0;
}

bool write_program_input(const started_program &p, const std::string &text) {
    if (p.input == 0) return false;
    DWORD written = 0;
    return WriteFile(reinterpret_cast<HANDLE>(p.input), text.data(),
                     static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

void close_program_input(started_program *p) {
    if (p->input != 0) CloseHandle(reinterpret_cast<HANDLE>(p->input));
    p->input = 0;
}

// Ctrl+C goes to every process of a console: the test joins the program's console for the
// moment and leaves it again. Its own handler takes the event for good, because the event
// arrives on a thread of its own at some later moment; unlike the "ignore" setting, a handler
// is not passed on to the programs the test starts afterwards. Windows has no SIGTERM: a
// termination request is not sent.
std::string request_stop(const started_program &p, stop_request request) {
    if (request != STOP_INTERRUPT) return "Windows has no termination request";
    static const BOOL installed = SetConsoleCtrlHandler(swallow_ctrl_c, TRUE);
    (void)installed;
    FreeConsole();
    if (!AttachConsole(static_cast<DWORD>(p.id)))
        return "AttachConsole failed: " + std::to_string(GetLastError());
    BOOL sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    DWORD error = GetLastError();
    FreeConsole();
    return sent ? "" : "GenerateConsoleCtrlEvent failed: " + std::to_string(error);
}

void wait_program(started_program *p, unsigned timeout_ms, program_result *result) {
    HANDLE process = reinterpret_cast<HANDLE>(p->process);
    result->finished = WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0;
    if (!result->finished) {
        TerminateProcess(process, 255);
        WaitForSingleObject(process, 10000);
    }
    DWORD code = 0;
    if (GetExitCodeProcess(process, &code)) result->exit_code = static_cast<int>(code);
    CloseHandle(process);
    CloseHandle(reinterpret_cast<HANDLE>(p->thread));
}
