#include "app/command_line.h"

#include "app/options.h"
#include "app/service.h"
#include "base/log.h"
#include "base/print_sink.h"
#include "bridge/globals.h"
#include "bridge/poll_loop.h"
#include "discovery/accessory_handshake.h"
#include "driver/winusb_provisioning.h"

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

// The options of a foreground run: "-p" with its value in the same word or the next one, "-a"
// and "-h", grouped as the user likes; other words may stand anywhere and are passed over, and
// "--" ends the options. Each "-p" value is stored at once, without a range check. Written
// here rather than taken from the C library so that both platforms read a command line alike
// and no environment setting changes how.
// 0 when the options are read; -1 when the usage text is due, after the diagnostic on standard
// error for an unknown option or a missing value.
int parse_foreground_options(int argc, char **argv, const char *program) {
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (strcmp(word, "--") == 0) return 0;
        if (word[0] != '-' || word[1] == '\0') continue;  // not an option; "-" alone neither
        if (word[1] == '-') {
            fprintf(stderr, "%s: unrecognized option '%s'\n", program, word);
            return -1;
        }
        for (const char *c = word + 1; *c != '\0'; ++c) {
            if (*c == 'h') return -1;
            if (*c == 'a') {
                listen_on_all_interfaces();
                continue;
            }
            if (*c == 'p') {
                const char *value = c[1] != '\0' ? c + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                if (value == nullptr) {
                    fprintf(stderr, "%s: option requires an argument -- 'p'\n", program);
                    return -1;
                }
                g_listenPort = port_word_value(value);
                break;  // the rest of the word was the value
            }
            fprintf(stderr, "%s: invalid option -- '%c'\n", program, *c);
            return -1;
        }
    }
    return 0;
}

// The service commands, compared as whole first words. 1 when argv[1] was one (its exit code
// is then in *code), else 0.
int run_service_command(int argc, char **argv, int *code) {
    const char *command = argv[1];
    if (strcmp(command, "--install-service") == 0)
        *code = svc_install();
    else if (strcmp(command, "--uninstall-service") == 0)
        *code = svc_uninstall();
    else if (strcmp(command, "--start-service") == 0)
        *code = svc_start_command();
    else if (strcmp(command, "--stop-service") == 0)
        *code = svc_stop_command();
    else if (strcmp(command, "--run-service") == 0)
        *code = svc_run_command(argc > 0 ? argv[0] : "");
    else
        return 0;
    return 1;
}

}  // namespace

void print_usage(const char *program) {
    const char *p = program;
    cmd_printf("Usage:\n"
               "  %s [-p port]                     run in foreground (default port %d)\n"
               "  %s [-a] [-p port]                listen on all interfaces, not only 127.0.0.1\n"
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
               p, DEFAULT_LISTEN_PORT, p, p, p, p, p, p, p);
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

    if (argc >= 2) {
        prescan_options(argc, argv);
        int code = 0;
        if (run_service_command(argc, argv, &code)) return code;
    }

    if (parse_foreground_options(argc, argv, program) != 0 || !port_is_valid(g_listenPort)) {
        print_usage(program);
        return 1;
    }
    return bridge_main();
}
