// Win32: a private directory is created with a protected access list that lets only this user,
// the Administrators group and SYSTEM in; an existing one must be owned by one of them and must
// not let anybody else write, create, delete or change its permissions.
#include "platform/win32/private_dir_win32.h"

#include "platform/platform.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace {

constexpr DWORD WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The SIDs trusted with the directory: this process's user, Administrators, SYSTEM.
struct trusted_sids {
    BYTE user[SECURITY_MAX_SID_SIZE];
    BYTE admins[SECURITY_MAX_SID_SIZE];
    BYTE system[SECURITY_MAX_SID_SIZE];
    // Stands for the creator of each later child; only the trusted can create children here.
    BYTE creator_owner[SECURITY_MAX_SID_SIZE];
};

bool well_known(WELL_KNOWN_SID_TYPE type, BYTE *sid) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, nullptr, sid, &size) != 0;
}

DWORD load_trusted(trusted_sids *t) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
    alignas(TOKEN_USER) BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    BOOL ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(token);
    if (!ok) return error;
    const TOKEN_USER *user = reinterpret_cast<const TOKEN_USER *>(buf);
    if (!CopySid(SECURITY_MAX_SID_SIZE, t->user, user->User.Sid)) return GetLastError();
    if (!well_known(WinBuiltinAdministratorsSid, t->admins) ||
        !well_known(WinLocalSystemSid, t->system) ||
        !well_known(WinCreatorOwnerSid, t->creator_owner))
        return GetLastError();
    return 0;
}

bool is_trusted_owner(const trusted_sids &t, PSID sid) {
    return EqualSid(sid, const_cast<BYTE *>(t.user)) ||
           EqualSid(sid, const_cast<BYTE *>(t.admins)) ||
           EqualSid(sid, const_cast<BYTE *>(t.system));
}

bool is_trusted_writer(const trusted_sids &t, PSID sid) {
    return is_trusted_owner(t, sid) || EqualSid(sid, const_cast<BYTE *>(t.creator_owner));
}

// Full control for SYSTEM, Administrators and this user, inherited by everything inside, and
// nothing inherited from the parent (a shared temporary directory lets every user create).
DWORD create_private(const char *path, const trusted_sids &t) {
    char *user = nullptr;
    if (!ConvertSidToStringSidA(const_cast<BYTE *>(t.user), &user)) return GetLastError();
    char sddl[256];
    int n =
        snprintf(sddl, sizeof sddl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;%s)", user);
    LocalFree(user);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof sddl) return ERROR_INSUFFICIENT_BUFFER;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    DWORD error = CreateDirectoryA(path, &sa) ? 0 : GetLastError();
    LocalFree(sd);
    return error;
}

}  // namespace

private_dir_status private_dir_make(const char *path, unsigned long *err) {
    *err = 0;
    trusted_sids t;
    DWORD error = load_trusted(&t);
    if (error != 0) {
        *err = error;
        return PRIVATE_DIR_UNREADABLE;
    }
    error = create_private(path, t);
    if (error != 0 && error != ERROR_ALREADY_EXISTS) {
        *err = error;
        return PRIVATE_DIR_NOT_CREATED;
    }

    // A junction or symbolic link would send the files elsewhere, wherever it points.
    DWORD attrs = GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        *err = GetLastError();
        return PRIVATE_DIR_UNREADABLE;
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return PRIVATE_DIR_NOT_A_DIRECTORY;

    PSECURITY_DESCRIPTOR sd = nullptr;
    error = GetNamedSecurityInfoA(path, SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr, &sd);
    if (error != ERROR_SUCCESS) {
        *err = error;
        return PRIVATE_DIR_UNREADABLE;
    }
    private_dir_status status = private_dir_judge(sd, err);
    LocalFree(sd);
    return status;
}

private_dir_status private_dir_judge(void *security_descriptor, unsigned long *err) {
    *err = 0;
    trusted_sids t;
    DWORD error = load_trusted(&t);
    if (error != 0) {
        *err = error;
        return PRIVATE_DIR_UNREADABLE;
    }
    PSECURITY_DESCRIPTOR sd = security_descriptor;
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
        *err = GetLastError();
        return PRIVATE_DIR_UNREADABLE;
    }
    if (owner == nullptr || !is_trusted_owner(t, owner)) return PRIVATE_DIR_FOREIGN_OWNER;
    // No access list at all: everybody may do everything.
    if (!present || dacl == nullptr) return PRIVATE_DIR_OPEN_TO_OTHERS;
    // Deny entries are not weighed: an allow entry for anyone else is reason enough. Entries
    // that only pass to what is created inside count too, since the package's files are.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void **>(&header))) {
            *err = GetLastError();
            return PRIVATE_DIR_UNREADABLE;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const ACCESS_ALLOWED_ACE *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(header);
        PSID sid = const_cast<DWORD *>(&ace->SidStart);
        if ((ace->Mask & WRITE_RIGHTS) != 0 && !is_trusted_writer(t, sid))
            return PRIVATE_DIR_OPEN_TO_OTHERS;
    }
    return PRIVATE_DIR_OK;
}
