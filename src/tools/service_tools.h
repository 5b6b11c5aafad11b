// The install and uninstall tools: varcelle-install installs and starts the service "Varcelle"
// and reports its state, varcelle-uninstall stops and removes it. Each collects what it prints
// in tool_log and shows it in one message box that closes itself after a minute. Started with a
// first argument that begins with "--" (an elevated copy of a tool, or the install tool run by
// the SCM as the service), a tool is the full command line of varcelle instead and shows nothing.
#pragma once

#include <cstdint>

constexpr std::uint32_t TOOL_AUTOCLOSE_MS = 60000;
// How long the result box waits before it closes itself. Tests shorten it; the tools never do.
extern std::uint32_t g_toolAutoCloseMs;

// The entries of varcelle-install and varcelle-uninstall; each returns the exit code.
int tool_install_main(int argc, char **argv);
int tool_uninstall_main(int argc, char **argv);

// Shows tool_log in the result box, with the failure title and error icon when `result` is not
// 0, and returns `result` once the box is closed, by the user or after g_toolAutoCloseMs. Shows
// nothing when the text cannot be converted for the box.
int tool_show_result(int result);
