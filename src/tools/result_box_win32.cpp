// The result box of the tools: tool_log in a message box that closes itself.
#include "tools/service_tools.h"
#include "tools/tool_log.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace {

const wchar_t *const TITLE_DONE = L"DorvantaUSB连接器 服务工具";
const wchar_t *const TITLE_FAILED = L"DorvantaUSB连接器 服务工具（失败）";

// A UTF-16 copy of tool_log, freed by the caller; null when it cannot be made.
wchar_t *tool_log_utf16() {
    int n = MultiByteToWideChar(CP_UTF8, 0, tool_log, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    auto *text = static_cast<wchar_t *>(malloc(static_cast<std::size_t>(n) * sizeof(wchar_t)));
    if (text == nullptr) return nullptr;
    if (MultiByteToWideChar(CP_UTF8, 0, tool_log, -1, text, n) != n) {
        free(text);
        return nullptr;
    }
    return text;
}

}  // namespace

// Only the windows of this process: the box, which takes the close request as its OK button.
BOOL CALLBACK tool_close_own_windows(HWND window, LPARAM) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == GetCurrentProcessId()) PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

DWORD WINAPI tool_autoclose_thread(LPVOID delay) {
    Sleep(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(delay)));
    EnumWindows(tool_close_own_windows, 0);
    return 0;
}

int tool_show_result(int result) {
    wchar_t *text = tool_log_utf16();
    if (text == nullptr) return result;
    // Never waited for: it ends with the process when the box is closed first. Without it the
    // box just stays until the user closes it.
    HANDLE closer = CreateThread(
        nullptr, 0, tool_autoclose_thread,
        reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(g_toolAutoCloseMs)), 0, nullptr);
    if (closer != nullptr) CloseHandle(closer);
    UINT icon = result != 0 ? MB_ICONERROR : MB_ICONINFORMATION;
    MessageBoxW(nullptr, text, result != 0 ? TITLE_FAILED : TITLE_DONE, MB_OK | icon);
    free(text);
    return result;
}
