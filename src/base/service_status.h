// The status the service reports to the SCM, shared by the service entry, its control handler
// and the poll loop, which reports RUNNING once its libraries are started.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/platform.h"

// Set only in the service process, once the control handler is registered; 0 everywhere else.
extern scm_handle g_srvHandle;
// The last status reported; rewritten whole before each report. The service's thread and the
// control handler both report, so g_srvStatusMutex guards it from the fill to the report.
extern svc_status g_srvStatus;
extern std::mutex g_srvStatusMutex;

// Fills g_srvStatus (own process, check point 0) and reports it when g_srvHandle is set.
void svc_report_status(std::uint32_t state, std::uint32_t controls_accepted,
                       std::uint32_t wait_hint, std::uint32_t win32_exit_code = 0,
                       std::uint32_t specific_exit_code = 0);

// RUNNING, accepting the stop control; does nothing outside the service.
void svc_report_running();
