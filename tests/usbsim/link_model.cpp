// The link model: how long transfers occupy each direction of a device's bulk pipes.
#include "sim_internal.h"

#include <algorithm>
#include <cmath>

namespace usbsim {
namespace detail {

Clock::time_point link_start(const Link &l, Clock::time_point submitted, Clock::time_point free_at,
                             Clock::time_point now) {
    Clock::time_point ready =
        submitted < free_at ? free_at : submitted + std::chrono::microseconds(l.turnaround_us);
    return std::max(ready, now);
}

Clock::duration link_bytes(const Link &l, double rate, std::size_t n) {
    if (rate <= 0) return Clock::duration::zero();
    double bytes = static_cast<double>(n);
    if (l.packet_size > 0) bytes = std::max(1.0, std::ceil(bytes / l.packet_size)) * l.packet_size;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::micro>(bytes * 1e6 / rate));
}

std::size_t link_moved(std::size_t packet, std::size_t n, Clock::duration elapsed,
                       Clock::duration cost) {
    if (elapsed >= cost) return n;
    if (elapsed <= Clock::duration::zero()) return 0;
    double part = static_cast<double>(n) * static_cast<double>(elapsed.count()) /
                  static_cast<double>(cost.count());
    std::size_t moved = static_cast<std::size_t>(part);
    if (packet > 0) moved -= moved % packet;
    return std::min(moved, n);
}

void wait_link_step(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                    Clock::time_point end) {
    // Timed waits wake late by tens of microseconds, as much as a USB packet takes; the last
    // stretch is spent yielding so that link costs add up to what the link model says.
    const Clock::duration tail = std::chrono::microseconds(200);
    Clock::time_point now = Clock::now();
    if (now >= end) return;
    if (end - now > tail) {
        cv.wait_until(lock, end - tail);
    } else {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
}

}  // namespace detail
}  // namespace usbsim
