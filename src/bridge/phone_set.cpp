/*
 * Keeps a fixed table of phones, each with its own channel and thread. phone_set_serve picks a
 * slot, works out key and port and starts the thread; phone_thread raises `ended` once channel_run
 * returns, and phone_set_reap, or the same phone coming back, joins the thread and frees the
 * entry. Only the calling thread touches the table.
 */
#include "bridge/phone_set.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/run_state.h"
#include "bridge/channel.h"

namespace {

void *phone_thread(void *arg) {
    auto *p = static_cast<served_phone *>(arg);
    channel_run(p->ch);
    p->ended = 1;
    return nullptr;
}

served_phone **served_by_key(phone_set *set, const char *key) {
    for (served_phone *&p : set->served)
        if (p != nullptr && strcmp(p->key, key) == 0) return &p;
    return nullptr;
}

int listed(libusb_device **list, ssize_t n, libusb_device *dev) {
    for (ssize_t i = 0; i < n; ++i)
        if (list[i] == dev) return 1;
    return 0;
}

// The join comes first because the thread uses both the channel and `p` until it returns. Taking
// the slot by reference lets it be cleared, which makes it free again.
void reap(served_phone *&p) {
    thread_join(p->thread);
    channel_destroy(p->ch);
    libusb_unref_device(p->dev);
    delete p;
    p = nullptr;
}

void give_up(libusb_device_handle *h, const accessory_iface &iface) {
    libusb_release_interface(h, iface.number);
    libusb_close(h);
}

}  // namespace

int phone_set_serving(const phone_set *set, libusb_device *dev) {
    for (const served_phone *p : set->served)
        if (p != nullptr && p->dev == dev) return 1;
    return 0;
}

int phone_set_count(const phone_set *set) {
    int n = 0;
    for (const served_phone *p : set->served)
        n += p != nullptr;
    return n;
}

int phone_set_serve(phone_set *set, libusb_device **list, ssize_t n, libusb_device *dev,
                    libusb_device_handle *h, const libusb_device_descriptor *desc,
                    const accessory_iface &iface) {
    int slot = 0;
    while (slot < PHONES_MAX && set->served[slot] != nullptr)
        ++slot;
    if (slot == PHONES_MAX) {
        give_up(h, iface);
        return -1;
    }
    char key[PHONE_KEY_MAX];
    int has_serial = phone_key(dev, h, desc, key, sizeof key);
    served_phone **same = served_by_key(set, key);
    // The phone came back before its last channel had ended: that channel ends first (a bounded
    // wait, its link's time-outs), so the phone keeps its port.
    if (same != nullptr &&
        ((*same)->ended || channel_dead((*same)->ch) || !listed(list, n, (*same)->dev))) {
        (*same)->ch->dead = 1;
        // `dead` is set beforehand because the join in here blocks until channel_run returns.
        reap(*same);
        same = nullptr;
    }
    // Two phones that give one serial number (some builds all report the same one): the second
    // is told apart by where it is, for as long as it stays there.
    if (same != nullptr) {
        // The longer key also gets its own port: "ABC" becomes "ABC (bus 1 address 5)", which the
        // book does not confuse with "ABC".
        std::size_t used = strlen(key);
        snprintf(key + used, sizeof key - used, " (bus %u address %u)", libusb_get_bus_number(dev),
                 libusb_get_device_address(dev));
    }
    int port = phone_port_for(&set->ports, key);
    if (port < 0) {
        logE("no port left for phone %s", key);
        give_up(h, iface);
        return -1;
    }
    auto *p = new served_phone;
    snprintf(p->key, sizeof p->key, "%s", key);
    p->dev = libusb_ref_device(dev);
    p->ch = channel_create(g_ctx, h, iface);
    p->ch->port = port;
    if (has_serial)
        logI("phone %s served on port %d", key, port);
    else
        logI("phone at USB %s (no serial number) served on port %d", key, port);
    // The thread reads `p->ch` at once, so the entry is complete before it starts. On failure no
    // thread exists to join, so the steps are undone by hand instead of through reap.
    if (thread_start(&p->thread, phone_thread, p) != 0) {
        logE("cannot spawn channel thread");
        channel_destroy(p->ch);
        give_up(h, iface);
        libusb_unref_device(p->dev);
        delete p;
        return -1;
    }
    // Stored only once the thread runs, so reap never joins one that did not start.
    set->served[slot] = p;
    return 0;
}

void phone_set_reap(phone_set *set, bool all) {
    // Without `all`, only threads about to return are joined, so the caller is barely held up;
    // with it, each join waits for a channel that may still be running.
    for (served_phone *&p : set->served)
        if (p != nullptr && (all || p->ended)) reap(p);
}
