// `varcelle --devices`: every USB device once, with what the poll loop makes of it and whether
// this process could open it now, so that a user whose phone is not served can see why. The
// verdicts come from the poll loop's own recognition and the driver layer's own device list.
#pragma once

// Lists the devices through the print sink. 0, or 1 when libusb cannot start or list them.
int devices_command();

// What opening a device gave, in the words the listing uses.
enum open_outcome {
    OPEN_OK,
    OPEN_NO_ACCESS,  // this user lacks the right to the device node (Linux)
    OPEN_BUSY,       // another program holds the device or its interface
    OPEN_NO_DRIVER,  // no driver that libusb can use is bound to it (Windows)
    OPEN_GONE,       // it left the bus meanwhile
    OPEN_FAILED,     // any other error
};

// The outcome of a libusb error from opening a device or claiming its interface.
// `driver_layer`: whether drivers are installed on this system (Windows), where a device that
// another program opened refuses a second open with an access error.
open_outcome open_outcome_of(int libusb_error, int driver_layer);
