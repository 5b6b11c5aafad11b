// A scripted driver database for tests, linked in place of the real driver-layer backend: the
// lists hold the records a test sets, failures of list, prepare and install can be injected with
// a given code, and every call is counted with the options it was given. Every function here may
// be called from any thread.
//
//   wdi_scripted::reset();
//   wdi_scripted::set_records({{0x18D1, 0x4EE7, 0, "Pixel 8", "WinUSB",
//   "USB\\VID_18D1&PID_4EE7"}}); wdi_scripted::fail(wdi_scripted::Call::Install,
//   WDI_ERROR_PENDING_INSTALLATION);
//   ... code under test ...
//   EXPECT_EQ(wdi_scripted::calls(wdi_scripted::Call::Prepare), 1);
//
// A prepare that does not fail writes the real INF (through the shared writer) into the directory
// it is given, as the Windows backend does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/wdi.h"

namespace wdi_scripted {

// One record of the database; a null text stays null in the lists.
struct Record {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    int is_composite = 0;
    const char *desc = nullptr;
    const char *driver = nullptr;
    const char *hardware_id = nullptr;
    const char *compatible_id = nullptr;
};

enum class Call { CreateList, DestroyList, Prepare, Install };

// What prepare or install was called with: the target record, where its package goes, and the
// options given (the texts of the prepare options copied; "" when null, their pointers cleared).
struct Target {
    std::uint16_t vid;
    std::uint16_t pid;
    std::string hardware_id;  // "" when null
    std::string desc;         // "" when null
    std::string dir;
    std::string inf_name;
    wdi_options_prepare_driver prepare_options;  // prepare only
    std::string vendor_name, device_guid, cert_subject;
    wdi_options_install_driver install_options;  // install only
};

// No records, no injected failures, counters at zero, WinUSB supported.
void reset();
// Every later list holds copies of these records, in this order. An empty set makes lists fail
// with WDI_ERROR_NOT_FOUND, as an empty database does.
void set_records(const std::vector<Record> &records);
// The next `count` calls of `call` (-1: all of them) fail with `code` without doing anything.
void fail(Call call, int code, int count = 1);
// What wdi_is_driver_supported(WDI_WINUSB) answers (1 by default; 0 plays Linux).
void set_winusb_supported(int supported);

int calls(Call call);
int lists_alive();  // lists created and not yet destroyed
std::vector<Target> prepared();
// The options of every list asked for, in order, failed ones included.
std::vector<wdi_options_create_list> list_options();
std::vector<Target> installed();

}  // namespace wdi_scripted
