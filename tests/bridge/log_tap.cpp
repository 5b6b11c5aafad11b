/*
 * Points the global g_logFp at a temporary file and puts the previous one back on destruction, so
 * nested taps must end in reverse order. Queries reopen that file by name, and the counting,
 * waiting and dumping all go through lines(), which reads it from the start each time.
 */
#include "log_tap.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <random>

#include "base/log.h"
#include "platform/platform.h"

static std::atomic<unsigned> g_tapSerial{0};

LogTap::LogTap() {
    char dir[PATH_BUF];
    // Without a temporary directory the file lands in the working directory.
    if (temp_dir(dir, sizeof dir) != 0) dir[0] = '\0';
    // Test programs run side by side: the name must differ between processes too.
    std::random_device rd;
    path_ = std::string(dir) + "varcelle-logtap-" + std::to_string(rd()) + "-" +
            std::to_string(tick_ms()) + "-" + std::to_string(g_tapSerial++) + ".log";
    fp_ = fopen(path_.c_str(), "w");
    std::lock_guard<std::mutex> lock(g_logMutex);
    prev_ = g_logFp;
    g_logFp = fp_;
}

LogTap::~LogTap() {
    {
        // The log is switched back before fclose, so a thread logging under this mutex never gets
        // a closed file.
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logFp = prev_;
    }
    if (fp_ != nullptr) fclose(fp_);
    remove(path_.c_str());
}

std::vector<std::string> LogTap::lines() const {
    std::vector<std::string> out;
    FILE *f = fopen(path_.c_str(), "r");
    if (f == nullptr) return out;
    std::string cur;
    int ch;
    // Text after the last newline is not returned, so a line still being written is left out until
    // it is complete.
    while ((ch = fgetc(f)) != EOF) {
        if (ch == '\r') continue;
        if (ch != '\n') {
            cur.push_back(static_cast<char>(ch));
            continue;
        }
        // The file form has "YYYY-MM-DD hh:mm:ss " before the console form.
        out.push_back(cur.size() >= 20 ? cur.substr(20) : cur);
        cur.clear();
    }
    fclose(f);
    return out;
}

int LogTap::count(const std::string &line) const {
    int n = 0;
    for (const std::string &l : lines())
        n += l == line;
    return n;
}

int LogTap::count_prefix(const std::string &prefix) const {
    int n = 0;
    for (const std::string &l : lines())
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

bool LogTap::wait_for(const std::string &line, int times, unsigned timeout_ms) const {
    std::uint32_t start = tick_ms();
    while (count(line) < times) {
        // Checked only after a count has fallen short, so a line already there succeeds even with
        // a time-out of 0.
        if (tick_ms() - start > timeout_ms) return false;
        sleep_ms(5);
    }
    return true;
}

std::string LogTap::dump() const {
    std::string s;
    for (const std::string &l : lines())
        s += l + "\n";
    return s;
}

std::string fmt(const char *format, ...) {
    // Longer results are cut to 511 characters.
    char buf[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}
