// State of the bridge shared by the channel, the poll loop and the entries; the run's own state
// (stop request, listen options, libusb context) is in base/run_state.h.
#pragma once

#include <atomic>
#include <cstdint>

#include <libusb.h>

#include "base/run_state.h"

extern std::atomic<int> g_usbDead;  // the current channel is down or ending

extern libusb_device_handle *g_dev;  // the open accessory-mode phone; guarded by g_usbTxMutex
extern std::uint8_t g_epIn, g_epOut;
extern int g_iface;  // the claimed accessory interface, or -1
