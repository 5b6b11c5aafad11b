// The tools' text buffer: everything appended in order, a long report cut at 8190 bytes on a
// whole UTF-8 character, and nothing more after a cut.
#include "base/print_sink.h"
#include "tools/tool_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class ToolLog : public ::testing::Test {
  protected:
    void SetUp() override { tool_log_clear(); }
    void TearDown() override {
        tool_log_clear();
        // One test redirects the global print sink into the log; without the reset, later output
        // would go there too.
        g_printSink = print_to_stdout;
    }
};

// The lead byte gives the length of each character, and that many bytes must be present, all after
// the first of the form 10xxxxxx. A string cut inside its last character therefore fails.
bool whole_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST_F(ToolLog, PiecesAreAppendedInOrderWithTheirCounts) {
    // The count is in bytes, not characters: 4 for "=== ", 39 for the name with its nine
    // three-byte characters, and 6 for the ending make 49.
    EXPECT_EQ(tool_printf("=== %s ===\n\n", "DorvantaUSB连接器 服务安装工具"), 49);
    EXPECT_EQ(tool_printf("service %s removed\n", "Varcelle"), 25);
    EXPECT_EQ(tool_printf("%s", ""), 0);
    EXPECT_STREQ(tool_log, "=== DorvantaUSB连接器 服务安装工具 ===\n\nservice Varcelle removed\n");
}

TEST_F(ToolLog, CommandResultsReachItThroughThePrintSink) {
    g_printSink = print_to_tool_log;
    cmd_printf("service %s not installed\n", "Varcelle");
    EXPECT_STREQ(tool_log, "service Varcelle not installed\n");
}

// Before the cut: `filler` ASCII bytes; then `tail` in one piece. The buffer keeps the first
// `kept` bytes of all that.
TEST_F(ToolLog, LongReportIsCutAt8190BytesOnAWholeCharacter) {
    // With 8188 filler bytes, "a" brings the text to 8189, and the next character would end at
    // 8192, so it is dropped whole and 8189 bytes stay. With 8187, the first character ends
    // exactly at 8190 and is kept.
    struct Case {
        const char *name;
        size_t filler;
        std::string tail;
        size_t kept;
    } cases[] = {
        {"ascii over the limit", 8000, std::string(500, 'x'), 8190},
        {"exactly the limit", 8000, std::string(190, 'x'), 8190},
        {"one past the limit", 8000, std::string(191, 'x'), 8190},
        {"three-byte character across the limit", 8188, "a服务", 8189},
        {"three-byte character starting at the limit", 8189, "服", 8189},
        {"three-byte character ending at the limit", 8187, "服务", 8190},
        {"two-byte character across the limit", 8189, "é", 8189},
        {"four-byte character across the limit", 8187, "\xF0\x9F\x93\xB1", 8187},
        {"cut inside the first piece", 0, std::string(8189, 'x') + "状态", 8189},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tool_log_clear();
        std::string filler(c.filler, '-');
        ASSERT_EQ(tool_printf("%s", filler.c_str()), static_cast<int>(c.filler));
        int n = tool_printf("%s", c.tail.c_str());
        std::string all = filler + c.tail;
        EXPECT_EQ(strlen(tool_log), c.kept);
        EXPECT_EQ(std::string(tool_log), all.substr(0, c.kept));
        // A cut piece returns the bytes actually kept, for example 8189 - 8188 = 1, not the length
        // it would have had.
        EXPECT_EQ(n, static_cast<int>(c.kept - c.filler));
        EXPECT_TRUE(whole_utf8(tool_log));
    }
}

TEST_F(ToolLog, NothingIsAppendedAfterACut) {
    std::string filler(8188, '-');
    tool_printf("%s", filler.c_str());
    tool_printf("%s", "服务");  // cut to nothing: 8188 bytes and two free
    ASSERT_EQ(strlen(tool_log), 8188u);
    // The newline would fit into the two free bytes but is refused, since text after a cut would
    // hide that something is missing before it.
    EXPECT_EQ(tool_printf("\n"), 0);
    EXPECT_EQ(tool_printf("ok"), 0);
    EXPECT_EQ(strlen(tool_log), 8188u);
}

TEST_F(ToolLog, AFullBufferTakesNothingMore) {
    std::string text(8190, 'x');
    EXPECT_EQ(tool_printf("%s", text.c_str()), 8190);
    // Here the text ended exactly at the limit without a cut, and the buffer still refuses more.
    EXPECT_EQ(tool_printf("y"), 0);
    EXPECT_EQ(std::string(tool_log), text);
}

}  // namespace
