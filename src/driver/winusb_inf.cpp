/*
 * Builds the text of a WinUSB INF in memory and writes it out as one file. The writer derives the
 * device ID and the date, passes them on with the caller's names and GUID, and opens the file only
 * once the whole text has fitted into a fixed buffer. All text goes through one appender whose
 * overflow mark stays set, so the builder can append freely and check once at the end. The catalog
 * name in the text is derived from the INF name, so the two files must keep matching names.
 */
#include "driver/winusb_inf.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

namespace {

// Appends to a fixed buffer and remembers when something did not fit.
struct inf_buf {
    char *p;
    std::size_t size;
    // Characters written so far, without the closing zero; stays below `size`.
    std::size_t len;
    bool overflow;
};

void put(inf_buf *b, const char *format, ...) PLAT_PRINTF(2, 3);
void put(inf_buf *b, const char *format, ...) {
    if (b->overflow) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(b->p + b->len, b->size - b->len, format, args);
    va_end(args);
    // vsnprintf returns the length that the text needs without its closing zero. With 10 bytes
    // left, 9 characters fit and 10 do not, hence the test for equality too.
    if (n < 0 || static_cast<std::size_t>(n) >= b->size - b->len) {
        b->overflow = true;
        return;
    }
    b->len += static_cast<std::size_t>(n);
}

// The description comes from the device and is written inside an INF string, which is installed
// with administrator rights: a quote or a line end in it must not end the string or the line.
// Quotes and percent signs are doubled (the INF escapes), control bytes become blanks.
void put_inf_string(inf_buf *b, const char *s) {
    for (; *s; ++s) {
        // Where char is signed, the bytes of UTF-8 characters are negative and would pass for
        // control bytes without this cast.
        unsigned char c = static_cast<unsigned char>(*s);
        // The percent sign is escaped twice: printf turns "%%%%" into "%%", which the INF reads as
        // one sign. The description 5% "A" is written as 5%% ""A"".
        if (c == '"')
            put(b, "\"\"");
        else if (c == '%')
            put(b, "%%%%");
        else if (c < 0x20 || c == 0x7F)
            put(b, " ");
        else
            put(b, "%c", c);
    }
}

}  // namespace

int winusb_inf_text(const winusb_inf_params *p, char *buf, std::size_t size) {
    if (size == 0) return -1;
    inf_buf b{buf, size, 0, false};
    // Room for the longest device ID: the name must not lose the interface it is for.
    char fallback[sizeof "USB device " + WINUSB_DEVICE_ID_SIZE];
    const char *desc = p->description;
    if (desc == nullptr) {
        snprintf(fallback, sizeof fallback, "USB device %s", p->device_id);
        desc = fallback;
    }
    char cat[PATH_BUF];
    // The name is needed for the CatalogFile line; it must be the one under which the catalog is
    // stored beside the INF.
    if (winusb_cat_name(p->inf_name, cat, sizeof cat) != 0) return -1;

    put(&b, "; %s\r\n", p->inf_name);
    put(&b, "; Written by varcelle's driver layer after libwdi's WinUSB template (libwdi: GNU "
            "LGPL v3)\r\n");
    // Later sections refer to these strings by name: "%%VendorName%%" in a format reaches the file
    // as %VendorName%, which Windows replaces with the value set here.
    put(&b, "\r\n[Strings]\r\n");
    put(&b, "DeviceName = \"");
    put_inf_string(&b, desc);
    put(&b, "\"\r\nVendorName = \"");
    put_inf_string(&b, p->manufacturer);
    put(&b, "\"\r\nSourceName = \"");
    put_inf_string(&b, desc);
    put(&b, " Install Disk\"\r\n");
    put(&b, "DeviceID   = \"%s\"\r\n", p->device_id);
    put(&b, "DeviceGUID = \"%s\"\r\n", p->interface_guid);
    put(&b, "\r\n[Version]\r\n"
            "Signature   = \"$Windows NT$\"\r\n"
            "Class       = \"USBDevice\"\r\n"
            "ClassGuid   = {88bae032-5a81-49f0-bc3d-a4ff138216d6}\r\n"
            "Provider    = \"libwdi\"\r\n");
    put(&b, "CatalogFile = %s\r\n", cat);
    put(&b, "DriverVer   = %s, %s\r\n", p->driver_date, p->driver_version);
    put(&b, "\r\n[ClassInstall32]\r\n"
            "Addreg = WinUSBDeviceClassReg\r\n"
            "\r\n[WinUSBDeviceClassReg]\r\n"
            "HKR,,,0,\"Universal Serial Bus devices\"\r\n"
            "HKR,,Icon,,-20\r\n"
            "\r\n[Manufacturer]\r\n"
            "%%VendorName%% = libusbDevice_WinUSB,NTx86,NTamd64,NTarm64\r\n");
    // The suffixes must match the architectures listed under [Manufacturer], since Windows looks
    // up the device in the section made from both names.
    for (const char *arch : {"NTx86", "NTamd64", "NTarm64"})
        put(&b,
            "\r\n[libusbDevice_WinUSB.%s]\r\n%%DeviceName%% = USB_Install, USB\\%%DeviceID%%\r\n",
            arch);
    // The install sections build on the winusb.inf that Windows carries, so the package needs no
    // driver binary of its own.
    put(&b, "\r\n[USB_Install]\r\n"
            "Include = winusb.inf\r\n"
            "Needs   = WINUSB.NT\r\n"
            "\r\n[USB_Install.Services]\r\n"
            "Include    = winusb.inf\r\n"
            "AddService = WinUSB,0x00000002,WinUSB_ServiceInstall\r\n"
            "\r\n[WinUSB_ServiceInstall]\r\n");
    put(&b, "DisplayName   = \"WinUSB - Kernel Driver %s %s\"\r\n", p->driver_date,
        p->driver_version);
    put(&b, "ServiceType   = 1\r\n"
            "StartType     = 3\r\n"
            "ErrorControl  = 1\r\n"
            "ServiceBinary = %%12%%\\WinUSB.sys\r\n"
            "\r\n[USB_Install.Wdf]\r\n"
            "KmdfService = WINUSB, WinUsb_Install\r\n"
            "\r\n[WinUSB_Install]\r\n");
    put(&b, "KmdfLibraryVersion = %s\r\n", WINUSB_KMDF_VERSION);
    // The package is made for one device, so it always names its own interface GUID.
    put(&b, "\r\n[USB_Install.HW]\r\n"
            "AddReg = AddDeviceInterfaceGUID\r\n"
            "\r\n[NoDeviceInterfaceGUID]\r\n"
            "; Avoids adding a DeviceInterfaceGUID for generic driver\r\n"
            "\r\n[AddDeviceInterfaceGUID]\r\n"
            "HKR,,DeviceInterfaceGUIDs,0x10000,%%DeviceGUID%%\r\n");
    put(&b, "\r\n; Windows 8 及更高版本使用系统自带的 WinUSB 驱动，无需 Windows XP/Vista/7 时代的"
            "协同安装程序；本构建不包含任何驱动程序工具包（WDK）文件。");
    // One check is enough, because the first piece that did not fit also stopped all later ones.
    return b.overflow ? -1 : static_cast<int>(b.len);
}

void winusb_device_id(const wdi_device_info *dev, char *buf, std::size_t size) {
    const char *mi =
        dev->is_composite && dev->hardware_id ? strstr(dev->hardware_id, "MI_") : nullptr;
    char digits[3] = {0, 0, 0};
    if (mi != nullptr) {
        // Two bytes can be read once the first is not the closing zero, as the second is then at
        // worst that zero. "MI_1" at the end of an ID gives "1", which fails the two-digit test
        // below.
        memcpy(digits, mi + 3, mi[3] != '\0' ? 2 : 0);
        char *end = nullptr;
        unsigned long number = strtoul(digits, &end, 16);
        if (end != digits + 2) mi = nullptr;  // not two hexadecimal digits: no interface number
        if (mi != nullptr) {
            // The number is printed anew, so "MI_0a" becomes "MI_0A"; two digits cannot exceed FF,
            // which keeps the ID within WINUSB_DEVICE_ID_SIZE.
            snprintf(buf, size, "VID_%04X&PID_%04X&MI_%02lX", dev->vid, dev->pid, number);
            return;
        }
    }
    // Reached for a whole device and also for an interface whose number could not be read.
    snprintf(buf, size, "VID_%04X&PID_%04X", dev->vid, dev->pid);
}

int winusb_cat_name(const char *inf_name, char *buf, std::size_t size) {
    // Only the last dot starts the extension: "a.b.inf" gives "a.b.cat", and a name without a dot
    // just gains ".cat".
    const char *dot = strrchr(inf_name, '.');
    std::size_t stem = dot != nullptr ? static_cast<std::size_t>(dot - inf_name) : strlen(inf_name);
    int n = snprintf(buf, size, "%.*s.cat", static_cast<int>(stem), inf_name);
    return (n < 0 || static_cast<std::size_t>(n) >= size) ? -1 : 0;
}

void winusb_driver_date(char *buf, std::size_t size) {
    local_time t;
    local_time_now(&t);
    snprintf(buf, size, "%02u/%02u/%04u", t.month, t.day, t.year);
}

int winusb_inf_write(const char *dir, const char *inf_name, const wdi_device_info *dev,
                     const char *manufacturer, const char *interface_guid) {
    char path[PATH_BUF];
    int n = snprintf(path, sizeof path, "%s%c%s", dir, path_sep, inf_name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return WDI_ERROR_OVERFLOW;

    char device_id[WINUSB_DEVICE_ID_SIZE];
    winusb_device_id(dev, device_id, sizeof device_id);
    char date[16];
    winusb_driver_date(date, sizeof date);
    // The values are positional and must follow the field order of winusb_inf_params. Only
    // pointers are stored, so `device_id` and `date` have to live until the text is built.
    winusb_inf_params params{inf_name,       dev->desc, manufacturer,         device_id,
                             interface_guid, date,      WINUSB_DRIVER_VERSION};
    char text[WINUSB_INF_MAX];
    int len = winusb_inf_text(&params, text, sizeof text);
    if (len < 0) return WDI_ERROR_OVERFLOW;

    FILE *f = fopen(path, "wb");  // binary: the CR LF line ends are written as they are
    if (f == nullptr) return errno == EACCES ? WDI_ERROR_ACCESS : WDI_ERROR_IO;
    bool ok = fwrite(text, 1, static_cast<std::size_t>(len), f) == static_cast<std::size_t>(len);
    // fclose writes out what is still buffered, so a full disk may show only here. It stands
    // before `ok` in the condition so that the file is closed even after a short write.
    ok = fclose(f) == 0 && ok;
    return ok ? WDI_SUCCESS : WDI_ERROR_IO;
}
