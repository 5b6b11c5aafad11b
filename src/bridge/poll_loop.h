// The device poll loop: the bridge's run function, in the foreground and as the service.
#pragma once

#include <cstdint>

constexpr std::uint32_t DRIVER_SCAN_PERIOD_S = 30;

// poll_seconds() when the periodic driver scan last ran; 0 before the first. Seconds, not
// ticks: the name is the one the bridge's design gives it. Used by the poll loop's thread alone.
extern std::uint32_t g_lastWdiScanTick;

// Starts the socket library and libusb, reports the service as running when it is one, and
// polls the USB devices about once a second until g_exit is set. 0 after a stop, 1 when the
// socket library or libusb cannot be started. Called once per process.
int bridge_main();

// Stops a foreground run: sets g_exit, nothing else. Installed for SIGTERM as well as SIGINT
// where the system has it (see stop_signals_install); the design's name is kept.
void on_sigint(int signal_number);

// One pass over the USB devices: opens the first phone in accessory mode, hands other possible
// phones to the handshake, runs the driver scan when it is due, runs a channel on the opened
// phone until it ends, and pauses.
void poll_pass();
