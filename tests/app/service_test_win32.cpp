// The service "Varcelle" under the system's real Service Control Manager, installed, run,
// stopped and removed by the real varcelle program. Each test works on copies of the programs
// in a scratch directory and leaves the service database as it found it.
//
// This test program is also a service of its own when the SCM starts it with one of the modes
// below, for what the real program cannot be made to do: ignore the stop control, or fail to
// start its libraries.
#include "app/command_line.h"
#include "platform/platform.h"
#include "service_sandbox_win32.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A service that reports RUNNING and then ignores every control until it is killed.
constexpr const char *STUBBORN_MODE = "--stubborn-service";
// The real command line whose libusb cannot start, so that its run fails at once.
constexpr const char *FAILING_MODE = "--failing-service";
// The real command line, in a thread that acts without administrator rights: the program's
// command then re-runs this program elevated, and that copy serves the command line too.
constexpr const char *UNELEVATED_MODE = "--unelevated";

constexpr unsigned RUN_TIMEOUT_MS = 120000;

const wchar_t *const DISPLAY_NAME = L"DorvantaUSB连接器";
const wchar_t *const DESCRIPTION =
    L"DorvantaUSB连接器：通过 USB 配件模式把电脑的 TCP 连接桥接到手机";

std::string read_description() {
    sc_guard scm(open_manager());
    sc_guard svc(OpenServiceA(scm.h, "Varcelle", SERVICE_QUERY_CONFIG));
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    if (!QueryServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, buf.data(),
                              static_cast<DWORD>(buf.size()), &needed))
        return "";
    return narrow(reinterpret_cast<SERVICE_DESCRIPTIONW *>(buf.data())->lpDescription);
}

class Service : public ServiceSandbox {
  protected:
    std::string place_varcelle(const std::string &name = "varcelle.exe") {
        return place(built_program_path(VARCELLE_PROGRAM), name);
    }
    // Registers this test program as the service "Varcelle", started with `mode` and `args`.
    void register_self(const char *mode, const std::string &args) {
        std::string exe = place_self("service_test.exe");
        std::string command = "\"" + exe + "\" " + mode + " " + args;
        sc_guard scm(open_manager());
        sc_guard svc(CreateServiceA(scm.h, "Varcelle", "Varcelle test double", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                    SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
        ASSERT_NE(svc.h, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceA(svc.h, 0, nullptr)) << GetLastError();
    }

    program_result run(const std::string &exe, const std::vector<std::string> &args) {
        return run_program(exe, args, RUN_TIMEOUT_MS);
    }
};

void expect_result(const program_result &r, int code, const std::string &out) {
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, code);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
}

}  // namespace

TEST_F(Service, InstallRunsTheServiceThatStopsStartsAndIsRemovedOnCommand) {
    std::string exe = place_varcelle();
    std::string log = log_beside(exe);
    std::string p = std::to_string(port_.a);

    // A port word that is not a number alone is refused, and nothing is registered.
    program_result refused = run(exe, {"--install-service", "-p" + p + "x"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out.rfind("Usage:\n", 0), 0u) << refused.out;
    EXPECT_FALSE(service_exists());

    // Stray words are ignored; the last port counts.
    expect_result(run(exe, {"--install-service", "stray", "-p", "9", "-p" + p}), 0,
                  installed(port_.a));
    registration reg = read_registration();
    EXPECT_EQ(reg.image_path, "\"" + exe + "\" --run-service -p " + p);
    EXPECT_EQ(reg.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(reg.start, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(reg.error_control, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(reg.account, "LocalSystem");
    EXPECT_EQ(reg.display_name, narrow(DISPLAY_NAME));
    EXPECT_EQ(reg.dependencies, "");
    EXPECT_EQ(reg.group, "");
    EXPECT_EQ(read_description(), narrow(DESCRIPTION));

    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    ASSERT_TRUE(
        wait_until([&] { return log_has(log, "[I] " + start_line(port_.a)); }, STATE_TIMEOUT_MS))
        << read_file(log);

    expect_result(run(exe, {"--start-service"}), 0, "service already running\n");

    std::uint32_t before = tick_ms();
    expect_result(run(exe, {"--stop-service"}), 0, "service Varcelle stopped\n");
    // The stop-pending report promises the SCM 15 s.
    EXPECT_LT(tick_ms() - before, 15000u);
    EXPECT_EQ(service_status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(log_messages(log),
              (std::vector<std::string>{"[I] " + start_line(port_.a), "[I] bye"}));

    expect_result(run(exe, {"--stop-service"}), 1, "service not running\n");

    expect_result(run(exe, {"--start-service"}), 0, "service Varcelle started\n");
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    // The second run appends to the first run's lines.
    ASSERT_TRUE(wait_until([&] { return log_has(log, "[I] " + start_line(port_.a), 2); },
                           STATE_TIMEOUT_MS));

    expect_result(run(exe, {"--uninstall-service"}), 0,
                  "stopping service...\nservice Varcelle removed\n");
    EXPECT_TRUE(wait_until([] { return !service_exists(); }, STATE_TIMEOUT_MS));
    EXPECT_TRUE(log_has(log, "[I] bye", 2));

    expect_result(run(exe, {"--uninstall-service"}), 1, "service Varcelle not installed\n");
}

// Windows restarts a failed service after 30 s and forgets the failures after a day. Wine's SCM
// accepts the failure actions without keeping them, so there they cannot be read back.
TEST_F(Service, FailureActionsRestartAfterThirtySecondsAndResetAfterADay) {
    std::string exe = place_varcelle();
    log_beside(exe);
    expect_result(run(exe, {"--install-service", "-p", std::to_string(port_.a)}), 0,
                  installed(port_.a));
    sc_guard scm(open_manager());
    sc_guard svc(OpenServiceA(scm.h, "Varcelle", SERVICE_QUERY_CONFIG));
    std::vector<BYTE> buf(4096);
    DWORD needed = 0;
    if (!QueryServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                              static_cast<DWORD>(buf.size()), &needed)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
        GTEST_SKIP() << "this SCM keeps no failure actions (Wine)";
    }
    auto *fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW *>(buf.data());
    EXPECT_EQ(fa->dwResetPeriod, 86400u);
    ASSERT_EQ(fa->cActions, 1u);
    EXPECT_EQ(fa->lpsaActions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(fa->lpsaActions[0].Delay, 30000u);
}

TEST_F(Service, ReinstallWhileRunningReplacesTheRegistrationAndCarriesAllInterfaces) {
    std::string exe = place_varcelle();
    std::string log = log_beside(exe);
    expect_result(run(exe, {"--install-service", "-p", std::to_string(port_.a)}), 0,
                  installed(port_.a));
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    ASSERT_TRUE(
        wait_until([&] { return log_has(log, "[I] " + start_line(port_.a)); }, STATE_TIMEOUT_MS));

    expect_result(run(exe, {"--install-service", "-a", "-p", std::to_string(port_.b)}), 0,
                  "stopping service...\nremoving existing service registration...\n" +
                      installed(port_.b));
    EXPECT_EQ(read_registration().image_path,
              "\"" + exe + "\" --run-service -p " + std::to_string(port_.b) + " -a");
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    ASSERT_TRUE(
        wait_until([&] { return log_has(log, "[I] " + start_line(port_.b)); }, STATE_TIMEOUT_MS));
    EXPECT_EQ(log_messages(log), (std::vector<std::string>{"[I] " + start_line(port_.a), "[I] bye",
                                                           "[I] " + start_line(port_.b)}));
}

TEST_F(Service, ServiceThatIgnoresStopIsTerminatedWhenReinstalled) {
    register_self(STUBBORN_MODE, "");
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    DWORD pid = service_status().dwProcessId;
    ASSERT_NE(pid, 0u);

    std::string exe = place_varcelle();
    std::string log = log_beside(exe);
    expect_result(run(exe, {"--install-service", "-p", std::to_string(port_.a)}), 0,
                  "stopping service...\nservice not responding to stop, terminating pid " +
                      std::to_string(pid) + "\nremoving existing service registration...\n" +
                      installed(port_.a));
    EXPECT_EQ(read_registration().image_path,
              "\"" + exe + "\" --run-service -p " + std::to_string(port_.a));
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    EXPECT_TRUE(
        wait_until([&] { return log_has(log, "[I] " + start_line(port_.a)); }, STATE_TIMEOUT_MS));
}

// Start parameters are read as a command line's options: a good port overrides the registered
// one for that run, and bad ones leave the service stopped, as a failure, with a line saying so.
TEST_F(Service, StartParametersOverrideTheRegisteredPortAndBadOnesAreRefused) {
    std::string exe = place_varcelle();
    std::string log = log_beside(exe);
    expect_result(run(exe, {"--install-service", "-p", std::to_string(port_.a)}), 0,
                  installed(port_.a));
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    expect_result(run(exe, {"--stop-service"}), 0, "service Varcelle stopped\n");

    struct Case {
        std::vector<std::string> params;
        int port;  // 0: refused
    } cases[] = {
        {{"-p", std::to_string(port_.b)}, port_.b},
        {{"-p", "0"}, 0},
        {{"-p", "70000"}, 0},
        {{"-p", std::to_string(port_.b) + "x"}, 0},
        {{"-p", std::to_string(port_.b), "-p"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params[1]);
        remove(log.c_str());
        std::vector<const char *> argv;
        for (const std::string &w : c.params)
            argv.push_back(w.c_str());
        {
            sc_guard scm(open_manager());
            sc_guard svc(OpenServiceA(scm.h, "Varcelle", SERVICE_START));
            ASSERT_TRUE(StartServiceA(svc.h, static_cast<DWORD>(argv.size()), argv.data()))
                << GetLastError();
        }
        if (c.port == 0) {
            ASSERT_TRUE(wait_state(SERVICE_STOPPED));
            SERVICE_STATUS_PROCESS st = service_status();
            EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
            EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
            EXPECT_EQ(log_messages(log),
                      std::vector<std::string>{
                          "[E] start parameters refused; the service stays stopped"});
            continue;
        }
        ASSERT_TRUE(wait_state(SERVICE_RUNNING));
        EXPECT_TRUE(
            wait_until([&] { return log_has(log, "[I] " + start_line(c.port)); }, STATE_TIMEOUT_MS))
            << read_file(log);
        expect_result(run(exe, {"--stop-service"}), 0, "service Varcelle stopped\n");
    }
}

// An interrogation or a control of the service's own range changes nothing: the stop that
// follows still finds the service running.
TEST_F(Service, ControlsOtherThanStopAreIgnored) {
    std::string exe = place_varcelle();
    std::string log = log_beside(exe);
    expect_result(run(exe, {"--install-service", "-p", std::to_string(port_.a)}), 0,
                  installed(port_.a));
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    {
        sc_guard scm(open_manager());
        sc_guard svc(
            OpenServiceA(scm.h, "Varcelle", SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL));
        SERVICE_STATUS st;
        EXPECT_TRUE(ControlService(svc.h, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
        EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
        ControlService(svc.h, 200, &st);
    }
    EXPECT_EQ(service_status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    expect_result(run(exe, {"--stop-service"}), 0, "service Varcelle stopped\n");
    EXPECT_EQ(log_messages(log),
              (std::vector<std::string>{"[I] " + start_line(port_.a), "[I] bye"}));
}

// A run that cannot start its libraries ends the service as a failure (service-specific error
// 1), so that the SCM counts it and its failure actions apply; it is not a clean stop.
TEST_F(Service, StartUpFailureIsReportedAsAFailure) {
    register_self(FAILING_MODE, "--run-service -p " + std::to_string(port_.a));
    std::string log = log_beside(join_path(dir_, "service_test.exe"));
    ASSERT_TRUE(wait_state(SERVICE_STOPPED));
    SERVICE_STATUS_PROCESS st = service_status();
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
    EXPECT_EQ(log_messages(log), std::vector<std::string>{"[E] libusb_init failed"});
}

TEST_F(Service, InstallRegistersTheVarcelleProgramBesideTheRunningOneOrElseItself) {
    int port = port_.a;
    std::string p = std::to_string(port);
    const std::string warning =
        "warning: varcelle.exe not found in the same folder, registering this exe as the "
        "service\n";
    struct Case {
        const char *name;
        std::vector<std::string> files;  // placed in a directory of their own; the first runs
        int registered;                  // the index of the file registered
        bool warned;
    } cases[] = {
        {"a tool alone", {"tool", "varcelle-tool.exe"}, 1, true},
        {"a tool beside varcelle.exe", {"both", "varcelle-tool.exe", "varcelle.exe"}, 2, false},
        {"varcelle.exe in another case", {"cased", "Varcelle.EXE"}, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string sub = subdir(c.files[0]);
        std::vector<std::string> placed;
        for (size_t i = 1; i < c.files.size(); ++i)
            placed.push_back(place_varcelle(sub + "\\" + c.files[i]));
        std::string registered = placed[c.registered - 1];
        std::string log = log_beside(registered);

        expect_result(run(placed[0], {"--install-service", "-p", p}), 0,
                      (c.warned ? warning : "") + installed(port));
        EXPECT_EQ(read_registration().image_path, "\"" + registered + "\" --run-service -p " + p);
        ASSERT_TRUE(wait_state(SERVICE_RUNNING));
        EXPECT_TRUE(
            wait_until([&] { return log_has(log, "[I] " + start_line(port)); }, STATE_TIMEOUT_MS));
        remove_service_for_good();
    }
}

// Without administrator rights install and uninstall say so and re-run the program elevated
// with their own command line, the port, -a and the pins included; only the exit code comes
// back.
TEST_F(Service, InstallAndUninstallWithoutAdministratorRightsGoThroughTheElevatedCopy) {
    std::string tool = place_self("service_test.exe");
    std::string exe = place_varcelle();
    std::string log = log_beside(exe);
    std::string p = std::to_string(port_.a);
    const std::string asking = "administrator rights required, requesting UAC elevation...\n";

    std::string pin = "R58M40ABCDE=" + std::to_string(port_.b);
    expect_result(run(tool, {UNELEVATED_MODE, "--install-service", "-p", p, "-a", "-s", pin}), 0,
                  asking);
    EXPECT_EQ(read_registration().image_path,
              "\"" + exe + "\" --run-service -p " + p + " -a -s " + pin);
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    EXPECT_TRUE(
        wait_until([&] { return log_has(log, "[I] " + start_line(port_.a)); }, STATE_TIMEOUT_MS));

    expect_result(run(tool, {UNELEVATED_MODE, "--uninstall-service"}), 0, asking);
    EXPECT_FALSE(service_exists());
}

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], STUBBORN_MODE) == 0) {
        return scm_run_dispatcher("Varcelle", [](int, char **) {
            static scm_handle h = scm_register_handler("Varcelle", [](std::uint32_t) {});
            svc_status running{SVC_OWN_PROCESS, SVC_RUNNING, SVC_ACCEPT_STOP, 0, 0, 0, 0};
            scm_report_status(h, &running);
            Sleep(RUN_TIMEOUT_MS);  // the test ends it long before
        });
    }
    if (argc >= 2 && strcmp(argv[1], FAILING_MODE) == 0) {
        usbsim::inject(usbsim::BUS, usbsim::Call::Init, LIBUSB_ERROR_NO_MEM);
        argv[1] = argv[0];
        return bridge_console_main(argc - 1, argv + 1);
    }
    if (argc >= 2 && strcmp(argv[1], UNELEVATED_MODE) == 0) {
        if (act_without_administrator_rights() != 0) return 99;
        argv[1] = argv[0];
        return bridge_console_main(argc - 1, argv + 1);
    }
    // The elevated copy that the unelevated mode starts; gtest's own options are not commands.
    if (argc >= 2 && strncmp(argv[1], "--", 2) == 0 && strncmp(argv[1], "--gtest", 7) != 0)
        return bridge_console_main(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
