// POSIX systems have no service control manager that this program drives: systemd starts it
// from the unit shipped in packaging/linux. Every call fails with ENOSYS.
#include "platform/platform.h"

#include <cerrno>

namespace {

template <typename T>
T unsupported(T result) {
    errno = ENOSYS;
    return result;
}

}  // namespace

int scm_present() { return 0; }
unsigned long scm_last_error() { return static_cast<unsigned long>(errno); }

scm_handle scm_open_manager(unsigned) { return unsupported<scm_handle>(0); }
scm_handle scm_open_service(scm_handle, const char *, unsigned) {
    return unsupported<scm_handle>(0);
}
scm_handle scm_create_service(scm_handle, const char *, const char *, const char *) {
    return unsupported<scm_handle>(0);
}
int scm_set_description(scm_handle, const char *) { return unsupported(-1); }
int scm_set_restart_on_failure(scm_handle, std::uint32_t, std::uint32_t) { return unsupported(-1); }
int scm_start(scm_handle) { return unsupported(-1); }
int scm_stop(scm_handle) { return unsupported(-1); }
int scm_query_state(scm_handle, std::uint32_t *) { return unsupported(-1); }
int scm_query_pid(scm_handle, std::uint32_t *) { return unsupported(-1); }
int scm_delete(scm_handle) { return unsupported(-1); }
void scm_close(scm_handle) {}
int scm_run_dispatcher(const char *, void (*)(int, char **)) { return unsupported(-1); }
scm_handle scm_register_handler(const char *, void (*)(std::uint32_t)) {
    return unsupported<scm_handle>(0);
}
int scm_report_status(scm_handle, const svc_status *) { return unsupported(-1); }

// Only the service code ends a process by the id the SCM gives.
int process_terminate(std::uint32_t, std::uint32_t) { return unsupported(0); }
