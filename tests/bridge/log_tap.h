// Captures the process log into a file of its own for the life of the object, so that a test
// can read the lines back (also while threads are still logging) and wait for one to appear.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

// printf into a string: the log line a test expects.
std::string fmt(const char *format, ...) PLAT_PRINTF(1, 2);

class LogTap {
  public:
    LogTap();
    ~LogTap();
    LogTap(const LogTap &) = delete;
    LogTap &operator=(const LogTap &) = delete;

    // Every line so far, in the console form "[L] message".
    std::vector<std::string> lines() const;
    // How many lines equal `line` exactly.
    int count(const std::string &line) const;
    // How many lines start with `prefix`.
    int count_prefix(const std::string &prefix) const;
    // Waits until `line` has been logged at least `times` times; false after `timeout_ms`.
    bool wait_for(const std::string &line, int times = 1, unsigned timeout_ms = 10000) const;
    std::string dump() const;  // for failure messages

  private:
    std::string path_;
    FILE *fp_ = nullptr;
    FILE *prev_ = nullptr;  // restored at the end, so taps nest
};
