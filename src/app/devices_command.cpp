#include "app/devices_command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <libusb.h>

#include "bridge/accessory_open.h"
#include "driver/android_ids.h"
#include "driver/wdi.h"
#include "driver/winusb_provisioning.h"
#include "base/print_sink.h"

namespace {

// Up to seven port numbers from the root hub down, USB 3's deepest chain.
constexpr int PORT_PATH_MAX = 7;

const char *open_text(open_outcome o) {
    switch (o) {
    case OPEN_OK:
        return "yes";
    case OPEN_NO_ACCESS:
        return "no access";
    case OPEN_BUSY:
        return "busy";
    case OPEN_NO_DRIVER:
        return "no driver";
    case OPEN_GONE:
        return "gone";
    case OPEN_FAILED:
        break;
    }
    return "failed";
}

const char *candidate_text(candidate_rule r) {
    switch (r) {
    case CANDIDATE_NO_DESCRIPTOR:
        return "not a phone (no descriptor)";
    case CANDIDATE_HUB:
        return "not a phone (hub)";
    case CANDIDATE_GOOGLE:
        return "phone (Google vendor)";
    case CANDIDATE_CHARGE_ONLY:
        return "phone (charge-only)";
    case CANDIDATE_HANDLED:
        return "phone (driver handled)";
    case CANDIDATE_NO_CONFIG:
        return "not a phone (no configuration)";
    case CANDIDATE_ADB:
        return "phone (ADB interface)";
    case CANDIDATE_MTP:
        return "phone (MTP interface)";
    case CANDIDATE_VENDOR_BULK:
        return "phone (vendor bulk interface)";
    case CANDIDATE_VENDOR_MAKER:
        return "phone (maker's vendor interface)";
    case CANDIDATE_NO_INTERFACE:
        break;
    }
    return "not a phone (no phone interface)";
}

// What the driver scan makes of a driver-database record.
const char *record_text(record_rule r) {
    switch (r) {
    case RECORD_NOT_MAKER:
        return "not a phone maker";
    case RECORD_GOOGLE:
        return "Google vendor";
    case RECORD_REJECTED:
        return "rejected keyword";
    case RECORD_CHARGE_ONLY_PAIR:
        return "charge-only pair";
    case RECORD_MTP_DRIVER:
        return "charge-only (MTP driver)";
    case RECORD_STILL_IMAGE:
        return "charge-only (still image)";
    case RECORD_BRAND:
        return "charge-only (brand)";
    case RECORD_VENDOR_CLASS:
        return "charge-only (vendor class)";
    case RECORD_ANDROID_KEYWORD:
        return "Android keyword";
    case RECORD_NO_RULE:
        break;
    }
    return "no phone rule";
}

// One device as the listing shows it.
struct device_view {
    libusb_device_descriptor desc;
    int accessory;  // a phone in accessory mode: the poll loop opens it rather than asks it
    candidate_rule rule;
    open_outcome open;
    char name[64];  // manufacturer and product, as far as readable
};

int is_phone(const device_view &v) { return v.accessory || candidate_rule_accepts(v.rule); }

// Appends a string descriptor to `name` (with a blank before it if needed); unreadable ones and
// index 0 (none) are passed over.
void append_string(libusb_device_handle *h, std::uint8_t index, char *name, std::size_t size) {
    if (index == 0) return;
    unsigned char text[64];
    if (libusb_get_string_descriptor_ascii(h, index, text, sizeof text) <= 0) return;
    std::size_t used = strlen(name);
    // A name too long for the column is cut: the result is looked at, as the compiler asks.
    int n = snprintf(name + used, size - used, "%s%s", used ? " " : "",
                     reinterpret_cast<char *>(text));
    if (n < 0) name[used] = '\0';
}

// Opens the device as the poll loop and the handshake would, reads its strings, and for a phone
// in accessory mode claims and releases the interface the channel would claim, which another
// program may hold.
open_outcome try_open(libusb_device *dev, device_view *v, int driver_layer) {
    libusb_device_handle *h = nullptr;
    int rc = libusb_open(dev, &h);
    if (rc != 0) return open_outcome_of(rc, driver_layer);
    append_string(h, v->desc.iManufacturer, v->name, sizeof v->name);
    append_string(h, v->desc.iProduct, v->name, sizeof v->name);
    open_outcome o = OPEN_OK;
    accessory_iface acc;
    if (v->accessory && accessory_find_interface(dev, &acc) == 0) {
        rc = libusb_claim_interface(h, acc.number);
        if (rc == 0)
            libusb_release_interface(h, acc.number);
        else
            o = open_outcome_of(rc, driver_layer);
    }
    libusb_close(h);
    return o;
}

// "1.4.2", the ports from the root hub down; "-" when libusb does not say.
void port_path(libusb_device *dev, char *buf, std::size_t size) {
    std::uint8_t ports[PORT_PATH_MAX];
    int n = libusb_get_port_numbers(dev, ports, PORT_PATH_MAX);
    if (n <= 0) {
        snprintf(buf, size, "-");
        return;
    }
    std::size_t used = 0;
    buf[0] = 0;
    for (int i = 0; i < n && used < size; i++)
        used += snprintf(buf + used, size - used, i ? ".%u" : "%u", ports[i]);
}

// The interface of a record: "MI_nn" from its hardware ID, or "device" for a whole device.
void record_interface(const wdi_device_info *r, char *buf, std::size_t size) {
    const char *mi = r->hardware_id ? strstr(r->hardware_id, "MI_") : nullptr;
    if (r->is_composite && mi)
        snprintf(buf, size, "%.5s", mi);
    else
        snprintf(buf, size, "device");
}

// Every record of the driver database with the phone's pair: the driver bound to each interface,
// whether libusb can use it, and what the driver scan makes of it.
void print_driver_records(const wdi_device_info *list, const device_view &v) {
    int found = 0;
    for (const wdi_device_info *r = list; r != nullptr; r = r->next) {
        if (r->vid != v.desc.idVendor || r->pid != v.desc.idProduct) continue;
        found = 1;
        char itf[8];
        record_interface(r, itf, sizeof itf);
        char desc[40];
        snprintf(desc, sizeof desc, "\"%.30s\"", r->desc ? r->desc : "");
        const char *driver = (r->driver && *r->driver) ? r->driver : "no driver";
        cmd_printf("    %-6s %-12.12s %-10s %-32s %s\n", itf, driver,
                   is_libusb_driver(r->driver) ? "usable" : "not usable", desc,
                   record_text(android_wdi_rule(r)));
    }
    if (!found) cmd_printf("    no record of it in the driver database\n");
}

void print_device(libusb_device *dev, const device_view &v, const wdi_device_info *drivers,
                  int driver_layer) {
    char ports[4 * PORT_PATH_MAX];
    port_path(dev, ports, sizeof ports);
    const char *verdict = v.accessory ? "phone in accessory mode" : candidate_text(v.rule);
    cmd_printf("%03u-%03u  %-7s  %04X:%04X  %-9s  %-24.24s  %s\n", libusb_get_bus_number(dev),
               libusb_get_device_address(dev), ports, v.desc.idVendor, v.desc.idProduct,
               open_text(v.open), v.name[0] ? v.name : "-", verdict);
    if (!is_phone(v)) return;
    if (driver_layer) {
        print_driver_records(drivers, v);
    } else if (v.open == OPEN_NO_ACCESS) {
        char rule[96];
        snprintf(rule, sizeof rule, UDEV_RULE_LINE_FORMAT, v.desc.idVendor);
        cmd_printf("    udev rule that grants access: %s\n", rule);
    }
}

bool by_position(libusb_device *a, libusb_device *b) {
    std::uint8_t ba = libusb_get_bus_number(a), bb = libusb_get_bus_number(b);
    if (ba != bb) return ba < bb;
    return libusb_get_device_address(a) < libusb_get_device_address(b);
}

void list_devices(libusb_device **list, ssize_t n) {
    const int driver_layer = wdi_is_driver_supported(WDI_WINUSB);
    wdi_device_info *drivers = nullptr;
    // A failed list reads as an empty database, as for the driver scan.
    if (driver_layer && driver_list_create(&drivers) != WDI_SUCCESS) drivers = nullptr;

    std::sort(list, list + n, by_position);
    cmd_printf("BUS-ADR  PORTS    VID:PID    OPEN       DEVICE                    VERDICT\n");
    for (ssize_t i = 0; i < n; i++) {
        device_view v{};
        if (libusb_get_device_descriptor(list[i], &v.desc) != 0) {
            cmd_printf("%03u-%03u  device descriptor unreadable\n", libusb_get_bus_number(list[i]),
                       libusb_get_device_address(list[i]));
            continue;
        }
        v.accessory = is_accessory_pair(v.desc.idVendor, v.desc.idProduct);
        if (!v.accessory) v.rule = phone_candidate_rule(list[i], &v.desc);
        v.open = try_open(list[i], &v, driver_layer);
        print_device(list[i], v, drivers, driver_layer);
    }
    if (n == 0) cmd_printf("no USB devices\n");
    if (drivers) wdi_destroy_list(drivers);
}

}  // namespace

open_outcome open_outcome_of(int libusb_error, int driver_layer) {
    switch (libusb_error) {
    case LIBUSB_SUCCESS:
        return OPEN_OK;
    case LIBUSB_ERROR_ACCESS:
        // WinUSB lets one program at a time open a device; on Linux it is the device node's
        // permissions.
        return driver_layer ? OPEN_BUSY : OPEN_NO_ACCESS;
    case LIBUSB_ERROR_BUSY:
        return OPEN_BUSY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
    case LIBUSB_ERROR_NOT_FOUND:
        return OPEN_NO_DRIVER;
    case LIBUSB_ERROR_NO_DEVICE:
        return OPEN_GONE;
    default:
        return OPEN_FAILED;
    }
}

int devices_command() {
    libusb_context *ctx = nullptr;
    int rc = libusb_init(&ctx);
    if (rc != 0) {
        cmd_printf("libusb cannot start: %s (%d)\n", libusb_error_name(rc), rc);
        return 1;
    }
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_ERROR);
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
        rc = static_cast<int>(n);
        cmd_printf("cannot list USB devices: %s (%d)\n", libusb_error_name(rc), rc);
        libusb_exit(ctx);
        return 1;
    }
    list_devices(list, n);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return 0;
}
