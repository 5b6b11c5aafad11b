// Shared by both thread implementations: the test seam that makes thread starts fail, and the
// count of threads started and not yet joined.
#pragma once

// True when this start is to fail as injected by thread_inject_start_failures.
bool thread_take_injected_failure();
// A thread started; a thread joined.
void thread_note_started();
void thread_note_joined();
