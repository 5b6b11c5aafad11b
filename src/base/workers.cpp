/*
 * Runs functions on detached threads and keeps a count of them under one mutex. worker_start
 * raises the count and hands the thread a heap block; run_worker frees that block, makes the call
 * and lowers the count, which wakes the waiters.
 */
#include "base/workers.h"

#include "base/log.h"

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <new>

namespace {

struct worker_count {
    std::mutex mutex;  // guards running
    std::condition_variable ended;
    int running = 0;
};

// Never destroyed: a worker that outlives the bounded wait at exit still counts itself out here
// while static destructors run.
worker_count &count() {
    static worker_count *c = new worker_count;
    return *c;
}

struct worker_call {
    thread_fn fn;
    void *arg;
};

void *run_worker(void *block) {
    worker_call call = *static_cast<worker_call *>(block);
    // The call was copied out first, so the block is gone before fn runs, however long that takes.
    delete static_cast<worker_call *>(block);
    call.fn(call.arg);
    worker_count &c = count();
    std::lock_guard<std::mutex> lock(c.mutex);
    --c.running;
    c.ended.notify_all();
    return nullptr;
}

}  // namespace

int worker_start(thread_fn fn, void *arg) {
    auto *call = new (std::nothrow) worker_call{fn, arg};
    if (call == nullptr) return -1;
    worker_count &c = count();
    {
        // Counted before the thread exists; otherwise a wait could see 0 with a worker about to
        // run.
        std::lock_guard<std::mutex> lock(c.mutex);
        ++c.running;
    }
    thread_t t;
    if (thread_start(&t, run_worker, call) != 0) {
        // No thread took the block over, so it is still owned here.
        delete call;
        std::lock_guard<std::mutex> lock(c.mutex);
        --c.running;
        c.ended.notify_all();
        return -1;
    }
    thread_detach(t);
    return 0;
}

int workers_running() {
    worker_count &c = count();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.running;
}

int workers_wait(std::uint32_t wait_ms) {
    worker_count &c = count();
    std::unique_lock<std::mutex> lock(c.mutex);
    // The count is tested before sleeping, so with no workers this returns at once.
    c.ended.wait_for(lock, std::chrono::milliseconds(wait_ms), [&c] { return c.running == 0; });
    return c.running;
}

int workers_end_run(int code) {
    int left = workers_wait(WORKERS_EXIT_WAIT_MS);
    if (left == 0) return code;
    logE("%d background worker(s) still running at exit, not waited for", left);
    std::_Exit(code);
}
