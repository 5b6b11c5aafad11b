// The entry of varcelle, the console program: its results go to standard output.
#include "app/command_line.h"

int main(int argc, char **argv) { return bridge_console_main(argc, argv); }
