// Tests against the system's real Service Control Manager (Wine's under the test script):
// reading and cleaning up the service "Varcelle" with the system's calls directly, whatever the
// program under test did, and a fixture that runs copies of the programs in a scratch
// directory and leaves the service database as it found it.
#pragma once

#include "base/test_support.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

constexpr unsigned STATE_TIMEOUT_MS = 30000;

// UTF-8 of a UTF-16 text; empty for null.
std::string narrow(const wchar_t *w);

// Owns a handle of the service manager.
struct sc_guard {
    SC_HANDLE h;
    explicit sc_guard(SC_HANDLE x) : h(x) {}
    ~sc_guard() {
        if (h != nullptr) CloseServiceHandle(h);
    }
    sc_guard(const sc_guard &) = delete;
    sc_guard &operator=(const sc_guard &) = delete;
};

SC_HANDLE open_manager();  // with all access
bool service_exists();
// The status of "Varcelle"; its state is 0 when it cannot be had.
SERVICE_STATUS_PROCESS service_status();
// Waits at most STATE_TIMEOUT_MS for the state.
bool wait_state(DWORD state);
// Stops (killing it when it will not stop) and deletes the service, and waits until the SCM has
// let go of it.
void remove_service_for_good();

// The registered configuration, read back.
struct registration {
    DWORD type = 0, start = 0, error_control = 0;
    std::string image_path, account, display_name, dependencies, group;
};
registration read_registration();

// The messages of a service log, without their time stamps; each stamp must be well formed.
std::vector<std::string> log_messages(const std::string &path);
bool log_has(const std::string &path, const std::string &message, int times = 1);

// The line the command line prints after installing and starting the service on `port`.
std::string installed(int port);
// The line a run writes when it starts on `port`.
std::string start_line(int port);

// Makes the calling thread act with a token in which the Administrators group serves only to
// deny, as in an administrator's unelevated process under UAC. 0 or -1.
int act_without_administrator_rights();

// Two different ports that were free; the service never opens them without a phone.
struct ports {
    int a = free_tcp_port(), b = -1;
    ports() {
        for (int i = 0; i < 10 && (b <= 0 || b == a); ++i)
            b = free_tcp_port();
    }
};

class ServiceSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        preexisting_ = service_exists();
        ASSERT_FALSE(preexisting_) << "a service Varcelle is installed already; left alone";
        dir_ = make_scratch_dir();
        ASSERT_FALSE(dir_.empty());
        ASSERT_GT(port_.a, 0);
        ASSERT_GT(port_.b, 0);
    }
    void TearDown() override {
        if (!preexisting_) remove_service_for_good();
        EXPECT_FALSE(service_exists());
        for (const std::string &f : files_)
            remove(join_path(dir_, f.c_str()).c_str());
        for (const std::string &d : subdirs_)
            remove_dir(join_path(dir_, d.c_str()).c_str());
        remove_dir(dir_.c_str());
    }

    // A copy of a program at `name` (a path under the scratch directory).
    std::string place(const std::string &program, const std::string &name) {
        std::string to = join_path(dir_, name.c_str());
        EXPECT_EQ(copy_file(program, to), 0) << to;
        files_.push_back(name);
        return to;
    }
    // A copy of this test program.
    std::string place_self(const std::string &name) {
        char self[MAX_PATH];
        EXPECT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
        return place(self, name);
    }
    std::string subdir(const std::string &name) {
        EXPECT_EQ(make_dir(join_path(dir_, name.c_str()).c_str()), 0);
        subdirs_.insert(subdirs_.begin(), name);
        return name;
    }
    // The service log of the program `exe` placed here, removed with the directory.
    std::string log_beside(const std::string &exe) {
        std::string name = exe.substr(dir_.size() + 1);
        std::string log = name.substr(0, name.find_last_of('\\') + 1) + "varcelle.log";
        files_.push_back(log);
        return join_path(dir_, log.c_str());
    }

    bool preexisting_ = true;
    std::string dir_;
    ports port_;
    std::vector<std::string> files_, subdirs_;
};
