/*
 * Builds each status whole and sends it within one lock, so reports made by different threads
 * reach the SCM one after another.
 */
#include "base/service_status.h"

scm_handle g_srvHandle = 0;
svc_status g_srvStatus{};
std::mutex g_srvStatusMutex;

void svc_report_status(std::uint32_t state, std::uint32_t controls_accepted,
                       std::uint32_t wait_hint, std::uint32_t win32_exit_code,
                       std::uint32_t specific_exit_code) {
    std::lock_guard<std::mutex> lock(g_srvStatusMutex);
    g_srvStatus = svc_status{SVC_OWN_PROCESS,    state, controls_accepted, win32_exit_code,
                             specific_exit_code, 0,     wait_hint};
    if (g_srvHandle != 0) scm_report_status(g_srvHandle, &g_srvStatus);
}

void svc_report_running() {
    // Tested here too, since svc_report_status would overwrite g_srvStatus even without a handle.
    if (g_srvHandle != 0) svc_report_status(SVC_RUNNING, SVC_ACCEPT_STOP, 0);
}
