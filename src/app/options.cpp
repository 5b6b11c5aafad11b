/*
 * Turns the words of a command line into the run's global settings: listen port, listen address
 * and reverse ports. parse_options checks each port through port_word_value and stores it at once,
 * so options read before a bad one stay in effect although -1 is returned. reverse_port_words goes
 * the other way and writes the stored ports back as option words.
 */
#include "app/options.h"

#include "base/run_state.h"

#include <cstdio>
#include <cstring>

int port_word_value(const char *word) {
    int value = 0;
    const char *c = word;
    for (; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + (*c - '0');
        if (value > 65535) return -1;  // stops before an int could overflow
    }
    // Refuses an empty word, anything after the digits, and 0; leading zeros pass, so "080" gives
    // 80.
    if (c == word || *c != '\0' || value == 0) return -1;
    return value;
}

int port_is_valid(int port) { return port >= 1 && port <= 65535 ? 1 : 0; }

// Written here rather than taken from the C library so that both platforms, and every command,
// read a command line alike and no environment setting changes how.
int parse_options(int argc, char **argv, int first, const char *program) {
    for (int i = first; i < argc; ++i) {
        const char *word = argv[i];
        if (strcmp(word, "--") == 0) return 0;
        if (word[0] != '-' || word[1] == '\0') continue;  // not an option; "-" alone neither
        if (word[1] == '-') {
            fprintf(stderr, "%s: unrecognized option '%s'\n", program, word);
            return -1;
        }
        // Letters may share a word: "-ap5000" selects all interfaces, then takes 5000 as the port.
        for (const char *c = word + 1; *c != '\0'; ++c) {
            if (*c == 'h') return -1;
            if (*c == 'a') {
                listen_on_all_interfaces();
                continue;
            }
            if (*c == 'p' || *c == 'r') {
                // Without a rest of the word, the next word is consumed even if it starts with
                // '-', so "-p -a" fails as an invalid port.
                const char *value = c[1] != '\0' ? c + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                if (value == nullptr) {
                    fprintf(stderr, "%s: option requires an argument -- '%c'\n", program, *c);
                    return -1;
                }
                int port = port_word_value(value);
                if (port < 0) {
                    fprintf(stderr, "%s: invalid port '%s' (a number from 1 to 65535)\n", program,
                            value);
                    return -1;
                }
                if (*c == 'p') {
                    g_listenPort = port;
                } else if (reverse_port_allow(port) != 0) {
                    fprintf(stderr, "%s: too many -r ports (at most %d)\n", program,
                            REVERSE_PORTS_MAX);
                    return -1;
                }
                break;  // the rest of the word was the value
            }
            fprintf(stderr, "%s: invalid option -- '%c'\n", program, *c);
            return -1;
        }
    }
    return 0;
}

void listen_on_all_interfaces() { g_listenAddr = LISTEN_ADDR_ALL; }

int listens_on_all_interfaces() { return strcmp(g_listenAddr, LISTEN_ADDR_ALL) == 0 ? 1 : 0; }

void reverse_port_words(char *buf, std::size_t size) {
    std::size_t used = 0;
    buf[0] = '\0';
    for (int i = 0; i < g_reversePortCount && used < size; i++) {
        // snprintf returns the full length even when it cuts the text, so used can pass size; the
        // loop condition then stops before size - used wraps around.
        int n = snprintf(buf + used, size - used, " -r %d", g_reversePorts[i]);
        if (n < 0) break;
        used += static_cast<std::size_t>(n);
    }
}
