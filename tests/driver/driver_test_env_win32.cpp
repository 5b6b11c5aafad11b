/*
 * Sets process environment variables, redirects the temporary directory and creates a directory
 * open to everyone through an explicit access list.
 */
#include "driver_test_env.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

void set_env(const char *name, const char *value) { SetEnvironmentVariableA(name, value); }

void use_temp_dir(const std::string &dir) {
    // Windows looks up TMP before TEMP, so both are set to leave neither on the old directory.
    set_env("TMP", dir.c_str());
    set_env("TEMP", dir.c_str());
}

int make_dir_open_to_everyone(const char *path) {
    if (!CreateDirectoryA(path, nullptr)) return -1;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Full control for Everyone, as a folder another user prepared might give.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                              &sd, nullptr))
        return -1;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    DWORD error = SetNamedSecurityInfoA(const_cast<char *>(path), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    // The access list points into this descriptor, so it is freed only after SetNamedSecurityInfoA
    // has used it.
    LocalFree(sd);
    return error == ERROR_SUCCESS ? 0 : -1;
}
