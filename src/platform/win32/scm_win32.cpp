// The Service Control Manager behind the platform's scm_ API.
#include "platform/platform.h"

#include <windows.h>

#include <cstdlib>

namespace {

// Drives the Service Control Manager for two kinds of caller. A controlling program opens the
// manager, opens or creates a service through it, acts on that handle and closes both. The service
// process itself calls scm_run_dispatcher, whose entry function registers a control handler and
// then reports status through the handle it gets. Windows callbacks carry no context here, so two
// globals hold the entry and the handler for the trampolines. Failures leave their reason in the
// thread's last error.
SC_HANDLE sc(scm_handle h) { return reinterpret_cast<SC_HANDLE>(h); }
// A null handle becomes 0, which is how the open and create calls report failure.
scm_handle handle_of(SC_HANDLE h) { return reinterpret_cast<scm_handle>(h); }

// Translates the platform's access bits one by one; bits it does not know are dropped.
DWORD manager_rights(unsigned access) {
    DWORD rights = 0;
    if (access & SCM_CONNECT) rights |= SC_MANAGER_CONNECT;
    if (access & SCM_CREATE_SERVICE) rights |= SC_MANAGER_CREATE_SERVICE;
    if (access & SCM_ALL_ACCESS) rights |= SC_MANAGER_ALL_ACCESS;
    return rights;
}

DWORD service_rights(unsigned access) {
    DWORD rights = 0;
    if (access & SVC_QUERY_STATUS) rights |= SERVICE_QUERY_STATUS;
    if (access & SVC_START) rights |= SERVICE_START;
    if (access & SVC_STOP) rights |= SERVICE_STOP;
    if (access & SVC_DELETE) rights |= DELETE;
    return rights;
}

// A UTF-16 copy of `text` in code page `cp`, freed by the caller; null when it cannot be made
// (the last error then says why).
wchar_t *widen(const char *text, UINT cp) {
    // Length -1 makes the count include the terminator, so "abc" gives n = 4 and the copy comes
    // out terminated.
    int n = MultiByteToWideChar(cp, 0, text, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    wchar_t *w = static_cast<wchar_t *>(malloc(static_cast<size_t>(n) * sizeof(wchar_t)));
    if (w == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (MultiByteToWideChar(cp, 0, text, -1, w, n) != n) {
        free(w);
        return nullptr;
    }
    return w;
}

// One service per process: the dispatcher and the handler call these through the trampolines.
void (*g_serviceEntry)(int, char **);
void (*g_controlHandler)(std::uint32_t);

void WINAPI service_entry_trampoline(DWORD argc, LPSTR *argv) {
    g_serviceEntry(static_cast<int>(argc), argv);
}

void WINAPI control_handler_trampoline(DWORD control) { g_controlHandler(control); }

}  // namespace

int scm_present() { return 1; }

unsigned long scm_last_error() { return GetLastError(); }

scm_handle scm_open_manager(unsigned access) {
    return handle_of(OpenSCManagerA(nullptr, nullptr, manager_rights(access)));
}

scm_handle scm_open_service(scm_handle manager, const char *name, unsigned access) {
    return handle_of(OpenServiceA(sc(manager), name, service_rights(access)));
}

scm_handle scm_create_service(scm_handle manager, const char *name, const char *display_name,
                              const char *command_line) {
    // The name uses the ANSI code page, as OpenServiceA does, so a later open by the same bytes
    // finds this service. The display name is UTF-8.
    wchar_t *wname = widen(name, CP_ACP);
    wchar_t *wdisplay = widen(display_name, CP_UTF8);
    wchar_t *wcommand = widen(command_line, CP_ACP);
    SC_HANDLE service = nullptr;
    // Any of the three may be null after a failed widen; free accepts null, so one cleanup path
    // serves all cases.
    if (wname != nullptr && wdisplay != nullptr && wcommand != nullptr) {
        // Starts at boot in a process of its own. With no account named, it runs as LocalSystem.
        service =
            CreateServiceW(sc(manager), wname, wdisplay, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                           wcommand, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    DWORD err = GetLastError();  // free() may change it
    free(wname);
    free(wdisplay);
    free(wcommand);
    SetLastError(err);
    return handle_of(service);
}

int scm_set_description(scm_handle service, const char *description) {
    wchar_t *text = widen(description, CP_UTF8);
    if (text == nullptr) return -1;
    SERVICE_DESCRIPTIONW d{text};
    BOOL ok = ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_DESCRIPTION, &d);
    free(text);
    return ok ? 0 : -1;
}

int scm_set_restart_on_failure(scm_handle service, std::uint32_t reset_seconds,
                               std::uint32_t restart_delay_ms) {
    SC_ACTION restart{SC_ACTION_RESTART, restart_delay_ms};
    SERVICE_FAILURE_ACTIONSA actions{};
    actions.dwResetPeriod = reset_seconds;
    // The SCM repeats the last action for further failures, so one entry restarts the service each
    // time. The failure count returns to 0 after reset_seconds without a failure.
    actions.cActions = 1;
    actions.lpsaActions = &restart;
    if (!ChangeServiceConfig2A(sc(service), SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) return -1;
    // Without this flag the actions follow crashes only, not a service that reports STOPPED
    // with an error exit code because it could not start.
    SERVICE_FAILURE_ACTIONS_FLAG on_errors{TRUE};
    // The result is not checked: the restart action is already stored, and 0 reports that.
    ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_errors);
    return 0;
}

// Success means the start was accepted; the service may still be starting, which scm_query_state
// shows.
int scm_start(scm_handle service) { return StartServiceA(sc(service), 0, nullptr) ? 0 : -1; }

// Success means the service took the stop request, not that it has stopped. Poll scm_query_state
// for that.
int scm_stop(scm_handle service) {
    SERVICE_STATUS st;
    return ControlService(sc(service), SERVICE_CONTROL_STOP, &st) ? 0 : -1;
}

int scm_query_state(scm_handle service, std::uint32_t *state) {
    SERVICE_STATUS st;
    if (!QueryServiceStatus(sc(service), &st)) return -1;
    *state = st.dwCurrentState;
    return 0;
}

// The id is 0 when the service is not running, so check it before passing it to process_terminate.
int scm_query_pid(scm_handle service, std::uint32_t *pid) {
    SERVICE_STATUS_PROCESS sp;
    DWORD needed = 0;
    if (!QueryServiceStatusEx(sc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&sp),
                              sizeof sp, &needed))
        return -1;
    *pid = sp.dwProcessId;
    return 0;
}

// Marks the service for deletion; it goes once it has stopped and every open handle to it is
// closed.
int scm_delete(scm_handle service) { return DeleteService(sc(service)) ? 0 : -1; }

void scm_close(scm_handle handle) {
    if (handle != 0) CloseServiceHandle(sc(handle));
}

// Returns 1 once the process could be opened and was asked to end, 0 when it could not be opened.
// Termination is asynchronous, so the process may outlast this call briefly.
int process_terminate(std::uint32_t pid, std::uint32_t exit_code) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return 0;
    TerminateProcess(process, exit_code);
    CloseHandle(process);
    return 1;
}

int scm_run_dispatcher(const char *name, void (*entry)(int argc, char **argv)) {
    // Stored before the dispatcher starts, since the trampoline runs on a new thread and reads it
    // at once.
    g_serviceEntry = entry;
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char *>(name), service_entry_trampoline},
                                    {nullptr, nullptr}};
    // Blocks until the service has stopped. It fails if the SCM did not start this process, for
    // example when run from a console.
    return StartServiceCtrlDispatcherA(table) ? 0 : -1;
}

scm_handle scm_register_handler(const char *name, void (*handler)(std::uint32_t control)) {
    // Set before registering, because a control can arrive as soon as the handler is known.
    g_controlHandler = handler;
    // This is a status handle for scm_report_status, not a service handle, so it must not go to
    // scm_close.
    return reinterpret_cast<scm_handle>(
        RegisterServiceCtrlHandlerA(name, control_handler_trampoline));
}

int scm_report_status(scm_handle status_handle, const svc_status *status) {
    // Filled by position, so the order must match the fields of SERVICE_STATUS.
    SERVICE_STATUS st{status->type,
                      status->state,
                      status->controls_accepted,
                      status->win32_exit_code,
                      status->specific_exit_code,
                      status->check_point,
                      status->wait_hint};
    return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(status_handle), &st) ? 0 : -1;
}
