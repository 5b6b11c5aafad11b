// The device poll loop: the bridge's run function, in the foreground and as the service.
#pragma once

constexpr unsigned POLL_SLEEP_MS = 1000;  // the pause after every pass

// Starts the socket library and libusb, reports the service as running when it is one, and
// polls the USB devices about once a second until g_exit is set. 0 after a stop, 1 when the
// socket library or libusb cannot be started. Called once per process.
int bridge_main();

// Stops a foreground run: sets g_exit and g_usbDead, nothing else.
void on_sigint(int signal_number);

// One pass over the USB devices, ending with the pause of POLL_SLEEP_MS.
void poll_pass();
