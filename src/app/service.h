// The Windows service "Varcelle": registering, re-registering and removing it, starting and
// stopping it, and the service process's entry and control handler. Every message is one line
// to the print sink, except the --run-service failure, which goes to standard error.
// On systems without the Windows service manager each command prints where the service lives
// there instead (systemd, with the unit in packaging/linux) and fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

constexpr const char *SERVICE_NAME = "Varcelle";
constexpr const char *SERVICE_EXE_NAME = "varcelle.exe";

// Polls of the service state while waiting for a stop, and of the old registration while
// waiting for its removal; attempts to create a registration still marked for deletion.
constexpr int STOP_WAIT_POLLS = 40;
constexpr std::uint32_t STOP_WAIT_POLL_MS = 500;
constexpr int OLD_REGISTRATION_POLLS = 10;
constexpr std::uint32_t OLD_REGISTRATION_POLL_MS = 300;
constexpr int CREATE_ATTEMPTS = 5;
constexpr std::uint32_t CREATE_RETRY_MS = 500;

constexpr std::uint32_t START_PENDING_WAIT_HINT_MS = 3000;
constexpr std::uint32_t STOP_PENDING_WAIT_HINT_MS = 15000;
// The failure actions: restart after 30 s; the failure count is forgotten after a day.
constexpr std::uint32_t FAILURE_RESET_SECONDS = 86400;
constexpr std::uint32_t FAILURE_RESTART_DELAY_MS = 30000;

// Installs (or re-installs) and starts the service with g_listenPort, and -a when it is in
// force; elevates when the process lacks administrator rights. 0 or 1.
int svc_install();
// Stops and removes the service; elevates when needed. 0 when removed, else 1.
int svc_uninstall();
// --start-service, --stop-service and --run-service; each returns its exit code.
int svc_start_command();
int svc_stop_command();
int svc_run_command(const char *program);

// Stops the service opened with at least SVC_STOP | SVC_QUERY_STATUS, and ends its process
// when it does not stop in time.
void svc_stop_and_wait(scm_handle service);
// Waits until the service reports STOPPED, at most STOP_WAIT_POLLS polls.
void svc_wait_stopped(scm_handle service);

// The executable to register, written into `path`: a "varcelle.exe" beside the running
// program when the program is another one (the install tool) and that file exists, else the
// running program itself. 0, or -1 when the running program's path cannot be had.
int svc_choose_executable(char *path, std::size_t size);

// The service process: the entry the SCM runs, and its control handler.
void service_main(int argc, char **argv);
void srv_ctrl(std::uint32_t control);
