// Win32 threads behind the platform's thread API.
#include "platform/platform.h"
#include "platform/thread_inject.h"

#include <cstdlib>
#include <new>
#include <process.h>
#include <windows.h>

namespace {
// Carries fn and arg through the single pointer a thread entry takes; thread_start allocates it
// and the new thread frees it.
struct start_block {
    thread_fn fn;
    void *arg;
};
}  // namespace

static unsigned __stdcall trampoline(void *p) {
    // Copied to the stack so that the heap block is already freed when fn runs, however long that
    // takes.
    start_block b = *static_cast<start_block *>(p);
    free(p);
    b.fn(b.arg);
    return 0;
}

int thread_start(thread_t *t, thread_fn fn, void *arg) {
    if (thread_take_injected_failure()) return -1;
    auto *b = static_cast<start_block *>(malloc(sizeof(start_block)));
    if (b == nullptr) return -1;
    b->fn = fn;
    b->arg = arg;
    // _beginthreadex, not CreateThread, so the C runtime is set up for the new thread.
    uintptr_t th = _beginthreadex(nullptr, 0, trampoline, b, 0, nullptr);
    // No thread started, so trampoline will not free the block.
    if (th == 0) {
        free(b);
        return -1;
    }
    t->handle = th;
    thread_note_started();
    return 0;
}

int thread_join(thread_t t) {
    HANDLE th = reinterpret_cast<HANDLE>(t.handle);
    DWORD r = WaitForSingleObject(th, INFINITE);
    // Closed even when the wait failed, so `t` must not be joined or detached afterwards.
    CloseHandle(th);
    if (r != WAIT_OBJECT_0) return -1;
    thread_note_joined();
    return 0;
}

int thread_detach(thread_t t) { return CloseHandle(reinterpret_cast<HANDLE>(t.handle)) ? 0 : -1; }
