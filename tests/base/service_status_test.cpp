// The service's status handle and report: the handle is set while the control handler may
// already be reporting on its own thread (run under ThreadSanitizer, a write outside the lock
// shows as a race).
#include "base/service_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(ServiceStatus, HandleIsSetUnderTheLockThatTheReportsTake) {
    std::atomic<int> go{0};
    std::thread handler([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 1000; ++i)
            svc_report_status(SVC_STOP_PENDING, 0, 0);
    });
    go = 1;
    for (int i = 0; i < 1000; ++i)
        svc_set_handle(static_cast<scm_handle>(i % 2 == 0 ? 1 : 0));
    handler.join();
    svc_set_handle(0);
    std::lock_guard<std::mutex> lock(g_srvStatusMutex);
    EXPECT_EQ(g_srvHandle, static_cast<scm_handle>(0));
    EXPECT_EQ(g_srvStatus.state, SVC_STOP_PENDING);
}
