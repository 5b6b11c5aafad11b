// The option words that every command reads alike: the port and the listening interfaces.
#pragma once

#include <cstddef>

// The listener's address with -a: every interface. Without it the channel listens on loopback
// only, so that the phone app is reachable from this PC alone.
constexpr const char *LISTEN_ADDR_ALL = "0.0.0.0";

// The port a port word names: decimal digits and nothing else, from 1 to 65535; -1 for any
// other word ("9000x", " 9000", "+9000", "0x10", "70000"), so that a typo is refused rather than
// read as another port.
int port_word_value(const char *word);
int port_is_valid(int port);

// The options of every command, read from argv[first] on: "-p" and "-r" with their value in the
// same word or the next one, "-a" and "-h", grouped as the user likes ("-ap9000"); words that are
// not options may stand anywhere and are passed over, and "--" ends the options. Each "-p" sets
// g_listenPort at once, each "-r" allows the phone to open connections to that port of
// 127.0.0.1 (repeatable), and "-a" makes the channel listen on every interface.
// 0 when the options are read; -1 when the usage text is due: after "-h" silently, otherwise
// after a one-line diagnostic on standard error (unknown option, missing value, bad port).
int parse_options(int argc, char **argv, int first, const char *program);

void listen_on_all_interfaces();
int listens_on_all_interfaces();

// The -r options as words for another command line (" -r 5432 -r 6000"), cut to `size`.
void reverse_port_words(char *buf, std::size_t size);
