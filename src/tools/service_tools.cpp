#include "tools/service_tools.h"

#include "app/command_line.h"
#include "app/options.h"
#include "app/service.h"
#include "base/print_sink.h"
#include "platform/platform.h"
#include "tools/tool_log.h"

#include <cstring>

std::uint32_t g_toolAutoCloseMs = TOOL_AUTOCLOSE_MS;

namespace {

const char *const INSTALL_HEADER = "=== DorvantaUSB连接器 服务安装工具 ===\n\n";
const char *const UNINSTALL_HEADER = "=== DorvantaUSB连接器 服务卸载工具 ===\n\n";
const char *const INSTALLED_CLOSING = "\n开机自启已配置，之后无需再运行本工具。";
const char *const UNINSTALLED_CLOSING = "\n服务已停止并卸载完成。";

// Every text a tool prints goes into tool_log, also on the command-line path, where the
// buffer is then dropped unseen.
void route_output_to_tool_log() { g_printSink = print_to_tool_log; }

int is_command_line(int argc, char **argv) {
    return argc > 1 && strncmp(argv[1], "--", 2) == 0 ? 1 : 0;
}

const char *state_text(std::uint32_t state) {
    if (state == SVC_RUNNING) return "运行中";
    if (state == SVC_STOPPED) return "已停止";
    return "启动中/其他状态";
}

// Needs no administrator rights, so an unelevated tool whose elevated copy did the install
// reports the state too.
void report_service_state() {
    scm_handle manager = scm_open_manager(SCM_CONNECT);
    if (manager == 0) {
        tool_printf("（无法连接服务管理器：%lu）\n", scm_last_error());
        return;
    }
    scm_handle service = scm_open_service(manager, SERVICE_NAME, SVC_QUERY_STATUS);
    if (service == 0) {
        tool_printf("服务 %s 未安装\n", SERVICE_NAME);
    } else {
        std::uint32_t state = 0;
        if (scm_query_state(service, &state) != 0)
            tool_printf("（查询服务状态失败：%lu）\n", scm_last_error());
        else
            tool_printf("服务 %s 当前状态：%s\n", SERVICE_NAME, state_text(state));
        scm_close(service);
    }
    scm_close(manager);
}

}  // namespace

int tool_install_main(int argc, char **argv) {
    route_output_to_tool_log();
    if (is_command_line(argc, argv)) return bridge_console_main(argc, argv);
    tool_printf("%s", INSTALL_HEADER);
    // The port, and -a, as the command line reads them; every other word is passed over.
    prescan_options(argc, argv);
    int result = svc_install();
    if (result == 0) {
        report_service_state();
        tool_printf("%s", INSTALLED_CLOSING);
    }
    return tool_show_result(result);
}

int tool_uninstall_main(int argc, char **argv) {
    route_output_to_tool_log();
    if (is_command_line(argc, argv)) return bridge_console_main(argc, argv);
    tool_printf("%s", UNINSTALL_HEADER);
    int result = svc_uninstall();
    if (result == 0) tool_printf("%s", UNINSTALLED_CLOSING);
    return tool_show_result(result);
}
