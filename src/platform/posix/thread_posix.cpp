// POSIX threads behind the platform's thread API.
#include "platform/platform.h"
#include "platform/thread_inject.h"

#include <pthread.h>

// Runs pthreads and keeps the unjoined count in step: a thread is counted once pthread_create
// succeeds and uncounted once its join does. Each handle takes one join or one detach, not both.
int thread_start(thread_t *t, thread_fn fn, void *arg) {
    if (thread_take_injected_failure()) return -1;
    pthread_t th;
    if (pthread_create(&th, nullptr, fn, arg) != 0) return -1;
    t->handle = static_cast<std::uintptr_t>(th);
    thread_note_started();
    return 0;
}

int thread_join(thread_t t) {
    if (pthread_join(static_cast<pthread_t>(t.handle), nullptr) != 0) return -1;
    thread_note_joined();
    return 0;
}

int thread_detach(thread_t t) {
    return pthread_detach(static_cast<pthread_t>(t.handle)) == 0 ? 0 : -1;
}
