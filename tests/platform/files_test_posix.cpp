// POSIX: the private directory rule by mode, owner and file type; the non-inherited log file.
#include "files_test_support.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using PrivateDir = ScratchDir;

// `err` starts at 99, so finding 0 after the call proves that success writes it rather than
// leaving it alone.
TEST_F(PrivateDir, FreshDirectoryOnlyItsOwnerCanWriteTo) {
    std::string p = path("driver");
    unsigned long err = 99;
    EXPECT_EQ(private_dir_make(p.c_str(), &err), PRIVATE_DIR_OK);
    EXPECT_EQ(err, 0u);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // 0022 masks the write bits of group and others. Read and search bits are left out of the
    // check because the rule allows them.
    EXPECT_EQ(st.st_mode & 0022, 0u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(private_dir_make(p.c_str(), &err), PRIVATE_DIR_OK) << "an existing one is reused";
    rmdir(p.c_str());
}

TEST_F(PrivateDir, ExistingDirectoryIsJudgedByModeAndType) {
    struct Case {
        const char *name;
        mode_t mode;
        private_dir_status expected;
    } cases[] = {
        {"owner only", 0700, PRIVATE_DIR_OK},
        {"readable by all", 0755, PRIVATE_DIR_OK},
        {"group may write", 0775, PRIVATE_DIR_OPEN_TO_OTHERS},
        {"anybody may write", 0777, PRIVATE_DIR_OPEN_TO_OTHERS},
        {"sticky but anybody may write", 01777, PRIVATE_DIR_OPEN_TO_OTHERS},
    };
    for (const Case &c : cases) {
        std::string p = path("d");
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        // mkdir's mode is cut by the umask: with 022, a requested 0777 would become 0755 and be
        // accepted. chmod sets exactly the bits of the case.
        ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
        unsigned long err = 0;
        EXPECT_EQ(private_dir_make(p.c_str(), &err), c.expected) << c.name;
        // Each case reuses the name "d", so the directory must be gone before the next mkdir.
        rmdir(p.c_str());
    }

    std::string target = path("target"), link = path("link"), file = path("file");
    // The link's target has mode 0700, which the table above accepts, so only the link itself can
    // cause the refusal.
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    unsigned long err = 0;
    EXPECT_EQ(private_dir_make(link.c_str(), &err), PRIVATE_DIR_NOT_A_DIRECTORY)
        << "a link to a good directory is still a link";
    EXPECT_EQ(private_dir_make(file.c_str(), &err), PRIVATE_DIR_NOT_A_DIRECTORY);
    unlink(link.c_str());
    unlink(file.c_str());
    rmdir(target.c_str());
}

TEST_F(PrivateDir, DirectoryOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
    std::string p = path("d");
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    // Mode 0755 passes the mode rule, which leaves the owner as the only reason to refuse.
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    unsigned long err = 0;
    EXPECT_EQ(private_dir_make(p.c_str(), &err), PRIVATE_DIR_FOREIGN_OWNER);
    rmdir(p.c_str());
}

TEST_F(PrivateDir, MissingParentIsReportedWithTheError) {
    // Two levels are missing and only the last may be created, so the system's ENOENT must come
    // through in `err`.
    std::string p = path("missing") + "/driver";
    unsigned long err = 0;
    EXPECT_EQ(private_dir_make(p.c_str(), &err), PRIVATE_DIR_NOT_CREATED);
    EXPECT_EQ(err, static_cast<unsigned long>(ENOENT));
}

using AppendFile = ScratchDir;

TEST_F(AppendFile, AppendsAndIsClosedOnExec) {
    std::string p = path("log");
    // The file is opened twice because only the second open tells appending from truncating: a
    // truncating one would leave "two\n" alone, 4 bytes instead of 8.
    for (const char *text : {"one\n", "two\n"}) {
        FILE *f = file_open_append(p.c_str());
        ASSERT_NE(f, nullptr);
        int flags = fcntl(fileno(f), F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "a started child would inherit the log";
        fputs(text, f);
        fclose(f);
    }
    char buf[16] = {0};
    FILE *f = fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Reading at most 15 of the 16 zeroed bytes keeps a terminator in place for the string
    // comparison below.
    EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), 8u);
    fclose(f);
    EXPECT_STREQ(buf, "one\ntwo\n");
    unlink(p.c_str());
    EXPECT_EQ(file_open_append(path("missing/log").c_str()), nullptr);
}
