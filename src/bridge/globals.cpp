#include "bridge/globals.h"

std::atomic<int> g_usbDead{1};

libusb_device_handle *g_dev = nullptr;
std::uint8_t g_epIn = 0, g_epOut = 0;
int g_iface = -1;
