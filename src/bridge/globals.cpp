#include "bridge/globals.h"

int g_listenPort = DEFAULT_LISTEN_PORT;
const char *g_listenAddr = "127.0.0.1";

std::atomic<int> g_exit{0};
std::atomic<int> g_usbDead{1};

libusb_context *g_ctx = nullptr;
libusb_device_handle *g_dev = nullptr;
std::uint8_t g_epIn = 0, g_epOut = 0;
int g_iface = -1;
