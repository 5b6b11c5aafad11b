// Windows: the thread impersonates its own token with the Administrators group made deny-only,
// as an administrator's unelevated process has it under UAC.
#include "without_admin.h"

#include <windows.h>

// Copies the process token with the Administrators group disabled, turns the copy into an
// impersonation token and puts it on the calling thread while fn runs. Each step needs the handle
// the step before it made, so the first failure skips fn and leaves -1.
int run_without_admin(const std::function<void()> &fn) {
    HANDLE process = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE,
                          &process))
        return -1;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    HANDLE restricted = nullptr, impersonation = nullptr;
    int result = -1;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                 0, 0, 0, 0, &admins)) {
        SID_AND_ATTRIBUTES deny{admins, 0};
        // SetThreadToken takes only an impersonation token, and restricting the primary process
        // token gives another primary one, hence the DuplicateToken between them.
        if (CreateRestrictedToken(process, 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted) &&
            DuplicateToken(restricted, SecurityImpersonation, &impersonation) &&
            SetThreadToken(nullptr, impersonation)) {
            fn();
            result = RevertToSelf() ? 0 : -1;
        }
        FreeSid(admins);
    }
    if (impersonation != nullptr) CloseHandle(impersonation);
    if (restricted != nullptr) CloseHandle(restricted);
    CloseHandle(process);
    return result;
}
