#include "app/service.h"

#include "app/options.h"
#include "base/elevation.h"
#include "base/log.h"
#include "base/print_sink.h"
#include "base/run_state.h"
#include "base/service_status.h"
#include "base/workers.h"
#include "base/run_state.h"
#include "bridge/poll_loop.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const SERVICE_DISPLAY_NAME_UTF8 = "DorvantaUSB连接器";
// The colon is the full-width one (U+FF1A).
const char *const SERVICE_DESCRIPTION_UTF8 =
    "DorvantaUSB连接器：通过 USB 配件模式把电脑的 TCP 连接桥接到手机";

constexpr std::size_t REVERSE_WORDS_BUF = REVERSE_PORTS_MAX * 9 + 1;  // " -r 65535" each
constexpr std::size_t SERVICE_COMMAND_BUF = 324 + REVERSE_WORDS_BUF;
constexpr std::size_t ELEVATED_PARAMS_BUF = 32 + REVERSE_WORDS_BUF;
constexpr std::size_t CANDIDATE_MAX_LEN = 258;

// Systems without the Windows service manager run the bridge under their own.
int no_service_manager() {
    cmd_printf("service commands are for Windows; on Linux varcelle runs under systemd with the "
               "unit in packaging/linux/ (see the README)\n");
    return 1;
}

const char *all_interfaces_word() { return listens_on_all_interfaces() ? " -a" : ""; }

// ASCII only, so that the result does not depend on the locale.
int same_name_nocase(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return 0;
    }
    return *a == *b ? 1 : 0;
}

// Owns one handle of the service manager and closes it on every way out.
struct scm_guard {
    explicit scm_guard(scm_handle handle) : h(handle) {}
    ~scm_guard() { scm_close(h); }
    scm_guard(const scm_guard &) = delete;
    scm_guard &operator=(const scm_guard &) = delete;
    scm_handle h;
};

// Stops and deletes an earlier registration, if there is one, and waits a little for the SCM
// to let go of it; the create's retries wait out the rest.
void remove_old_registration(scm_handle manager) {
    scm_handle old =
        scm_open_service(manager, SERVICE_NAME, SVC_DELETE | SVC_STOP | SVC_QUERY_STATUS);
    if (old == 0) return;
    svc_stop_and_wait(old);
    bool deleted = scm_delete(old) == 0 || scm_last_error() == SCM_ERR_MARKED_FOR_DELETE;
    scm_close(old);
    // Any other failure goes unreported here: the create below then fails and says why.
    if (!deleted) return;
    cmd_printf("removing existing service registration...\n");
    for (int i = 0; i < OLD_REGISTRATION_POLLS; ++i) {
        sleep_ms(OLD_REGISTRATION_POLL_MS);
        scm_handle still = scm_open_service(manager, SERVICE_NAME, SVC_QUERY_STATUS);
        if (still == 0) return;
        scm_close(still);
    }
}

// A registration that is still marked for deletion cannot be replaced yet; the create is tried
// again a few times while the SCM lets go of it.
scm_handle create_registration(scm_handle manager, const char *command) {
    for (int attempt = 1;; ++attempt) {
        scm_handle service =
            scm_create_service(manager, SERVICE_NAME, SERVICE_DISPLAY_NAME_UTF8, command);
        if (service != 0) return service;
        if (scm_last_error() != SCM_ERR_MARKED_FOR_DELETE || attempt == CREATE_ATTEMPTS) return 0;
        sleep_ms(CREATE_RETRY_MS);
    }
}

// Re-runs this program elevated for the one command in `params`; only its exit code returns.
int elevate_for(const char *params) {
    cmd_printf("administrator rights required, requesting UAC elevation...\n");
    return run_elevated(params) == 0 ? 0 : 1;
}

// Opens the manager with `manager_access` and the service with `service_access`, printing
// which one failed. 0 or -1.
int open_installed(unsigned manager_access, unsigned service_access, scm_guard *manager,
                   scm_guard *service) {
    manager->h = scm_open_manager(manager_access);
    if (manager->h == 0) {
        cmd_printf("OpenSCManager failed: %lu\n", scm_last_error());
        return -1;
    }
    service->h = scm_open_service(manager->h, SERVICE_NAME, service_access);
    if (service->h == 0) {
        cmd_printf("service %s not installed\n", SERVICE_NAME);
        return -1;
    }
    return 0;
}

}  // namespace

int svc_choose_executable(char *path, std::size_t size) {
    if (exe_path(path, size) != 0) return -1;
    char *sep = strrchr(path, path_sep);
    if (sep == nullptr || same_name_nocase(sep + 1, SERVICE_EXE_NAME)) return 0;
    std::size_t dir_len = static_cast<std::size_t>(sep - path);
    std::size_t len = dir_len + 1 + strlen(SERVICE_EXE_NAME);
    if (len > CANDIDATE_MAX_LEN || len >= size) return 0;
    char candidate[PATH_BUF];
    snprintf(candidate, sizeof candidate, "%.*s%c%s", static_cast<int>(dir_len), path, path_sep,
             SERVICE_EXE_NAME);
    if (file_exists(candidate)) {
        snprintf(path, size, "%s", candidate);
        return 0;
    }
    cmd_printf("warning: varcelle.exe not found in the same folder, registering this exe as the "
               "service\n");
    return 0;
}

int svc_install() {
    if (!scm_present()) return no_service_manager();
    if (!is_admin()) {
        char params[ELEVATED_PARAMS_BUF];
        char reverse[REVERSE_WORDS_BUF];
        reverse_port_words(reverse, sizeof reverse);
        snprintf(params, sizeof params, "--install-service -p %d%s%s", g_listenPort,
                 all_interfaces_word(), reverse);
        return elevate_for(params);
    }

    char exe[PATH_BUF];
    if (svc_choose_executable(exe, sizeof exe) != 0) {
        cmd_printf("cannot get the path of this program\n");
        return 1;
    }
    char command[SERVICE_COMMAND_BUF];
    char reverse[REVERSE_WORDS_BUF];
    reverse_port_words(reverse, sizeof reverse);
    snprintf(command, sizeof command, "\"%s\" --run-service -p %d%s%s", exe, g_listenPort,
             all_interfaces_word(), reverse);

    scm_guard manager(scm_open_manager(SCM_CREATE_SERVICE));
    if (manager.h == 0) {
        cmd_printf("OpenSCManager failed: %lu\n", scm_last_error());
        return 1;
    }
    remove_old_registration(manager.h);

    scm_guard service(create_registration(manager.h, command));
    if (service.h == 0) {
        cmd_printf("CreateService failed: %lu\n", scm_last_error());
        return 1;
    }
    // Both are extras of the registration; the service runs without them.
    scm_set_description(service.h, SERVICE_DESCRIPTION_UTF8);
    scm_set_restart_on_failure(service.h, FAILURE_RESET_SECONDS, FAILURE_RESTART_DELAY_MS);

    if (scm_start(service.h) != 0) {
        cmd_printf("service %s installed, but failed to start: %lu\n", SERVICE_NAME,
                   scm_last_error());
        return 1;
    }
    cmd_printf("service %s installed and started (port %d, auto-start on boot)\n", SERVICE_NAME,
               g_listenPort);
    return 0;
}

int svc_uninstall() {
    if (!scm_present()) return no_service_manager();
    if (!is_admin()) return elevate_for("--uninstall-service");
    scm_guard manager(0), service(0);
    if (open_installed(SCM_ALL_ACCESS, SVC_DELETE | SVC_STOP | SVC_QUERY_STATUS, &manager,
                       &service) != 0)
        return 1;
    svc_stop_and_wait(service.h);
    if (scm_delete(service.h) != 0) {
        cmd_printf("DeleteService failed: %lu\n", scm_last_error());
        return 1;
    }
    cmd_printf("service %s removed\n", SERVICE_NAME);
    return 0;
}

int svc_start_command() {
    if (!scm_present()) return no_service_manager();
    scm_guard manager(0), service(0);
    if (open_installed(SCM_ALL_ACCESS, SVC_START, &manager, &service) != 0) return 1;
    if (scm_start(service.h) == 0) {
        cmd_printf("service %s started\n", SERVICE_NAME);
        return 0;
    }
    unsigned long err = scm_last_error();
    if (err == SCM_ERR_ALREADY_RUNNING) {
        cmd_printf("service already running\n");
        return 0;
    }
    cmd_printf("StartService failed: %lu\n", err);
    return 1;
}

int svc_stop_command() {
    if (!scm_present()) return no_service_manager();
    scm_guard manager(0), service(0);
    if (open_installed(SCM_ALL_ACCESS, SVC_STOP | SVC_QUERY_STATUS, &manager, &service) != 0)
        return 1;
    std::uint32_t state = 0;
    if (scm_query_state(service.h, &state) != 0) {
        cmd_printf("QueryServiceStatus failed: %lu\n", scm_last_error());
        return 1;
    }
    if (state == SVC_STOPPED) {
        cmd_printf("service not running\n");
        return 1;
    }
    if (scm_stop(service.h) != 0) {
        cmd_printf("ControlService failed: %lu\n", scm_last_error());
        return 1;
    }
    // Reported as stopped also when the wait runs out: the stop was accepted.
    svc_wait_stopped(service.h);
    cmd_printf("service %s stopped\n", SERVICE_NAME);
    return 0;
}

int svc_run_command(const char *program) {
    if (!scm_present()) return no_service_manager();
    if (scm_run_dispatcher(SERVICE_NAME, service_main) == 0) return 0;
    fprintf(stderr,
            "this entry must be started by the Service Control Manager;\nrun '%s' directly for "
            "foreground mode\n",
            program);
    return 1;
}

void svc_wait_stopped(scm_handle service) {
    for (int i = 0; i < STOP_WAIT_POLLS; ++i) {
        std::uint32_t state = 0;
        if (scm_query_state(service, &state) != 0 || state == SVC_STOPPED) return;
        sleep_ms(STOP_WAIT_POLL_MS);
    }
}

void svc_stop_and_wait(scm_handle service) {
    std::uint32_t state = 0;
    if (scm_query_state(service, &state) != 0 || state == SVC_STOPPED) return;
    cmd_printf("stopping service...\n");
    scm_stop(service);  // a refused control shows in the state polled next
    svc_wait_stopped(service);
    if (scm_query_state(service, &state) != 0 || state == SVC_STOPPED) return;
    std::uint32_t pid = 0;
    if (scm_query_pid(service, &pid) != 0 || pid == 0) return;
    if (!process_terminate(pid, 1)) return;
    cmd_printf("service not responding to stop, terminating pid %lu\n",
               static_cast<unsigned long>(pid));
    svc_wait_stopped(service);
}

void service_main(int argc, char **argv) {
    // Start parameters come after, and so override, the options of the registered command
    // line; argv[0] is the service's name.
    int options = parse_options(argc, argv, 1, SERVICE_NAME);
    open_service_log();
    scm_handle handle = scm_register_handler(SERVICE_NAME, srv_ctrl);
    if (handle == 0) return;
    svc_set_handle(handle);
    svc_report_status(SVC_START_PENDING, 0, START_PENDING_WAIT_HINT_MS);
    // Refused after the start was acknowledged, as a run that cannot start is: the SCM sees a
    // failure, not a service that never answered.
    if (options != 0) {
        logE("start parameters refused; the service stays stopped");
        svc_report_status(SVC_STOPPED, 0, 0, SCM_ERR_SPECIFIC, 1);
        return;
    }
    // A run that could not start is reported as a failure, so that the SCM counts it and its
    // failure actions restart the service; a clean exit code would hide it.
    int code = bridge_main();
    // Still STOP_PENDING while the workers end; the process may be ended soon after STOPPED.
    workers_wait(WORKERS_EXIT_WAIT_MS);
    if (code == 0)
        svc_report_status(SVC_STOPPED, 0, 0);
    else
        svc_report_status(SVC_STOPPED, 0, 0, SCM_ERR_SPECIFIC, 1);
}

void srv_ctrl(std::uint32_t control) {
    if (control != SVC_CONTROL_STOP) return;
    svc_report_status(SVC_STOP_PENDING, 0, STOP_PENDING_WAIT_HINT_MS);
    g_exit = 1;
}
