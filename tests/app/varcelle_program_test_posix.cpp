// The program under systemd: started with the command line of the shipped unit and stopped with
// the unit's stop signal, it must end cleanly, or systemd would count a failure and restart it.
#include "base/test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The value of `key=` in the unit's text, or "" when the unit does not set it.
std::string unit_value(const std::string &unit, const std::string &key) {
    std::istringstream lines(unit);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return "";
}

}  // namespace

TEST(SystemdUnit, ProgramStartedAsTheUnitDoesStopsCleanlyOnTheUnitsStopSignal) {
    std::string unit =
        read_file(std::string(VARCELLE_SOURCE_DIR) + "/packaging/linux/varcelle.service");
    ASSERT_FALSE(unit.empty());
    // systemd's default stop signal is SIGTERM; the unit may only name that one.
    std::string kill_signal = unit_value(unit, "KillSignal");
    EXPECT_TRUE(kill_signal.empty() || kill_signal == "SIGTERM") << kill_signal;

    std::istringstream words(unit_value(unit, "ExecStart"));
    std::vector<std::string> args;
    std::string word;
    words >> word;  // the installed program's path; the built one stands in for it
    EXPECT_EQ(word.substr(word.rfind('/') + 1), "varcelle");
    while (words >> word)
        args.push_back(word);
    // Its port would be a fixed one on a machine shared by test runs: a free one stands in.
    int port = free_tcp_port();
    ASSERT_GT(port, 0);
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-p") args[i + 1] = std::to_string(port);

    program_result r = run_program_terminated(VARCELLE_PROGRAM, args, "plug in your phone", 30000);
    ASSERT_EQ(r.stop_failure, "");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << "a non-zero code would make systemd restart it";
    EXPECT_EQ(r.out, "[I] varcelle started (listen :" + std::to_string(port) +
                         ") - plug in your phone...\n[I] bye\n");
    EXPECT_EQ(r.err, "");
}
