// The entry of varcelle-install, a Windows program without a console.
#include "tools/service_tools.h"

int main(int argc, char **argv) { return tool_install_main(argc, argv); }
