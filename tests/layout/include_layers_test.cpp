// The layers of src/, lowest first: a file may include headers of its own folder and of the
// folders below it, never of one above. A test that fails names each offending include.
#include "base/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const LAYERS[] = {"platform", "base", "driver", "discovery", "bridge", "app", "tools"};

// The layer's rank, or -1 for a name that is no layer.
int rank_of(const std::string &folder) {
    for (int i = 0; i < static_cast<int>(std::size(LAYERS)); ++i)
        if (folder == LAYERS[i]) return i;
    return -1;
}

// The text between the quotes of a line `#include "..."`, or "" for any other line.
std::string quoted_include(const std::string &line) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, 1, "#") != 0) return "";
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
    std::size_t open = line.find('"', at + 7);
    std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos) return "";
    return line.substr(open + 1, close - open - 1);
}

// Every include under `src` that reaches a layer above its file's own, and every folder of
// `src` that is no layer, as one readable line each, sorted.
std::vector<std::string> layer_faults(const fs::path &src) {
    std::vector<std::string> faults;
    for (const fs::directory_entry &top : fs::directory_iterator(src)) {
        if (!top.is_directory()) continue;
        std::string folder = top.path().filename().string();
        int own = rank_of(folder);
        if (own < 0) {
            faults.push_back("src/" + folder + ": a folder in no layer");
            continue;
        }
        for (const fs::directory_entry &file : fs::recursive_directory_iterator(top.path())) {
            std::string ext = file.path().extension().string();
            if (!file.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            std::ifstream in(file.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                std::string header = quoted_include(line);
                std::size_t slash = header.find('/');
                if (slash == std::string::npos) continue;  // beside the file itself
                int theirs = rank_of(header.substr(0, slash));
                if (theirs <= own) continue;
                faults.push_back("src/" + fs::relative(file.path(), src).generic_string() + ":" +
                                 std::to_string(number) + " includes \"" + header + "\", above " +
                                 folder);
            }
        }
    }
    std::sort(faults.begin(), faults.end());
    return faults;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

}  // namespace

TEST(IncludeLayers, NoFolderOfTheSourcesIncludesOneAboveIt) {
    ASSERT_TRUE(fs::is_directory(VARCELLE_SRC_DIR));
    std::vector<std::string> faults = layer_faults(VARCELLE_SRC_DIR);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// The check itself, over a planted tree: only includes of a higher layer and unknown folders
// are named, with the file, the line and the header.
TEST(IncludeLayers, OnlyIncludesOfAHigherLayerAreNamed) {
    fs::path root = fs::path(make_scratch_dir()) / "src";
    struct File {
        const char *path;
        const char *text;
    } files[] = {
        {"base/log.cpp", "#include \"base/log.h\"\n#include \"platform/platform.h\"\n"},
        {"base/elevation.cpp", "// see driver/x.h\n#include <libusb.h>\n#include \"driver/x.h\"\n"},
        {"driver/win32/a_win32.cpp", "#include \"driver/wdi.h\"\n  #  include \"discovery/y.h\"\n"},
        {"bridge/a.h", "#include \"bridge/b.h\"\n#include \"discovery/a.h\"\n#include \"b.h\"\n"},
        {"tools/a.cpp", "#include \"app/command_line.h\"\n#include \"usbsim.h\"\n"},
        {"platform/posix/x.cpp", "#include \"tools/tool_log.h\"\n"},
        {"host/log.h", "#pragma once\n"},
        {"app/notes.txt", "#include \"tools/x.h\"\n"},
    };
    for (const File &f : files) {
        fs::path path = root / f.path;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << f.text;
    }
    EXPECT_EQ(joined(layer_faults(root)),
              "src/base/elevation.cpp:3 includes \"driver/x.h\", above base\n"
              "src/driver/win32/a_win32.cpp:2 includes \"discovery/y.h\", above driver\n"
              "src/host: a folder in no layer\n"
              "src/platform/posix/x.cpp:1 includes \"tools/tool_log.h\", above platform\n");
    std::error_code ignored;
    fs::remove_all(root.parent_path(), ignored);
}
