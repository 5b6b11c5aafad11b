#include "bridge/channel.h"

#include <cstdlib>
#include <cstring>

#include "bridge/frame.h"
#include "bridge/globals.h"
#include "host/log.h"

conn g_conns[CONN_MAX];
std::mutex g_connMutex;
std::atomic<std::uint32_t> g_nextConnId{1};

static std::atomic<int> g_readerThreads{0};

// How long the channel's end waits for readers to give back sockets it has shut down. A woken
// reader returns at once; the bound only keeps a stuck one from holding up the poll loop.
constexpr std::uint32_t CONN_DRAIN_MS = 5000;

int conn_reader_count() { return g_readerThreads.load(); }

int conn_slots_taken() {
    std::lock_guard<std::mutex> lock(g_connMutex);
    int n = 0;
    for (const conn &c : g_conns)
        n += c.in_use;
    return n;
}

// Under g_connMutex: the slot of the live connection `id`, or -1.
static int find_live(std::uint32_t id) {
    for (int i = 0; i < CONN_MAX; i++) {
        if (g_conns[i].in_use && !g_conns[i].closing && g_conns[i].id == id) return i;
    }
    return -1;
}

// Under g_connMutex: closes the slot's socket and frees the slot once nobody holds it.
static void close_if_unused(conn *c) {
    if (c->closing && c->users == 0) {
        sock_close(c->sock);
        c->in_use = 0;
    }
}

// Under g_connMutex.
static void mark_closing(conn *c) {
    c->closing = 1;
    // Shut down before close: a thread blocked in a receive or send on this socket wakes with
    // an error instead of waiting for a client that may never act.
    sock_shutdown(c->sock);
    close_if_unused(c);
}

int conn_acquire(std::uint32_t id, sock_t *sock) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    int slot = find_live(id);
    if (slot < 0) return -1;
    g_conns[slot].users++;
    *sock = g_conns[slot].sock;
    return slot;
}

int conn_release(int slot) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    conn *c = &g_conns[slot];
    c->users--;
    int freed = c->closing;
    close_if_unused(c);
    return freed;
}

void conn_free(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(g_connMutex);
    int slot = find_live(id);
    if (slot >= 0) mark_closing(&g_conns[slot]);
}

void *tcp_reader_thread(void *arg) {
    std::uint32_t id;
    memcpy(&id, arg, sizeof id);
    free(arg);
    std::uint8_t buf[FRAME_MAX_PAYLOAD];
    for (;;) {
        // Looked up afresh before every receive, so a connection freed elsewhere ends here.
        sock_t s;
        int slot = conn_acquire(id, &s);
        if (slot < 0) break;
        long n;
        do {
            n = sock_recv(s, buf, sizeof buf);
        } while (n < 0 && sock_error_is_intr(sock_error()));
        conn_release(slot);
        if (n <= 0) {
            logI("conn %u: tcp closed", id);
            send_frame(CMD_CLOSE, id, nullptr, 0);
            conn_free(id);
            break;
        }
        if (send_frame(CMD_DATA, id, buf, static_cast<std::uint32_t>(n)) != 0) {
            conn_free(id);  // the channel is down; the phone cannot be told
            break;
        }
    }
    g_readerThreads--;
    return nullptr;
}

// Writes all `len` bytes; 0, or -1 with the socket error in `err`.
static int send_all(sock_t s, const std::uint8_t *p, std::uint32_t len, int *err) {
    while (len > 0) {
        long n = sock_send(s, p, len);
        if (n < 0) {
            int e = sock_error();
            if (sock_error_is_intr(e)) continue;
            *err = e;
            return -1;
        }
        if (n == 0) {
            *err = sock_error();
            return -1;
        }
        p += n;
        len -= static_cast<std::uint32_t>(n);
    }
    return 0;
}

void dispatch_frame(std::uint32_t id, std::uint8_t cmd, const std::uint8_t *payload,
                    std::uint32_t len) {
    sock_t s;
    int slot = conn_acquire(id, &s);
    if (slot < 0) {
        if (cmd == CMD_DATA) {
            send_frame(CMD_CLOSE, id, nullptr, 0);  // the phone holds an id the PC has dropped
        } else if (cmd == CMD_CLOSE) {
            logI("conn %u: phone closed", id);
        } else {
            logE("unknown cmd %d from phone", cmd);
        }
        return;
    }
    if (cmd == CMD_DATA) {
        int err = 0;
        int rc = len > 0 ? send_all(s, payload, len, &err) : 0;
        int freed = conn_release(slot);
        // A write failed because another thread freed the connection (client gone, channel
        // ending) needs no report: whoever freed it has already said what there was to say.
        if (rc != 0 && !freed) {
            logE("conn %u: tcp send failed (%d)", id, err);
            send_frame(CMD_CLOSE, id, nullptr, 0);
            conn_free(id);
        }
    } else if (cmd == CMD_CLOSE) {
        conn_release(slot);
        logI("conn %u: phone closed", id);
        conn_free(id);
    } else {
        conn_release(slot);
        logE("unknown cmd %d from phone", cmd);
    }
}

// A client was accepted: give it an id and a slot, announce it and start its reader.
static void conn_open(sock_t client) {
    // Drawn before the slot search, so a refused client uses an id up too.
    std::uint32_t id = ++g_nextConnId;
    {
        std::unique_lock<std::mutex> lock(g_connMutex);
        int slot = -1;
        for (int i = 0; i < CONN_MAX && slot < 0; i++) {
            if (!g_conns[i].in_use) slot = i;
        }
        if (slot < 0) {
            lock.unlock();
            logE("conn table full, rejecting");
            sock_close(client);
            return;
        }
        // Live before CMD_OPEN leaves, so data the phone sends at once finds its connection.
        g_conns[slot] = conn{id, client, 1, 0, 0};
    }
    if (send_frame(CMD_OPEN, id, nullptr, 0) != 0) {
        conn_free(id);
        return;
    }
    logI("conn %u: opened", id);
    std::uint32_t *block = static_cast<std::uint32_t *>(malloc(sizeof(std::uint32_t)));
    if (block == nullptr) {
        send_frame(CMD_CLOSE, id, nullptr, 0);
        conn_free(id);
        return;
    }
    *block = id;
    thread_t t;
    g_readerThreads++;
    if (thread_start(&t, tcp_reader_thread, block) != 0) {
        g_readerThreads--;
        logE("cannot spawn TCP reader thread");
        free(block);
        send_frame(CMD_CLOSE, id, nullptr, 0);
        conn_free(id);
        return;
    }
    thread_detach(t);
}

static void accept_loop(sock_t listener) {
    while (!g_exit) {
        // Bounded, so a stop or a dead channel is seen within a second.
        int r = sock_wait_readable(listener, 1000);
        if (r < 0) {
            int err = sock_error();
            if (!sock_error_is_intr(err)) {
                logE("select failed: %d", err);
                return;
            }
        } else if (r > 0) {
            sock_t client = sock_accept(listener);
            if (client != SOCK_INVALID) conn_open(client);
        }
        if (g_usbDead) return;
    }
}

// Frees every connection; no frame is sent for them.
static void conn_free_all() {
    std::lock_guard<std::mutex> lock(g_connMutex);
    for (conn &c : g_conns) {
        if (c.in_use && !c.closing) mark_closing(&c);
    }
}

// Waits, bounded, until every slot has been given back by the threads that held it.
static void conn_drain() {
    std::uint32_t start = tick_ms();
    while (conn_slots_taken() != 0 && tick_ms() - start < CONN_DRAIN_MS)
        sleep_ms(5);
}

void run_channel() {
    int inStarted = 0;
    thread_t inThread{};
    sock_t listener = sock_tcp4();
    if (listener == SOCK_INVALID) {
        logE("socket() failed: %d", sock_error());
        g_usbDead = 1;
    } else {
        sock_set_reuseaddr(listener);
        if (sock_bind4(listener, g_listenAddr, g_listenPort) != 0) {
            logE("bind :%d failed: %d", g_listenPort, sock_error());
            g_usbDead = 1;
        } else if (sock_listen(listener, LISTEN_BACKLOG) != 0) {
            logE("listen failed: %d", sock_error());
            g_usbDead = 1;
        } else {
            logI("listening on %s:%d -> phone via AOA", g_listenAddr, g_listenPort);
            g_usbDead = 0;
            if (thread_start(&inThread, usb_in_thread, nullptr) != 0) {
                logE("cannot spawn USB IN thread");
                g_usbDead = 1;
            } else {
                inStarted = 1;
                if (!g_usbDead) accept_loop(listener);
                g_usbDead = 1;
            }
        }
        sock_close(listener);
    }
    // The USB IN thread may be blocked writing to a client that does not read; shutting the
    // clients down first makes that write fail, so the wait below is bounded.
    conn_free_all();
    if (inStarted) thread_join(inThread);
    conn_drain();

    libusb_device_handle *dev;
    {
        // No bulk OUT transfer is in flight once the device is taken, and later ones fail.
        std::lock_guard<std::mutex> lock(g_usbTxMutex);
        dev = g_dev;
        g_dev = nullptr;
    }
    if (g_iface >= 0) {
        if (dev != nullptr) libusb_release_interface(dev, g_iface);
        g_iface = -1;
    }
    if (dev != nullptr) libusb_close(dev);
    if (inStarted) logI("usb channel down, reconnecting...");
}
