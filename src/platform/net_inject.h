// Shared by both socket implementations: the test seam that makes the socket library's start
// fail.
#pragma once

// True when this start is to fail as injected by net_inject_startup_failures.
bool net_take_injected_startup_failure();
