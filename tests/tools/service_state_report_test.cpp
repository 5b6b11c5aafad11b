// The install tool's state report: every answer of the service manager and the line it gives.
#include "tools/service_state_report.h"

#include "platform/platform.h"
#include "tools/tool_log.h"

#include <gtest/gtest.h>

#include <string>

TEST(ServiceStateReport, EachAnswerOfTheServiceManagerGivesItsLine) {
    using A = service_state_answer;
    // The initialisers give the kind of answer, an error code and a service state. The code
    // appears in the line only for NO_MANAGER and QUERY_FAILED; NOT_INSTALLED drops its 1060.
    struct Case {
        service_state_answer answer;
        const char *line;
    } cases[] = {
        {{A::QUERIED, 0, SVC_RUNNING}, "服务 Varcelle 当前状态：运行中\n"},
        {{A::QUERIED, 0, SVC_STOPPED}, "服务 Varcelle 当前状态：已停止\n"},
        {{A::QUERIED, 0, SVC_START_PENDING}, "服务 Varcelle 当前状态：启动中/其他状态\n"},
        {{A::QUERIED, 0, SVC_STOP_PENDING}, "服务 Varcelle 当前状态：启动中/其他状态\n"},
        {{A::QUERIED, 0, 7}, "服务 Varcelle 当前状态：启动中/其他状态\n"},  // paused
        {{A::NO_MANAGER, 5, 0}, "（无法连接服务管理器：5）\n"},
        {{A::NOT_INSTALLED, 1060, 0}, "服务 Varcelle 未安装\n"},
        {{A::QUERY_FAILED, 6, 0}, "（查询服务状态失败：6）\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The log accumulates, so without this the comparison would also see the lines of earlier
        // cases.
        tool_log_clear();
        tool_print_service_state(c.answer);
        EXPECT_EQ(std::string(tool_log), c.line);
    }
    // Leaves nothing behind in the shared buffer for a later test.
    tool_log_clear();
}
