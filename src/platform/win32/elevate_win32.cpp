// Win32 administrator check and elevated start through the shell's "runas" verb, which shows
// the User Account Control consent prompt.
#include "platform/platform.h"
#include "platform/elevate_leftovers.h"

#include <windows.h>

#include <shellapi.h>

const char *g_elevationLauncher = "";
const unsigned long elevated_wait_timeout = WAIT_TIMEOUT;

int user_is_admin() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &admins))
        return 0;
    // No token: the thread's effective one. A deny-only group (an unelevated administrator)
    // is not a member here. A failed call leaves the flag at 0.
    BOOL member = FALSE;
    CheckTokenMembership(nullptr, admins, &member);
    FreeSid(admins);
    return member ? 1 : 0;
}

namespace {
constexpr DWORD STOP_POLL_MS = 50;  // how often the wait for a child looks at the stop flag
}  // namespace

int elevated_child_ended(elevated_child child) {
    HANDLE process = reinterpret_cast<HANDLE>(child);
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return 0;
    CloseHandle(process);  // ended, or a handle that can no longer be waited on
    return 1;
}

void elevated_child_release(elevated_child child) { CloseHandle(reinterpret_cast<HANDLE>(child)); }

elevated_outcome elevated_run(const char *file, const char *params, std::uint32_t wait_ms,
                              const std::atomic<int> *stop, unsigned long *code) {
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    // Hand back the child to wait for. No error box: a failed start is logged by the caller,
    // and a box nobody answers would hold the worker, and the driver lock, indefinitely.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.hwnd = nullptr;
    info.lpVerb = "runas";
    info.lpFile = file;
    info.lpParameters = params;
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExA(&info)) {  // a declined prompt is ERROR_CANCELLED
        *code = GetLastError();
        return ELEVATED_LAUNCH_FAILED;
    }
    if (info.hProcess == nullptr) return ELEVATED_NO_PROCESS;

    // Waited for in slices, so that a stop ends the wait within one slice.
    std::uint32_t start = tick_ms();
    DWORD waited = WAIT_TIMEOUT;
    for (;;) {
        std::uint32_t spent = tick_ms() - start;
        std::uint32_t left = spent < wait_ms ? wait_ms - spent : 0;
        waited = WaitForSingleObject(info.hProcess, left < STOP_POLL_MS ? left : STOP_POLL_MS);
        if (waited != WAIT_TIMEOUT || left <= STOP_POLL_MS) break;
        if (stop != nullptr && *stop) {
            elevated_leftovers().keep(reinterpret_cast<elevated_child>(info.hProcess));
            return ELEVATED_STOPPED;
        }
    }
    if (waited != WAIT_OBJECT_0) {
        // The child goes on by itself; its handle is kept so that it can be waited for later.
        *code = waited;
        elevated_leftovers().keep(reinterpret_cast<elevated_child>(info.hProcess));
        return ELEVATED_NOT_FINISHED;
    }
    DWORD exit_code = 1;  // stays 1 when the code cannot be read
    if (!GetExitCodeProcess(info.hProcess, &exit_code)) exit_code = 1;
    CloseHandle(info.hProcess);
    *code = exit_code;
    return ELEVATED_EXITED;
}
