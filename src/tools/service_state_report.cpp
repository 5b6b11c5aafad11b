/*
 * Turns a service_state_answer into one line of tool_log, picking the text by the step where the
 * query ended, so `error` and `state` are read only in the cases that use them.
 */
#include "tools/service_state_report.h"

#include "app/service.h"
#include "platform/platform.h"
#include "tools/tool_log.h"

namespace {

const char *state_text(std::uint32_t state) {
    if (state == SVC_RUNNING) return "运行中";
    if (state == SVC_STOPPED) return "已停止";
    // Every value but the two above ends here, so a service still starting is not reported as
    // running.
    return "启动中/其他状态";
}

}  // namespace

void tool_print_service_state(const service_state_answer &answer) {
    switch (answer.step) {
    case service_state_answer::NO_MANAGER:
        tool_printf("（无法连接服务管理器：%lu）\n", answer.error);
        return;
    case service_state_answer::NOT_INSTALLED:
        tool_printf("服务 %s 未安装\n", SERVICE_NAME);
        return;
    case service_state_answer::QUERY_FAILED:
        tool_printf("（查询服务状态失败：%lu）\n", answer.error);
        return;
    case service_state_answer::QUERIED:
        tool_printf("服务 %s 当前状态：%s\n", SERVICE_NAME, state_text(answer.state));
        return;
    }
}
