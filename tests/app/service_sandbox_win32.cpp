/*
 * Reads, stops and deletes the service "Varcelle" straight through the Windows service calls and
 * parses its log, so that tests can compare what the program reports with what the system holds.
 * Each query opens its own manager and service handles and closes them on return, so the calls
 * share no state. The waits repeat such queries until the answer fits or the time is up. Only the
 * switch to a restricted token outlasts its call, and it affects just the calling thread.
 */
#include "service_sandbox_win32.h"

#include <regex>

std::string narrow(const wchar_t *w) {
    if (w == nullptr) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    // n counts the terminating zero because the length passed is -1: L"é" gives 3, so the string
    // gets 2 bytes. The second call writes that zero over the string's own terminator.
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    return s;
}

SC_HANDLE open_manager() { return OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

bool service_exists() {
    sc_guard scm(open_manager());
    sc_guard svc(OpenServiceA(scm.h, "Varcelle", SERVICE_QUERY_STATUS));
    return svc.h != nullptr;
}

SERVICE_STATUS_PROCESS service_status() {
    SERVICE_STATUS_PROCESS sp{};
    sc_guard scm(open_manager());
    sc_guard svc(OpenServiceA(scm.h, "Varcelle", SERVICE_QUERY_STATUS));
    DWORD needed = 0;
    // 0 is none of the SCM's states, which start at 1 (SERVICE_STOPPED), so a service that cannot
    // be queried never satisfies a wait for a state.
    if (svc.h == nullptr ||
        !QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&sp),
                              sizeof sp, &needed))
        sp.dwCurrentState = 0;
    return sp;
}

bool wait_state(DWORD state) {
    return wait_until([&] { return service_status().dwCurrentState == state; }, STATE_TIMEOUT_MS);
}

void remove_service_for_good() {
    {
        // The inner block closes both handles before the last wait: DeleteService only marks the
        // service, and the SCM drops it once the last open handle is gone.
        sc_guard scm(open_manager());
        sc_guard svc(OpenServiceA(scm.h, "Varcelle", SERVICE_ALL_ACCESS));
        if (svc.h == nullptr) return;
        SERVICE_STATUS st;
        // The result is not needed: a service already stopped refuses the control, and the wait
        // below then ends at once.
        ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
        if (!wait_until([] { return service_status().dwCurrentState == SERVICE_STOPPED; }, 10000)) {
            HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, service_status().dwProcessId);
            if (p != nullptr) {
                TerminateProcess(p, 1);
                CloseHandle(p);
            }
            wait_state(SERVICE_STOPPED);
        }
        DeleteService(svc.h);
    }
    wait_until([] { return !service_exists(); }, STATE_TIMEOUT_MS);
}

registration read_registration() {
    registration r;
    sc_guard scm(open_manager());
    sc_guard svc(OpenServiceA(scm.h, "Varcelle", SERVICE_QUERY_CONFIG));
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    if (svc.h == nullptr ||
        !QueryServiceConfigW(svc.h, reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buf.data()),
                             static_cast<DWORD>(buf.size()), &needed))
        return r;
    // The text pointers lead into buf, so narrow copies the texts before buf goes. lpDependencies
    // is a list of zero-terminated names, of which narrow takes the first.
    auto *c = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buf.data());
    r.type = c->dwServiceType;
    r.start = c->dwStartType;
    r.error_control = c->dwErrorControl;
    r.image_path = narrow(c->lpBinaryPathName);
    r.account = narrow(c->lpServiceStartName);
    r.display_name = narrow(c->lpDisplayName);
    r.dependencies = narrow(c->lpDependencies);
    r.group = narrow(c->lpLoadOrderGroup);
    return r;
}

std::string installed(int port) {
    return "service Varcelle installed and started (port " + std::to_string(port) +
           ", auto-start on boot)\n";
}

std::string start_line(int port) {
    return "varcelle started (listen :" + std::to_string(port) + ") - plug in your phone...";
}

std::vector<std::string> log_messages(const std::string &path) {
    std::vector<std::string> messages;
    std::string text = read_file(path);
    // Group 7 is the level tag and message, such as "[I] bye"; '.' does not match a carriage
    // return, so the optional one stays outside the group.
    std::regex line(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) (\[[EI]\] .*)\r?)");
    size_t start = 0, nl;
    // Text after the last newline is left out, so a line still being written is not reported as
    // malformed.
    while ((nl = text.find('\n', start)) != std::string::npos) {
        std::string l = text.substr(start, nl - start);
        std::smatch m;
        if (std::regex_match(l, m, line))
            messages.push_back(m[7]);
        else
            messages.push_back("malformed: " + l);
        start = nl + 1;
    }
    return messages;
}

// Compares whole messages, level tag included; more than `times` matches also count.
bool log_has(const std::string &path, const std::string &message, int times) {
    int n = 0;
    for (const std::string &m : log_messages(path))
        n += m == message;
    return n >= times;
}

int act_without_administrator_rights() {
    HANDLE process = nullptr, restricted = nullptr, impersonation = nullptr;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE,
                          &process) ||
        !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &admins))
        return -1;
    SID_AND_ATTRIBUTES deny{admins, 0};
    // SetThreadToken takes an impersonation token, but restricting the process token yields a
    // primary one, hence the DuplicateToken between them.
    if (!CreateRestrictedToken(process, 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted) ||
        !DuplicateToken(restricted, SecurityImpersonation, &impersonation) ||
        !SetThreadToken(nullptr, impersonation))
        return -1;
    return 0;  // the handles live as long as the process
}
