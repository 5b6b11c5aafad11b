#include "tools/service_tools.h"

#include "app/command_line.h"
#include "app/options.h"
#include "app/service.h"
#include "base/print_sink.h"
#include "platform/platform.h"
#include "tools/service_state_report.h"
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

// Needs no administrator rights, so an unelevated tool whose elevated copy did the install
// reports the state too.
service_state_answer ask_service_state() {
    scm_handle manager = scm_open_manager(SCM_CONNECT);
    if (manager == 0) return {service_state_answer::NO_MANAGER, scm_last_error(), 0};
    service_state_answer answer{service_state_answer::NOT_INSTALLED, 0, 0};
    scm_handle service = scm_open_service(manager, SERVICE_NAME, SVC_QUERY_STATUS);
    if (service != 0) {
        std::uint32_t state = 0;
        if (scm_query_state(service, &state) != 0)
            answer = {service_state_answer::QUERY_FAILED, scm_last_error(), 0};
        else
            answer = {service_state_answer::QUERIED, 0, state};
        scm_close(service);
    }
    scm_close(manager);
    return answer;
}

}  // namespace

int tool_install_main(int argc, char **argv) {
    route_output_to_tool_log();
    if (is_command_line(argc, argv)) return bridge_console_main(argc, argv);
    tool_printf("%s", INSTALL_HEADER);
    // The port, and -a, as the command line reads them; a bad one is refused with the usage
    // text in the box rather than passed over for the default port.
    const char *program = argc > 0 ? argv[0] : "";
    if (parse_options(argc, argv, 1, program) != 0) {
        print_usage(program);
        return tool_show_result(1);
    }
    int result = svc_install();
    if (result == 0) {
        tool_print_service_state(ask_service_state());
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
