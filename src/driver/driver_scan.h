// The periodic driver scan: the driver database is searched for Android phones (charge-only
// phones included) and a WinUSB install is queued for each one whose driver libusb cannot use.
// A phone that already has a usable driver is noted once and marked. With the handled-device
// list this makes at most one line per pair in the life of the process. Runs on the poll loop's
// thread; where there is no driver database (Linux) it does nothing, silently.
#pragma once

void driver_scan();
