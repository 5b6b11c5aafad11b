// The device poll loop: the bridge's run function, in the foreground and as the service.
#pragma once

#include <cstdint>

constexpr std::uint32_t DRIVER_SCAN_PERIOD_S = 30;

// poll_seconds() when the periodic driver scan last ran; 0 before the first. Seconds, not
// ticks: the name is the one the bridge's design gives it. Used by the poll loop's thread alone.
extern std::uint32_t g_lastWdiScanTick;

// Starts the socket library and libusb, reports the service as running when it is one, and
// polls the USB devices about once a second until g_exit is set, serving every phone in
// accessory mode on a channel of its own. 0 after a stop, 1 when the socket library or libusb
// cannot be started. Called once per process.
int bridge_main();

// Stops a foreground run: sets g_exit, nothing else. Installed for SIGTERM as well as SIGINT
// where the system has it (see stop_signals_install); the design's name is kept.
void on_sigint(int signal_number);

struct phone_set;

// One pass over the USB devices: joins the channels that have ended, opens every phone in
// accessory mode that is not served yet (PHONES_MAX at once), hands other possible phones to
// the handshake, runs the driver scan when it is due, starts a channel for each opened phone on
// a thread of its own, and pauses. Every wait in it is bounded, so channels running meanwhile
// are never held up and a new phone waits seconds at most.
void poll_pass(phone_set *set);
