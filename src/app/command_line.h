// The command line of varcelle, and of the install and uninstall tools, which hand it every
// first argument that begins with "--": the port and interface options, the foreground run,
// the service commands and the two commands with which the program re-runs itself elevated.
#pragma once

// Runs the command line and returns the exit code. Its printed results go to the print sink.
int bridge_console_main(int argc, char **argv);

// The usage text, with `program` (the first word of the command line) in every line.
void print_usage(const char *program);
