// The VID:PID pairs whose driver question is settled: a usable driver was found, or a WinUSB
// install was queued. Keeps provisioning and the driver scan from acting twice on one phone.
// Only the poll loop's thread (or a command process's main thread) touches it, so it has no lock.
#pragma once

#include <cstdint>

constexpr int DRIVER_DEVICES_MAX = 32;

struct driver_device {
    std::uint16_t vid;
    std::uint16_t pid;
};

extern driver_device g_driver_devices[DRIVER_DEVICES_MAX];
extern std::int32_t g_driver_device_count;  // entries in use, in the order of marking

// Stores the pair unless it is stored already. 0 when the pair is marked afterwards; -1 when the
// list is full and the pair could not be stored, so that callers do not act on a pair they cannot
// remember (they would act again on every later call). The first full-list case is logged once.
int driver_pid_mark(std::uint16_t vid, std::uint16_t pid);
int driver_pid_marked(std::uint16_t vid, std::uint16_t pid);  // 1 or 0
// 1 when the pair is marked or there is room to mark it; 0 when the list is full, after the
// same one line per process as driver_pid_mark. For callers that would log an action first.
int driver_pid_room(std::uint16_t vid, std::uint16_t pid);

// For tests only: empties the list, which otherwise lives as long as the process.
void driver_devices_reset();
