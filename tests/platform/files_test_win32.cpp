// Windows: the private directory rule by owner, access list and file type; the non-inherited
// log file.
#include "files_test_support.h"

#include "driver/driver_test_env.h"
#include "platform/win32/private_dir_win32.h"

#include <cstdio>

#include <windows.h>

#include <io.h>
#include <sddl.h>

namespace {

// The judgement of a security descriptor given as SDDL; -1 when the text does not parse.
int judge(const std::string &sddl) {
    // The conversion allocates the descriptor, and LocalFree must release it once it has been
    // judged. On a parse failure nothing was allocated, so the early return has nothing to free.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
        return -1;
    unsigned long err = 0;
    int status = private_dir_judge(sd, &err);
    LocalFree(sd);
    return status;
}

}  // namespace

using PrivateDir = ScratchDir;

TEST_F(PrivateDir, FreshDirectoryIsAcceptedAndOneOpenToEverybodyIsNot) {
    std::string p = path("driver");
    unsigned long err = 99;
    EXPECT_EQ(private_dir_make(p.c_str(), &err), PRIVATE_DIR_OK);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(private_dir_make(p.c_str(), &err), PRIVATE_DIR_OK);
    // The fixture's TearDown expects its scratch directory to be empty, so each directory made
    // here is removed by the test.
    RemoveDirectoryA(p.c_str());

    std::string open = path("open");
    ASSERT_EQ(make_dir_open_to_everyone(open.c_str()), 0);
    EXPECT_EQ(private_dir_make(open.c_str(), &err), PRIVATE_DIR_OPEN_TO_OTHERS);
    RemoveDirectoryA(open.c_str());
}

// In the SDDL texts, O: names the owner and D:P starts a protected access list. Each entry reads
// (type;inheritance;rights;;;who), with BA for administrators, SY for system, BU for users, WD for
// everybody and CO for the creator owner. WD in the rights field means something else, changing
// the permissions: (A;;WD;;;BU) lets users do that. OIIO marks an entry that applies only to files
// created inside, not to the directory, and such a write entry is still refused.
TEST(PrivateDirJudge, OwnerAndAccessListDecide) {
    struct Case {
        const char *name;
        const char *sddl;
        private_dir_status expected;
    } cases[] = {
        {"administrators and system only", "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)",
         PRIVATE_DIR_OK},
        {"owned by system", "O:SYD:P(A;OICI;FA;;;SY)", PRIVATE_DIR_OK},
        {"everybody may read", "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FR;;;WD)", PRIVATE_DIR_OK},
        {"everybody may do anything", "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)",
         PRIVATE_DIR_OPEN_TO_OTHERS},
        {"users may add files", "O:BAD:P(A;OICI;FA;;;BA)(A;;0x2;;;BU)", PRIVATE_DIR_OPEN_TO_OTHERS},
        {"users may add subdirectories", "O:BAD:P(A;OICI;FA;;;BA)(A;;0x4;;;BU)",
         PRIVATE_DIR_OPEN_TO_OTHERS},
        {"users may change the permissions", "O:BAD:P(A;OICI;FA;;;BA)(A;;WD;;;BU)",
         PRIVATE_DIR_OPEN_TO_OTHERS},
        {"users may delete what is inside", "O:BAD:P(A;OICI;FA;;;BA)(A;;0x40;;;BU)",
         PRIVATE_DIR_OPEN_TO_OTHERS},
        {"users' write is for files inside only", "O:BAD:P(A;OICI;FA;;;BA)(A;OIIO;FW;;;BU)",
         PRIVATE_DIR_OPEN_TO_OTHERS},
        {"generic write for users", "O:BAD:P(A;OICI;FA;;;BA)(A;;GW;;;BU)",
         PRIVATE_DIR_OPEN_TO_OTHERS},
        {"a denial does not excuse an allowance", "O:BAD:P(D;;FA;;;WD)(A;;FA;;;WD)",
         PRIVATE_DIR_OPEN_TO_OTHERS},
        {"creator owner of what trusted users create", "O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)",
         PRIVATE_DIR_OK},
        {"owned by the users group", "O:BUD:P(A;OICI;FA;;;BA)", PRIVATE_DIR_FOREIGN_OWNER},
        {"owned by everybody", "O:WDD:P(A;OICI;FA;;;BA)", PRIVATE_DIR_FOREIGN_OWNER},
        {"no owner", "D:P(A;OICI;FA;;;BA)", PRIVATE_DIR_FOREIGN_OWNER},
        {"an empty access list lets nobody in", "O:BAD:P", PRIVATE_DIR_OK},
    };
    for (const Case &c : cases)
        EXPECT_EQ(judge(c.sddl), c.expected) << c.name;

    // No access list at all (a null one, not an empty one): everybody may do everything.
    SECURITY_DESCRIPTOR open{};
    // The descriptor is built by hand because "D:P" in the table gives an empty list, which admits
    // nobody, while a null list admits everybody.
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size));
    // The descriptor stores only a pointer to the SID, so `admins` must stay alive until the
    // judgement. An accepted owner leaves the access list as the only reason for refusal.
    ASSERT_TRUE(SetSecurityDescriptorOwner(&open, admins, FALSE));
    // TRUE with a null pointer says that a list is present and null.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    unsigned long err = 0;
    EXPECT_EQ(private_dir_judge(&open, &err), PRIVATE_DIR_OPEN_TO_OTHERS);

    // This process's own user is trusted like the administrators.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // GetTokenInformation puts the SID behind the TOKEN_USER in the same buffer and points to it
    // from the structure. The buffer therefore needs room for both and the alignment of the
    // structure.
    alignas(TOKEN_USER) BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof buf, &size));
    CloseHandle(token);
    char *me = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(buf)->User.Sid, &me));
    // The text is copied before LocalFree releases the system's string, because it is used twice
    // below.
    std::string user = me;
    LocalFree(me);
    // The user is both the owner and the only one allowed in, so acceptance cannot come from an
    // administrators or system entry.
    EXPECT_EQ(judge("O:" + user + "D:P(A;OICI;FA;;;" + user + ")"), PRIVATE_DIR_OK);
}

TEST_F(PrivateDir, FileIsNotADirectoryAndAMissingParentIsReported) {
    std::string file = path("file");
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    unsigned long err = 0;
    EXPECT_EQ(private_dir_make(file.c_str(), &err), PRIVATE_DIR_NOT_A_DIRECTORY);
    remove(file.c_str());

    // Only the last component may be created, so a missing parent must give ERROR_PATH_NOT_FOUND
    // in `err`.
    std::string missing = path("missing") + "\\driver";
    EXPECT_EQ(private_dir_make(missing.c_str(), &err), PRIVATE_DIR_NOT_CREATED);
    EXPECT_EQ(err, static_cast<unsigned long>(ERROR_PATH_NOT_FOUND));
}

using AppendFile = ScratchDir;

TEST_F(AppendFile, AppendsAndIsNotInherited) {
    std::string p = path("log");
    for (const char *text : {"one\n", "two\n"}) {
        FILE *f = file_open_append(p.c_str());
        ASSERT_NE(f, nullptr);
        // This is the handle the stream already owns, not a duplicate. fclose below closes it, so
        // it must not be closed separately.
        HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(h, &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "a started child would inherit the log";
        fputs(text, f);
        fclose(f);
    }
    char buf[32] = {0};
    // Binary mode keeps the carriage returns; a text-mode read would turn "\r\n" back into "\n"
    // and hide how the file was written. The two lines make 10 bytes on disk, against 8 characters
    // written.
    FILE *f = fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "one\r\ntwo\r\n") << "text mode, as the log always was";
    remove(p.c_str());
    EXPECT_EQ(file_open_append(path("missing\\log").c_str()), nullptr);
}
