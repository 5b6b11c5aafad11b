// The run under the service, with the status record alone: POSIX has no SCM to report to, and
// on Windows the service tests run the real program under the real SCM instead.
#include "bridge/poll_loop.h"

#include "base/service_status.h"
#include "base/run_state.h"
#include "log_tap.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <csignal>

// Under the service the SCM's stop control ends the run: no interrupt handler is installed, and
// RUNNING (accepting the stop control) is recorded once the libraries are started.
TEST(BridgeMainUnderService, RunningIsReportedAndNoInterruptHandlerInstalled) {
    usbsim::reset();
    signal(SIGINT, SIG_DFL);
    g_srvHandle = 1;  // reports to it fail; the record is what counts here
    g_srvStatus = svc_status{};
    g_exit = 1;
    LogTap log;
    EXPECT_EQ(bridge_main(), 0);
    g_srvHandle = 0;
    g_exit = 0;
    EXPECT_EQ(g_srvStatus.type, SVC_OWN_PROCESS);
    EXPECT_EQ(g_srvStatus.state, SVC_RUNNING);
    EXPECT_EQ(g_srvStatus.controls_accepted, SVC_ACCEPT_STOP);
    EXPECT_EQ(g_srvStatus.win32_exit_code, 0u);
    EXPECT_EQ(g_srvStatus.wait_hint, 0u);
    EXPECT_NE(signal(SIGINT, SIG_DFL), on_sigint);
}
