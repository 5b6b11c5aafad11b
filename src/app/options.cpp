#include "app/options.h"

#include "bridge/globals.h"

#include <climits>
#include <cstdlib>
#include <cstring>

int port_word_value(const char *word) {
    long v = strtol(word, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int port_is_valid(int port) { return port >= 1 && port <= 65535 ? 1 : 0; }

void scan_port_words(int argc, char **argv) {
    int i = 1;
    while (i < argc) {
        if (strcmp(argv[i], "-p") != 0) {
            ++i;
            continue;
        }
        if (i + 1 >= argc) break;
        int port = port_word_value(argv[i + 1]);
        if (port_is_valid(port)) {
            g_listenPort = port;
            i += 2;
        } else {
            ++i;
        }
    }
}

void prescan_options(int argc, char **argv) {
    scan_port_words(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "-a") == 0) listen_on_all_interfaces();
}

void listen_on_all_interfaces() { g_listenAddr = LISTEN_ADDR_ALL; }

int listens_on_all_interfaces() { return strcmp(g_listenAddr, LISTEN_ADDR_ALL) == 0 ? 1 : 0; }
