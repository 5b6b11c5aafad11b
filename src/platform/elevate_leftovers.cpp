#include "platform/elevate_leftovers.h"

#include "platform/platform.h"

int elevated_reap_leftovers(std::uint32_t wait_ms) {
    constexpr std::uint32_t POLL_MS = 50;
    std::uint32_t start = tick_ms();
    for (;;) {
        int running = elevated_check_leftovers();
        std::uint32_t waited = tick_ms() - start;
        if (running == 0 || waited >= wait_ms) return running;
        std::uint32_t left = wait_ms - waited;
        sleep_ms(left < POLL_MS ? left : POLL_MS);
    }
}
