#include "app/command_line.h"

#include "app/devices_command.h"
#include "app/options.h"
#include "app/service.h"
#include "base/log.h"
#include "base/print_sink.h"
#include "base/workers.h"
#include "base/run_state.h"
#include "bridge/poll_loop.h"
#include "discovery/accessory_handshake.h"
#include "driver/winusb_provisioning.h"
#include "varcelle_version.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The two commands with which the program re-runs itself elevated. Both report through the exit
// code alone: 0 success, 1 failure.
int run_elevated_command(bool driver, std::uint16_t vid, std::uint16_t pid) {
    if (driver) return install_winusb_driver(vid, pid) == 0 ? 0 : 1;
    return attach_phone_command(vid, pid);
}

// Reads "vid:pid" as two hexadecimal numbers, as "%x:%x" reads them. 0 when both were read and
// both are non-zero 16-bit values; a larger value is refused rather than cut to another
// device's id. strtoul rather than sscanf, whose overflow on a long word is undefined.
int read_vid_pid(const char *word, std::uint16_t *vid, std::uint16_t *pid) {
    char *end = nullptr;
    unsigned long v = strtoul(word, &end, 16);
    if (end == word || *end != ':') return -1;
    const char *second = end + 1;
    unsigned long p = strtoul(second, &end, 16);
    if (end == second) return -1;
    if (v == 0 || p == 0 || v > 0xFFFF || p > 0xFFFF) return -1;
    *vid = static_cast<std::uint16_t>(v);
    *pid = static_cast<std::uint16_t>(p);
    return 0;
}

// The service commands, compared as whole words.
const char *const SERVICE_COMMANDS[] = {"--install-service", "--uninstall-service",
                                        "--start-service", "--stop-service", "--run-service"};

int is_service_command(const char *word) {
    for (const char *command : SERVICE_COMMANDS)
        if (strcmp(word, command) == 0) return 1;
    return 0;
}

// The exit code of the service command `command`.
int run_service_command(const char *command, const char *program) {
    if (strcmp(command, "--install-service") == 0) return svc_install();
    if (strcmp(command, "--uninstall-service") == 0) return svc_uninstall();
    if (strcmp(command, "--start-service") == 0) return svc_start_command();
    if (strcmp(command, "--stop-service") == 0) return svc_stop_command();
    return svc_run_command(program);
}

}  // namespace

void print_usage(const char *program) {
    const char *p = program;
    cmd_printf("Usage:\n"
               "  %s [-p port]                     run in foreground (default port %d)\n"
               "  %s [-a] [-p port]                listen on all interfaces, not only 127.0.0.1\n"
               "  %s [-r port]...                  let the phone open connections to this port "
               "of 127.0.0.1\n"
               "  %s --devices                     list USB devices and what varcelle makes of "
               "each\n"
               "  %s --version                     print the version\n"
               "  %s --install-service [-p port]   install and start Windows service (auto-start "
               "on boot)\n"
               "  %s --uninstall-service           stop and remove Windows service\n"
               "  %s --start-service               start installed service\n"
               "  %s --stop-service                stop service (keep installed)\n"
               "  %s --run-service                 service entry (invoked by SCM, do not run "
               "manually)\n"
               "  %s --install-driver vid:pid      install WinUSB driver elevated (internal use)\n"
               "\n"
               "In service mode, logs are written to varcelle.log next to the exe\n",
               p, DEFAULT_LISTEN_PORT, p, p, p, p, p, p, p, p, p, p);
}

int bridge_console_main(int argc, char **argv) {
    const char *program = argc > 0 ? argv[0] : "";

    if (argc > 2) {
        const char *command = argv[1];
        int driver = strcmp(command, "--install-driver") == 0;
        if (driver || strcmp(command, "--attach-phone") == 0) {
            std::uint16_t vid = 0, pid = 0;
            if (read_vid_pid(argv[2], &vid, &pid) != 0) {
                cmd_printf(driver ? "usage: %s --install-driver vid:pid\n"
                                  : "usage: %s --attach-phone vid:pid\n",
                           program);
                return 1;
            }
            return run_elevated_command(driver, vid, pid);
        }
    }

    // Commands that only report: no port, no other words.
    if (argc >= 2 && strcmp(argv[1], "--devices") == 0) return devices_command();
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        cmd_printf("varcelle %s\n", VARCELLE_VERSION);
        return 0;
    }

    // A service command is the first word, and its options follow it in the grammar of a
    // foreground run, so that a bad port is refused here too rather than passed over. A second
    // service command ends them: "--stop-service --start-service" runs the stop alone.
    int command = argc >= 2 && is_service_command(argv[1]) ? 1 : 0;
    int last = argc;
    for (int i = 2; command && i < argc; ++i)
        if (is_service_command(argv[i])) {
            last = i;
            break;
        }
    if (parse_options(last, argv, 1 + command, program) != 0) {
        print_usage(program);
        return 1;
    }
    // The service's run ends here too, once the dispatcher has returned.
    if (command) return workers_end_run(run_service_command(argv[1], program));
    return workers_end_run(bridge_main());
}
