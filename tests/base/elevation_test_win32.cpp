// Elevation on Windows: the Administrators group in the effective token, and the shell's
// elevated start. Under Wine "runas" starts the child without a consent prompt.
#include "base/elevation.h"

#include "elevation_test_support.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <windows.h>

int child_check_inheritance(const char *) { return 0; }
void use_unattended_elevation() {}
void restore_elevation() {}

TEST(IsAdmin, DefaultPrefixUserIsAdministrator) { EXPECT_NE(is_admin(), 0); }

// The unelevated administrator under UAC: the group is in the token for deny checks only.
// The thread impersonates such a token, so the check must look at the effective token.
TEST(IsAdmin, DenyOnlyAdministratorsGroupIsNotAdministrator) {
    HANDLE process = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(),
                                 TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, &process));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
    SID_AND_ATTRIBUTES deny{admins, 0};
    HANDLE restricted = nullptr;
    ASSERT_TRUE(CreateRestrictedToken(process, 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted));
    HANDLE impersonation = nullptr;
    ASSERT_TRUE(DuplicateToken(restricted, SecurityImpersonation, &impersonation));

    ASSERT_TRUE(SetThreadToken(nullptr, impersonation));
    int restricted_result = is_admin();
    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(restricted_result, 0);
    EXPECT_NE(is_admin(), 0) << "the process token itself is unchanged";

    CloseHandle(impersonation);
    CloseHandle(restricted);
    FreeSid(admins);
    CloseHandle(process);
}

// A start that fails reports the system's error at once, without an error box that would hold
// the caller until somebody closes it.
TEST(ElevatedRun, MissingProgramFailsToLaunchWithoutWaiting) {
    unsigned long code = 0;
    EXPECT_EQ(elevated_run("C:\\no such folder\\missing.exe", "--x", 5000, &code),
              ELEVATED_LAUNCH_FAILED);
    EXPECT_NE(code, 0u);
}
