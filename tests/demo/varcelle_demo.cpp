// varcelle-demo: the real bridge run over a simulated phone, for trying varcelle without one.
//
//   varcelle-demo [--forward 127.0.0.1:PORT | --echo | --app-socket 127.0.0.1:PORT] [--v2]
//                 [-p PORT] [-r PORT]...
//
// The simulated phone's app echoes every connection back, or with --forward connects each one
// to a TCP server on this machine, as a phone app that serves a local port would. With
// --app-socket the app is another process (the phone library's SimulatedPhone), reached over a
// socket that carries the accessory's transfers; each plug connects to it anew. Enter unplugs
// the phone or plugs it back in; q and Enter (or Ctrl+C) stop the run. Built from the test tree
// only: it links the simulated USB bus in place of libusb and a driver database that is empty.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/run_state.h"
#include "bridge/poll_loop.h"
#include "usbsim/socket_app.h"
#include "usbsim/usbsim.h"
#include "wdi_scripted.h"

namespace {

const char USAGE[] =
    "usage: varcelle-demo [--forward 127.0.0.1:PORT | --echo | --app-socket 127.0.0.1:PORT]"
    " [--v2] [-p PORT] [-r PORT]...\n"
    "  --forward     the phone app connects every connection to this port on this machine\n"
    "  --echo        the phone app sends every byte back (the default)\n"
    "  --app-socket  the phone app is the process listening on this port: the accessory's\n"
    "                transfers are carried to it, one length-prefixed record each\n"
    "  --v2          the echo app speaks frame protocol version 2 (credit, half-close)\n"
    "  -p PORT       the port varcelle listens on (default 8088)\n"
    "  -r PORT       the phone app may open connections to this port of 127.0.0.1\n";

int g_forwardPort = 0;    // 0: echo, unless g_appSocketPort is set
int g_appSocketPort = 0;  // 0: the app runs inside the demo
bool g_echoV2 = false;    // the echo app speaks version 2

// Demo lines go to standard output beside the bridge's own; the log lock keeps them whole.
void say(const char *text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::printf("[demo] %s\n", text);
    std::fflush(stdout);
}

// A port number from 1 to 65535, or 0.
int parse_port(const char *text) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && v >= 1 && v <= 65535 ? static_cast<int>(v) : 0;
}

// "127.0.0.1:PORT" or "localhost:PORT": the relay reaches this machine only.
int parse_forward(const char *text) {
    const char *colon = std::strrchr(text, ':');
    if (colon == nullptr) return 0;
    std::string host(text, colon);
    if (host != "127.0.0.1" && host != "localhost") return 0;
    return parse_port(colon + 1);
}

int parse_args(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--echo") {
            g_forwardPort = g_appSocketPort = 0;
        } else if (a == "--forward" && i + 1 < argc) {
            g_appSocketPort = 0;
            g_forwardPort = parse_forward(argv[++i]);
            if (g_forwardPort == 0) return -1;
        } else if (a == "--app-socket" && i + 1 < argc) {
            g_forwardPort = 0;
            g_appSocketPort = parse_forward(argv[++i]);
            if (g_appSocketPort == 0) return -1;
        } else if (a == "--v2") {
            g_echoV2 = true;
        } else if (a == "-r" && i + 1 < argc) {
            int port = parse_port(argv[++i]);
            if (port == 0 || reverse_port_allow(port) != 0) return -1;
        } else if (a == "-p" && i + 1 < argc) {
            g_listenPort = parse_port(argv[++i]);
            if (g_listenPort == 0) return -1;
        } else {
            return -1;
        }
    }
    return 0;
}

// The phone and its cable. A new app for every plug, as the app starts afresh with the phone.
std::mutex g_phoneMutex;                         // guards g_phone and g_socketApp
int g_phone = -1;                                // the simulated phone while plugged in, else -1
std::shared_ptr<usbsim::SocketApp> g_socketApp;  // the outside app's link while plugged in

// 0, or -1 when the outside app cannot be reached (the phone stays unplugged).
int plug() {
    std::shared_ptr<usbsim::App> app;
    if (g_appSocketPort != 0) {
        auto outside = std::make_shared<usbsim::SocketApp>();
        if (outside->connect("127.0.0.1", g_appSocketPort) != 0) {
            char text[96];
            std::snprintf(text, sizeof text, "cannot reach the app at 127.0.0.1:%d",
                          g_appSocketPort);
            say(text);
            return -1;
        }
        g_socketApp = outside;
        app = outside;
    } else if (g_forwardPort != 0) {
        app = std::make_shared<usbsim::TcpRelayApp>(g_forwardPort);
    } else {
        auto echo = std::make_shared<usbsim::EchoApp>();
        if (g_echoV2) echo->speak_v2();
        app = echo;
    }
    usbsim::PhoneSpec spec;
    spec.app = app;
    // In normal mode, as it comes out of the pocket: the bridge switches it into accessory mode.
    g_phone = usbsim::plug_phone(spec);
    return 0;
}

void unplug() {
    usbsim::unplug_phone(g_phone);
    g_phone = -1;
    // The outside app sees the end of its accessory streams, as a phone app does at an unplug.
    if (g_socketApp) g_socketApp->disconnect();
    g_socketApp.reset();
}

void toggle_cable() {
    std::lock_guard<std::mutex> lock(g_phoneMutex);
    if (g_phone > 0) {
        unplug();
        say("phone unplugged (Enter plugs it back in)");
    } else if (plug() == 0) {
        say("phone plugged in (Enter unplugs it)");
    }
}

// Reads the keys until q or the end of standard input; with no terminal the phone just stays.
void key_thread() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "q") {
            on_sigint(0);
            return;
        }
        toggle_cable();
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (parse_args(argc, argv) != 0) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    // No driver database: the demo installs nothing and asks nothing of the system.
    wdi_scripted::set_winusb_supported(0);
    if (g_appSocketPort != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "a simulated phone whose app is at 127.0.0.1:%d",
                      g_appSocketPort);
        say(text);
    } else if (g_forwardPort != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "a simulated phone whose app forwards to 127.0.0.1:%d",
                      g_forwardPort);
        say(text);
    } else {
        say(g_echoV2 ? "a simulated phone whose app echoes every byte, in protocol version 2"
                     : "a simulated phone whose app echoes every byte");
    }
    say("Enter unplugs the phone or plugs it back in; q and Enter, or Ctrl+C, stop");
    {
        std::lock_guard<std::mutex> lock(g_phoneMutex);
        if (plug() != 0) return 1;
    }
    // Detached: it may sit in a read of a terminal when the run ends.
    std::thread(key_thread).detach();
    int rc = bridge_main();
    std::lock_guard<std::mutex> lock(g_phoneMutex);
    if (g_phone > 0) unplug();
    return rc;
}
