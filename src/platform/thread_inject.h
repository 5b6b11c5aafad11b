// Shared by both thread implementations: the test seam that makes thread starts fail.
#pragma once

// True when this start is to fail as injected by thread_inject_start_failures.
bool thread_take_injected_failure();
