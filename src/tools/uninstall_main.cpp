// The entry of varcelle-uninstall, a Windows program without a console.
#include "tools/service_tools.h"

int main(int argc, char **argv) { return tool_uninstall_main(argc, argv); }
