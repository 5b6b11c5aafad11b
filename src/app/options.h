// The option words that every command honours: the port and the listening interfaces.
#pragma once

// The listener's address with -a: every interface. Without it the channel listens on loopback
// only, so that the phone app is reachable from this PC alone.
constexpr const char *LISTEN_ADDR_ALL = "0.0.0.0";

// The value of a port word: optional leading blanks and sign, then the leading decimal digits;
// anything after them is ignored and a word without leading digits is 0. Values too large for
// an int come out as INT_MAX or INT_MIN, never as a wrapped valid port.
int port_word_value(const char *word);
int port_is_valid(int port);

// From argv[1] on, every "-p" followed by a port from 1 to 65535 sets g_listenPort, and the
// last valid one wins; another value is passed over and its word examined next.
void scan_port_words(int argc, char **argv);

// scan_port_words, and "-a" anywhere makes the channel listen on every interface.
void prescan_options(int argc, char **argv);

void listen_on_all_interfaces();
int listens_on_all_interfaces();
