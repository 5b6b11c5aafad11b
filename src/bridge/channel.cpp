#include "bridge/channel.h"

#include "base/log.h"
#include "bridge/globals.h"
#include "bridge/listener.h"
#include "bridge/usb_link.h"

// A client was accepted: give it an id and a slot, announce it and start its reader.
static void conn_open(sock_t client, std::uint32_t gen) {
    // Drawn before the slot search, so a refused client uses an id up too.
    std::uint32_t id = ++g_nextConnId;
    // Live before CMD_OPEN leaves, so data the phone sends at once finds its connection.
    int slot = conn_take_slot(id, client, gen);
    if (slot < 0) {
        logE("conn table full, rejecting");
        sock_close(client);
        return;
    }
    if (link_send(gen, CMD_OPEN, id, nullptr, 0) != 0) {
        // The reader has not started: the use taken for it is given back here.
        conn_free_slot(slot);
        conn_release(slot);
        return;
    }
    logI("conn %u: opened", id);
    // The reader sends the connection's last frame; when it cannot start, this thread does.
    if (conn_thread_start(tcp_reader_thread, slot) != 0) {
        logE("cannot spawn TCP reader thread");
        conn_release(slot);
        link_send(gen, CMD_CLOSE, id, nullptr, 0);
        conn_free_slot(slot);
    }
}

static void accept_loop(listener_set *listeners, std::uint32_t gen) {
    while (!g_exit) {
        // Bounded, so a stop or a dead channel is seen within a second.
        sock_t client = SOCK_INVALID;
        int r = listener_accept(listeners, 1000, &client);
        if (r < 0) return;
        if (r > 0) conn_open(client, gen);
        if (g_usbDead) return;
    }
}

// Waits, bounded, until every slot has been given back by the threads that held it.
static void conn_drain() {
    std::uint32_t start = tick_ms();
    while (conn_slots_taken() != 0 && tick_ms() - start < CONN_DRAIN_MS)
        sleep_ms(5);
}

// While the port cannot be had the phone stays open: a stop, or the phone going away, ends the
// wait for it.
static int channel_should_stop() { return g_exit || g_usbDead ? 1 : 0; }

// Starts the link and the USB IN thread; 0, or -1 with the link down again.
static int start_link(libusb_device_handle *dev, std::uint32_t *gen, thread_t *inThread) {
    g_usbDead = 0;
    if (usb_link_open(dev, gen) != 0) return -1;
    if (thread_start(inThread, usb_in_thread, dev) != 0) {
        logE("cannot spawn USB IN thread");
        g_usbDead = 1;
        usb_link_close();
        return -1;
    }
    return 0;
}

// Releases and closes the device; nothing is in flight on it any more.
static void close_device() {
    libusb_device_handle *dev;
    {
        std::lock_guard<std::mutex> lock(g_usbTxMutex);
        dev = g_dev;
        g_dev = nullptr;
    }
    if (g_iface >= 0) {
        if (dev != nullptr) libusb_release_interface(dev, g_iface);
        g_iface = -1;
    }
    if (dev != nullptr) libusb_close(dev);
}

void run_channel() {
    libusb_device_handle *dev;
    {
        std::lock_guard<std::mutex> lock(g_usbTxMutex);
        dev = g_dev;
    }
    std::uint32_t gen = 0;
    thread_t inThread{};
    if (start_link(dev, &gen, &inThread) != 0) {
        g_usbDead = 1;
        conn_free_all();
        close_device();
        return;
    }
    listener_set listeners{};
    if (listener_open(&listeners, channel_should_stop) == 0) {
        if (!g_usbDead) accept_loop(&listeners, gen);
        listener_close(&listeners);
    }
    g_usbDead = 1;
    // Shut every client down first: the connection threads wake, and none of them sends again.
    conn_free_all();
    thread_join(inThread);
    usb_link_close();
    conn_drain();
    close_device();
    logI("usb channel down, reconnecting...");
}
