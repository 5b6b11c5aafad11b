// Win32 clock, local time and paths behind the platform API.
#include "platform/platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <sys/stat.h>

#include <csignal>

const char path_sep = '\\';

std::uint32_t tick_ms() { return GetTickCount(); }

void sleep_ms(std::uint32_t ms) { Sleep(ms); }

void local_time_now(local_time *t) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    t->year = st.wYear;
    t->month = st.wMonth;
    t->day = st.wDay;
    t->hour = st.wHour;
    t->minute = st.wMinute;
    t->second = st.wSecond;
}

int exe_path(char *buf, std::size_t size) {
    if (size == 0) return -1;
    DWORD n = GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(size));
    // A path that fills the buffer was cut short.
    if (n == 0 || n >= size) return -1;
    return 0;
}

int temp_dir(char *buf, std::size_t size) {
    DWORD n = GetTempPathA(static_cast<DWORD>(size), buf);
    return (n == 0 || n >= size) ? -1 : 0;
}

int file_exists(const char *path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int make_dir(const char *path) { return CreateDirectoryA(path, nullptr) ? 0 : -1; }
int remove_dir(const char *path) { return RemoveDirectoryA(path) ? 0 : -1; }

FILE *file_open_append(const char *path) {
    int fd = _open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_TEXT | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    FILE *f = _fdopen(fd, "a");
    if (f == nullptr) _close(fd);
    return f;
}

std::uint64_t peak_rss_bytes() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
    return pmc.PeakWorkingSetSize;
}

int process_thread_count() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        n += te.th32OwnerProcessID == self;
    CloseHandle(snap);
    return n;
}

// Winsock does not list a process's sockets.
int process_socket_count() { return -1; }

// The runtime's SIGINT is Ctrl+C (and Ctrl+Break's SIGBREAK is left to its default). The
// runtime resets the handler after each call, so a second Ctrl+C ends the program at once.
void stop_signals_install(void (*handler)(int)) { signal(SIGINT, handler); }
