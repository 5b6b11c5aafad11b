/*
 * Keeps children that outlived their wait in fixed slots under one mutex; keeping, checking and
 * the polling reap all drop ended ones through check_locked.
 */
#include "platform/elevate_leftovers.h"

#include "platform/platform.h"

int leftover_table::keep(elevated_child child) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The second pass runs only when the first found all 8 slots taken, and can use those
    // check_locked has just freed.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < CAPACITY; ++i) {
            if (used_[i]) continue;
            children_[i] = child;
            used_[i] = true;
            return 0;
        }
        if (pass == 0) check_locked();  // make room from the ones that have ended
    }
    ops_.release(child);
    return -1;
}

int leftover_table::check() {
    std::lock_guard<std::mutex> lock(mutex_);
    return check_locked();
}

// The caller holds mutex_, which is not recursive.
int leftover_table::check_locked() {
    int running = 0;
    for (int i = 0; i < CAPACITY; ++i) {
        if (!used_[i]) continue;
        // A 1 means the handle is closed or the child reaped, so the slot must not be asked about
        // again.
        if (ops_.ended(children_[i]))
            used_[i] = false;
        else
            ++running;
    }
    return running;
}

leftover_table &elevated_leftovers() {
    static leftover_table table({elevated_child_ended, elevated_child_release});
    return table;
}

int elevated_check_leftovers() { return elevated_leftovers().check(); }

int elevated_reap_leftovers(std::uint32_t wait_ms) {
    constexpr std::uint32_t POLL_MS = 50;
    std::uint32_t start = tick_ms();
    for (;;) {
        int running = elevated_check_leftovers();
        // Unsigned subtraction survives the tick wrap: start 0xFFFFFFF0 and now 0x10 give 32.
        std::uint32_t waited = tick_ms() - start;
        if (running == 0 || waited >= wait_ms) return running;
        std::uint32_t left = wait_ms - waited;
        sleep_ms(left < POLL_MS ? left : POLL_MS);
    }
}
