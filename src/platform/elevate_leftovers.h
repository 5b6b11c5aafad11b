// Shared by both elevation implementations: the one table of children that outlived their wait,
// so that the next elevation can wait for them, over each platform's own non-blocking check.
#pragma once

#include <cstdint>
#include <mutex>

// A kept child: a process handle on Windows, a process id elsewhere.
typedef std::uintptr_t elevated_child;

struct elevated_child_ops {
    // 1 when the child has ended, with its handle closed or the child reaped; 0 while it runs.
    // Never blocks.
    int (*ended)(elevated_child child);
    // Lets go of a child that nobody will wait for (Windows closes its handle; elsewhere it is
    // reaped at process exit).
    void (*release)(elevated_child child);
};

class leftover_table {
  public:
    static constexpr int CAPACITY = 8;
    explicit leftover_table(const elevated_child_ops &ops) : ops_(ops) {}

    // Keeps `child`. A full table first forgets the children that have ended; when all still
    // run, `child` is released instead: the oldest ones are the ones the next elevation must
    // wait for first. 0 when kept, -1 when released.
    int keep(elevated_child child);
    // Forgets the kept children that have ended and returns how many still run. Never blocks.
    int check();

  private:
    int check_locked();

    const elevated_child_ops ops_;
    std::mutex mutex_;  // guards children_ and used_
    elevated_child children_[CAPACITY] = {};
    bool used_[CAPACITY] = {};
};

// Per platform: the two operations of the process's table.
int elevated_child_ended(elevated_child child);
void elevated_child_release(elevated_child child);

// The process's table of children that outlived their wait.
leftover_table &elevated_leftovers();

// elevated_leftovers().check().
int elevated_check_leftovers();
