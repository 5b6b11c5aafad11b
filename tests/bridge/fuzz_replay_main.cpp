// Replays fuzz inputs through the fuzz target without libFuzzer, so that every build of the
// test suite checks the committed corpus. Arguments: files or directories of inputs.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fs = std::filesystem;

static int replay(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", file.string().c_str());
        return -1;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

int main(int argc, char **argv) {
    int count = 0;
    for (int i = 1; i < argc; i++) {
        fs::path p(argv[i]);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            for (const auto &e : fs::directory_iterator(p)) {
                if (!e.is_regular_file()) continue;
                if (replay(e.path()) != 0) return 1;
                count++;
            }
        } else {
            if (replay(p) != 0) return 1;
            count++;
        }
    }
    printf("replayed %d inputs\n", count);
    // An empty corpus would make this test pass without checking anything.
    return count > 0 ? 0 : 1;
}
