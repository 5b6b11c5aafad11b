// The install and uninstall tools as their users run them: copies of the real programs in a
// scratch directory, the system's real SCM, and the result box found on the screen, read,
// photographed (screenshots/ of the build directory) and closed with its OK button. Each test
// leaves the service database as it found it.
//
// This test program also stands in for a tool where a test needs what the real programs cannot
// be made to do: a box that closes itself sooner, a report longer than the buffer, and a tool
// that lacks administrator rights (whose elevated copy is then this program too).
#include "app/service_sandbox_win32.h"
#include "screen_win32.h"
#include "tools/service_tools.h"
#include "tools/tool_log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// The uninstall tool, with a box that closes itself after QUICK_CLOSE_MS.
constexpr const char *QUICK_CLOSE_MODE = "--quick-close-uninstall";
constexpr std::uint32_t QUICK_CLOSE_MS = 1500;
// Far below the real delay of a minute.
constexpr unsigned QUICK_CLOSE_DEADLINE_MS = 30000;
// A box showing a report longer than the buffer: the lines of long_report().
constexpr const char *LONG_REPORT_MODE = "--long-report";
// The install tool in a thread that acts without administrator rights.
constexpr const char *UNELEVATED_INSTALL_MODE = "--unelevated-install";
// Beside this program, makes its elevated copy fail at once, as a declined consent prompt or a
// failed elevated install does.
constexpr const char *REFUSE_ELEVATION_FILE = "refuse-elevation";

constexpr unsigned RUN_TIMEOUT_MS = 120000;

bool elevation_refused() {
    char dir[PATH_BUF];
    return exe_dir(dir, sizeof dir) == 0 &&
           file_exists(join_path(dir, REFUSE_ELEVATION_FILE).c_str());
}

const char *const INSTALL_HEADER = "=== DorvantaUSB连接器 服务安装工具 ===\n\n";
const char *const UNINSTALL_HEADER = "=== DorvantaUSB连接器 服务卸载工具 ===\n\n";
const char *const INSTALLED_CLOSING = "\n开机自启已配置，之后无需再运行本工具。";
const char *const REMOVED = "service Varcelle removed\n\n服务已停止并卸载完成。";
const char *const TITLE_DONE = "DorvantaUSB连接器 服务工具";
const char *const TITLE_FAILED = "DorvantaUSB连接器 服务工具（失败）";
// The state of a service that was just started: the query follows the start at once.
const char *const STATE_LINE = "服务 Varcelle 当前状态：(运行中|启动中/其他状态)\n";

// The id of the message box's text control.
constexpr int BOX_TEXT_ID = 0xFFFF;

std::string regex_quoted(const std::string &s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// Text of the state-report install box, as a pattern: `before` the state line, then the closing.
std::regex installed_box(const std::string &before) {
    return std::regex(regex_quoted(INSTALL_HEADER + before) + STATE_LINE +
                      regex_quoted(INSTALLED_CLOSING));
}

std::string window_text(HWND w) {
    std::vector<wchar_t> buf(16384);
    SendMessageTimeoutW(w, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()),
                        SMTO_ABORTIFHUNG, 10000, nullptr);
    return narrow(buf.data());
}

struct find_request {
    DWORD pid;
    HWND found;
};

// A visible top-level window of the process `pid`, or null.
HWND visible_window_of(DWORD pid) {
    find_request req{pid, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto *r = reinterpret_cast<find_request *>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner != r->pid || !IsWindowVisible(w)) return TRUE;
            r->found = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&req));
    return req.found;
}

// The child of `box` that shows the icon.
HWND icon_of(HWND box) {
    for (HWND c = GetWindow(box, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
        if ((GetWindowLongW(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) return c;
    return nullptr;
}

screen_image capture_window(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return capture_screen(r);
}

// The icon of a box as it shows on the screen.
const char *const INFORMATION_ICON = "information";
const char *const ERROR_ICON = "error";
const char *const NO_ICON = "none";

struct seen_box {
    bool shown = false;
    std::string title, text;
    std::string icon = NO_ICON;
    program_result result;
};

// The icon as it shows on the screen: the information icon is blue, the error icon red.
const char *icon_on_screen(HWND box) {
    HWND icon = icon_of(box);
    if (icon == nullptr) return NO_ICON;
    screen_image img = capture_window(icon);
    int red = count_red(img), blue = count_blue(img);
    if (red > 50 && red > 4 * blue) return ERROR_ICON;
    if (blue > 50 && blue > 4 * red) return INFORMATION_ICON;
    return NO_ICON;
}

// Waits until the box is drawn and the screen stops changing under it, then saves it as
// `name`.png among the screenshots.
void photograph(HWND box, const char *name) {
    screen_image last;
    int same = 0;
    bool drawn = wait_until(
        [&] {
            screen_image now = capture_window(box);
            same = (now.width > 0 && now == last) ? same + 1 : 0;
            last = now;
            return strcmp(icon_on_screen(box), NO_ICON) != 0 && same >= 3;
        },
        10000);
    EXPECT_TRUE(drawn) << name;
    std::string dir = built_program_path(SCREENSHOT_DIR);
    make_dir(dir.c_str());  // there already after the first run
    EXPECT_EQ(write_png(join_path(dir, (std::string(name) + ".png").c_str()), last), 0) << name;
}

// The tools' boxes are shown as a double-click shows them.
bool start_shown(started_program *p, const std::string &program,
                 const std::vector<std::string> &args) {
    p->hidden = false;
    return start_program(p, program, args);
}

HANDLE process_of(const started_program &p) { return reinterpret_cast<HANDLE>(p.process); }

// Runs a tool, waits for its box, reads it, photographs it as `screenshot` and presses OK, then
// waits for the tool to end.
seen_box run_to_box(const std::string &program, const std::vector<std::string> &args,
                    const char *screenshot) {
    seen_box seen;
    started_program p;
    if (!start_shown(&p, program, args)) {
        ADD_FAILURE() << "cannot start " << program;
        return seen;
    }
    HWND box = nullptr;
    seen.shown =
        wait_until(
            [&] {
                box = visible_window_of(static_cast<DWORD>(p.id));
                return box != nullptr || WaitForSingleObject(process_of(p), 0) == WAIT_OBJECT_0;
            },
            RUN_TIMEOUT_MS) &&
        box != nullptr;
    if (seen.shown) {
        seen.title = window_text(box);
        seen.text = window_text(GetDlgItem(box, BOX_TEXT_ID));
        photograph(box, screenshot);
        seen.icon = icon_on_screen(box);
        PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    }
    seen.result = finish_program(&p, RUN_TIMEOUT_MS);
    return seen;
}

void expect_box(const seen_box &b, int code, const char *title, const char *icon) {
    EXPECT_TRUE(b.shown);
    EXPECT_EQ(b.title, title);
    EXPECT_EQ(b.icon, icon);
    EXPECT_TRUE(b.result.finished);
    EXPECT_EQ(b.result.exit_code, code);
}

// Runs a tool that must not show a box: it ends on its own, and no window of it ever shows.
program_result run_without_box(const std::string &program, const std::vector<std::string> &args,
                               bool *box_seen) {
    *box_seen = false;
    started_program p;
    if (!start_shown(&p, program, args)) return program_result{};
    wait_until(
        [&] {
            HWND w = visible_window_of(static_cast<DWORD>(p.id));
            if (w != nullptr) {
                *box_seen = true;
                PostMessageW(w, WM_CLOSE, 0, 0);
            }
            return WaitForSingleObject(process_of(p), 0) == WAIT_OBJECT_0;
        },
        RUN_TIMEOUT_MS);
    return finish_program(&p, RUN_TIMEOUT_MS);
}

// A report of numbered lines in two scripts, long enough to pass the buffer's end.
std::string long_report() {
    std::string text;
    for (int i = 0; text.size() <= TOOL_LOG_MAX_TEXT; ++i)
        text += "第 " + std::to_string(i) + " 行：服务 Varcelle 当前状态：运行中\n";
    return text;
}

class Tools : public ServiceSandbox {
  protected:
    std::string place_varcelle() {
        return place(built_program_path(VARCELLE_PROGRAM), "varcelle.exe");
    }
    std::string place_install_tool() {
        return place(built_program_path(INSTALL_TOOL), "varcelle-install.exe");
    }
    std::string place_uninstall_tool() {
        return place(built_program_path(UNINSTALL_TOOL), "varcelle-uninstall.exe");
    }
};

}  // namespace

TEST_F(Tools, InstallBesideVarcelleRegistersItAndTheUninstallToolRemovesIt) {
    std::string install = place_install_tool();
    std::string uninstall = place_uninstall_tool();
    std::string exe = place_varcelle();
    std::string log = log_beside(exe);

    seen_box b = run_to_box(install, {}, "install");
    expect_box(b, 0, TITLE_DONE, INFORMATION_ICON);
    EXPECT_TRUE(std::regex_match(b.text, installed_box(installed(8088)))) << b.text;
    EXPECT_EQ(read_registration().image_path, "\"" + exe + "\" --run-service -p 8088");
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    EXPECT_TRUE(
        wait_until([&] { return log_has(log, "[I] " + start_line(8088)); }, STATE_TIMEOUT_MS))
        << read_file(log);

    b = run_to_box(uninstall, {}, "uninstall");
    expect_box(b, 0, TITLE_DONE, INFORMATION_ICON);
    EXPECT_EQ(b.text, std::string(UNINSTALL_HEADER) + "stopping service...\n" + REMOVED);
    EXPECT_FALSE(service_exists());
    EXPECT_TRUE(log_has(log, "[I] bye"));
}

// Alone, the install tool registers itself; the SCM then starts it with --run-service, which its
// copy of the command line serves. The uninstall tool passes over a port it is given.
TEST_F(Tools, InstallAloneRegistersTheToolItselfWhichThenRunsTheService) {
    std::string install = place_install_tool();
    std::string log = log_beside(install);
    std::string p = std::to_string(port_.a);

    seen_box b = run_to_box(install, {"-p", p}, "install_alone");
    expect_box(b, 0, TITLE_DONE, INFORMATION_ICON);
    EXPECT_TRUE(std::regex_match(
        b.text, installed_box("warning: varcelle.exe not found in the same folder, registering "
                              "this exe as the service\n" +
                              installed(port_.a))))
        << b.text;
    EXPECT_EQ(read_registration().image_path, "\"" + install + "\" --run-service -p " + p);
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    EXPECT_TRUE(
        wait_until([&] { return log_has(log, "[I] " + start_line(port_.a)); }, STATE_TIMEOUT_MS))
        << read_file(log);

    b = run_to_box(place_uninstall_tool(), {"-p", std::to_string(port_.b)}, "uninstall_with_port");
    expect_box(b, 0, TITLE_DONE, INFORMATION_ICON);
    EXPECT_EQ(b.text, std::string(UNINSTALL_HEADER) + "stopping service...\n" + REMOVED);
    EXPECT_FALSE(service_exists());
}

TEST_F(Tools, UninstallWithNothingInstalledFails) {
    seen_box b = run_to_box(place_uninstall_tool(), {}, "uninstall_failed");
    expect_box(b, 1, TITLE_FAILED, ERROR_ICON);
    EXPECT_EQ(b.text, std::string(UNINSTALL_HEADER) + "service Varcelle not installed\n");
}

// A service that is installed but cannot start is a failure: no state report, no closing line.
// The "varcelle.exe" beside the tool here is no program.
TEST_F(Tools, InstalledButNotStartedIsAFailure) {
    std::string install = place_install_tool();
    std::string bogus = join_path(dir_, "varcelle.exe");
    ASSERT_EQ(touch(bogus), 0);
    files_.push_back("varcelle.exe");

    seen_box b = run_to_box(install, {}, "install_failed");
    expect_box(b, 1, TITLE_FAILED, ERROR_ICON);
    EXPECT_TRUE(std::regex_match(b.text, std::regex(regex_quoted(INSTALL_HEADER) +
                                                    "service Varcelle installed, but failed to "
                                                    "start: [1-9][0-9]*\n")))
        << b.text;
    EXPECT_EQ(read_registration().image_path, "\"" + bogus + "\" --run-service -p 8088");
}

// A first argument that begins with "--" is a command of the command line: its exit code, no
// box, and its printed text neither shown nor on standard output.
TEST_F(Tools, FirstArgumentWithTwoHyphensRunsTheCommandLineWithoutABox) {
    std::string install = place_install_tool();
    std::string uninstall = place_uninstall_tool();
    std::string exe = place_varcelle();
    log_beside(exe);
    struct Case {
        const std::string *tool;
        std::vector<std::string> args;
        int code;
        const char *err;  // a part of standard error
        bool installed_after;
    } cases[] = {
        {&install, {"--stop-service"}, 1, "", false},
        {&uninstall, {"--start-service"}, 1, "", false},
        {&install, {"--bogus", "-p", "1"}, 1, "unrecognized option '--bogus'", false},
        {&uninstall, {"--run-service"}, 1, "must be started by the Service Control Manager", false},
        {&install, {"--install-service", "-p", std::to_string(port_.a)}, 0, "", true},
        {&install, {"--start-service"}, 0, "", true},
        {&uninstall, {"--uninstall-service"}, 0, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.tool + " " + c.args[0]);
        bool box_seen = true;
        program_result r = run_without_box(*c.tool, c.args, &box_seen);
        EXPECT_FALSE(box_seen);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(service_exists(), c.installed_after);
        if (c.installed_after) {
            EXPECT_EQ(read_registration().image_path,
                      "\"" + exe + "\" --run-service -p " + std::to_string(port_.a));
        }
    }
}

// Left alone, the box closes itself and the tool exits with the operation's result. It closes
// only its own windows: one of this test's stays open.
TEST_F(Tools, BoxLeftAloneClosesItselfAndNoOtherWindow) {
    HWND mine = CreateWindowExW(0, L"STATIC", L"not the tool's", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(mine, nullptr);
    started_program p;
    ASSERT_TRUE(start_shown(&p, place_self("tool.exe"), {QUICK_CLOSE_MODE}));
    HWND box = nullptr;
    bool box_seen = false;
    // This thread pumps its messages meanwhile, so that a close request reaching its window
    // would close it.
    bool ended = wait_until(
        [&] {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&m);
            if (box == nullptr && (box = visible_window_of(static_cast<DWORD>(p.id))) != nullptr) {
                box_seen = true;
                EXPECT_EQ(window_text(box), TITLE_FAILED);
            }
            return WaitForSingleObject(process_of(p), 0) == WAIT_OBJECT_0;
        },
        QUICK_CLOSE_DEADLINE_MS);
    program_result r = finish_program(&p, RUN_TIMEOUT_MS);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(box_seen);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(IsWindow(mine));
    DestroyWindow(mine);
}

TEST_F(Tools, LongReportIsCutAt8190BytesOnAWholeCharacter) {
    std::string full = long_report();
    ASSERT_GT(full.size(), TOOL_LOG_MAX_TEXT);
    // The report's 8190th byte ends inside a character, so the cut must go back to its start.
    ASSERT_EQ(static_cast<unsigned char>(full[TOOL_LOG_MAX_TEXT]) & 0xC0, 0x80);
    size_t whole = TOOL_LOG_MAX_TEXT;
    while ((static_cast<unsigned char>(full[whole]) & 0xC0) == 0x80)
        --whole;

    seen_box b = run_to_box(place_self("tool.exe"), {LONG_REPORT_MODE}, "long_report");
    expect_box(b, 0, TITLE_DONE, INFORMATION_ICON);
    EXPECT_EQ(b.text.size(), whole);
    EXPECT_EQ(b.text, full.substr(0, whole));
}

// Without administrator rights the tool elevates a copy of itself, which installs through its
// command line; that copy's text is lost, and the tool reports the state it finds.
TEST_F(Tools, InstallWithoutAdministratorRightsReportsTheStateTheElevatedCopyLeft) {
    std::string tool = place_self("varcelle-install.exe");
    std::string exe = place_varcelle();
    std::string log = log_beside(exe);
    std::string p = std::to_string(port_.a);

    seen_box b = run_to_box(tool, {UNELEVATED_INSTALL_MODE, "-p", p}, "install_elevated");
    expect_box(b, 0, TITLE_DONE, INFORMATION_ICON);
    EXPECT_TRUE(std::regex_match(
        b.text, installed_box("administrator rights required, requesting UAC elevation...\n")))
        << b.text;
    EXPECT_EQ(read_registration().image_path, "\"" + exe + "\" --run-service -p " + p);
    ASSERT_TRUE(wait_state(SERVICE_RUNNING));
    EXPECT_TRUE(
        wait_until([&] { return log_has(log, "[I] " + start_line(port_.a)); }, STATE_TIMEOUT_MS));
}

TEST_F(Tools, FailedElevationShowsTheElevationLineOnlyAsAFailure) {
    std::string tool = place_self("varcelle-install.exe");
    ASSERT_EQ(touch(join_path(dir_, REFUSE_ELEVATION_FILE)), 0);
    files_.push_back(REFUSE_ELEVATION_FILE);

    seen_box b = run_to_box(tool, {UNELEVATED_INSTALL_MODE}, "install_elevation_failed");
    expect_box(b, 1, TITLE_FAILED, ERROR_ICON);
    EXPECT_EQ(b.text, std::string(INSTALL_HEADER) +
                          "administrator rights required, requesting UAC elevation...\n");
    EXPECT_FALSE(service_exists());
}

int main(int argc, char **argv) {
    // The modes pass this program's path on as the tool's own first word.
    if (argc >= 2 && strcmp(argv[1], QUICK_CLOSE_MODE) == 0) {
        g_toolAutoCloseMs = QUICK_CLOSE_MS;
        argv[1] = argv[0];
        return tool_uninstall_main(argc - 1, argv + 1);
    }
    if (argc >= 2 && strcmp(argv[1], LONG_REPORT_MODE) == 0) {
        std::string full = long_report();
        for (size_t at = 0; at < full.size();) {
            size_t nl = full.find('\n', at) + 1;
            tool_printf("%s", full.substr(at, nl - at).c_str());
            at = nl;
        }
        return tool_show_result(0);
    }
    if (argc >= 2 && strcmp(argv[1], UNELEVATED_INSTALL_MODE) == 0) {
        if (act_without_administrator_rights() != 0) return 99;
        argv[1] = argv[0];
        return tool_install_main(argc - 1, argv + 1);
    }
    // The elevated copy that the unelevated mode starts; gtest's own options are not commands.
    if (argc >= 2 && strncmp(argv[1], "--", 2) == 0 && strncmp(argv[1], "--gtest", 7) != 0)
        return elevation_refused() ? 1 : tool_install_main(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
