// docs/phone-app.md is what the phone app is built from: its example frames, the strings its
// accessory filter must declare and the limits it states must be what this program does.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "bridge/conn_table.h"
#include "bridge/credit.h"
#include "bridge/frame.h"
#include "bridge/negotiation.h"
#include "bridge/usb_link.h"
#include "discovery/accessory_identity.h"

namespace {

// Takes the example frames out of the document's Markdown and checks them both ways: encoding what
// a title says must give the block's bytes, and decoding those bytes must give back what the title
// says. lines_of splits the text, doc_frames collects the fenced blocks and parse_frame turns each
// into a DocFrame for the tests to compare. Decoded frames arrive through the global g_dispatched,
// which has to be cleared before a decode. The other tests search the document for text built from
// the program's own constants, so changing such a constant without the document fails here.
typedef std::vector<std::uint8_t> Bytes;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A document checked out with CRLF line ends must still match the fence lines, which
        // doc_frames compares for exact equality.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// One example of the document: a block fenced as "frame", whose first line says what the frame
// is (`DATA id=258 payload="hello"`) and whose other lines are its bytes in hexadecimal.
struct DocFrame {
    // The whole first line, kept because title_value searches it for keys and the tests print it
    // as their trace.
    std::string title;
    std::uint8_t cmd = 0;
    std::uint32_t id = 0;
    // What the title says the payload is; bytes holds what the hexadecimal lines say, header
    // included. The two are filled independently, which is what makes comparing them a check.
    Bytes payload;
    Bytes bytes;
};

// An unknown name gives 0, which parse_frame treats as a block it cannot read, so a new command
// needs a line here before the document can show it.
std::uint8_t command_code(const std::string &name) {
    if (name == "OPEN") return CMD_OPEN;
    if (name == "DATA") return CMD_DATA;
    if (name == "CLOSE") return CMD_CLOSE;
    if (name == "HELLO") return CMD_HELLO;
    if (name == "CREDIT") return CMD_CREDIT;
    if (name == "SHUT") return CMD_SHUT;
    return 0;
}

// The value of `key=` in a title, or -1 when it has none.
long long title_value(const std::string &title, const std::string &key) {
    // The leading space keeps a key from matching the tail of a longer one. With key "port" and "
    // port=8080" at p, the number starts at p + 4 + 2, past the space and the equals sign; stoll
    // stops at the first character that is not a digit.
    std::size_t p = title.find(" " + key + "=");
    if (p == std::string::npos) return -1;
    return std::stoll(title.substr(p + key.size() + 2));
}

// The payload a title of version 2 describes, built by the program's own coder: a probe
// ("probe version=2 max_payload=65536 window=..."), a HELLO, a CREDIT ("count=") or an OPEN of
// the app ("port="). False when the title describes none of them.
bool coded_payload(const std::string &title, std::uint8_t cmd, Bytes *out) {
    // Built before the kind of frame is known, so for many titles the keys are absent and the
    // fields hold a converted -1. That does no harm there, as only the probe and HELLO branches
    // use h.
    frame_hello h{static_cast<std::uint8_t>(title_value(title, "version")),
                  static_cast<std::uint32_t>(title_value(title, "max_payload")),
                  static_cast<std::uint32_t>(title_value(title, "window"))};
    if (cmd == CMD_DATA && title.find(" probe ") != std::string::npos) {
        out->resize(FRAME_PROBE_LEN);
        frame_put_probe(out->data(), h);
    } else if (cmd == CMD_HELLO) {
        out->resize(FRAME_HELLO_LEN);
        frame_put_hello(out->data(), h);
    } else if (cmd == CMD_CREDIT) {
        out->resize(FRAME_CREDIT_LEN);
        frame_put_u32(out->data(), static_cast<std::uint32_t>(title_value(title, "count")));
    } else if (cmd == CMD_OPEN && title_value(title, "port") >= 0) {
        // The port goes low byte first: 8080 is 0x1F90 and becomes 90 1F.
        long long port = title_value(title, "port");
        *out = Bytes{static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8)};
    } else {
        // Frames without a described payload, such as a CLOSE, end here with out untouched, so
        // parse_frame leaves their payload empty.
        return false;
    }
    return true;
}

// False when the block is not in the form above.
bool parse_frame(const std::vector<std::string> &block, DocFrame *f) {
    if (block.empty()) return false;
    f->title = block[0];
    std::istringstream title(block[0]);
    std::string name, id;
    title >> name >> id;
    f->cmd = command_code(name);
    // Both the command and the id are required, in this order, as the first two words of the
    // title.
    if (f->cmd == 0 || id.compare(0, 3, "id=") != 0) return false;
    f->id = static_cast<std::uint32_t>(std::stoul(id.substr(3)));
    const std::string payload_key = "payload=\"";
    std::size_t p = block[0].find(payload_key);
    if (p != std::string::npos) {
        std::size_t start = p + payload_key.size();
        // Searching from the end lets the payload itself contain quotes. In `DATA id=258
        // payload="hello"` p is 12, start 21 and end 26. Without a closing quote the search finds
        // the opening one, at start - 1, and the block is refused.
        std::size_t end = block[0].rfind('"');
        if (end < start) return false;
        f->payload.assign(block[0].begin() + start, block[0].begin() + end);
    } else {
        // The result is ignored on purpose: a title that describes no payload is valid and means
        // an empty one.
        coded_payload(f->title, f->cmd, &f->payload);
    }
    for (std::size_t i = 1; i < block.size(); i++) {
        std::istringstream hex(block[i]);
        std::string byte;
        while (hex >> byte) {
            // Checked by hand because stoul alone would accept "7" or read "1g" as 1, and a typing
            // error in the document would go unnoticed.
            if (byte.size() != 2 || !isxdigit(static_cast<unsigned char>(byte[0])) ||
                !isxdigit(static_cast<unsigned char>(byte[1])))
                return false;
            f->bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
        }
    }
    return true;
}

std::vector<DocFrame> doc_frames(const std::string &doc) {
    std::vector<DocFrame> frames;
    std::vector<std::string> block;
    bool inside = false;
    for (const std::string &line : lines_of(doc)) {
        if (!inside) {
            // Only a line that is exactly this fence opens a block; other fenced blocks are passed
            // over, and their closing fences change nothing while inside is false.
            inside = line == "```frame";
            block.clear();
        } else if (line == "```") {
            inside = false;
            DocFrame f;
            if (parse_frame(block, &f))
                frames.push_back(f);
            else
                ADD_FAILURE() << "example frame not understood: " << block[0];
        } else {
            block.push_back(line);
        }
    }
    // A block still open at the end of the text was never parsed, so without this check its frame
    // would silently be missing from the result.
    EXPECT_FALSE(inside) << "an example frame block is not closed";
    return frames;
}

struct Dispatched {
    std::uint32_t id;
    std::uint8_t cmd;
    Bytes payload;
};
// record appends here in the order the decoder calls it, since the test passes no context pointer.
std::vector<Dispatched> g_dispatched;

void record(void *, std::uint32_t id, std::uint8_t cmd, const std::uint8_t *payload,
            std::uint32_t len) {
    // Copies the bytes, so the comparison after decoding does not depend on the payload pointer
    // staying valid.
    g_dispatched.push_back(Dispatched{id, cmd, Bytes(payload, payload + len)});
}

// Each test gets its own fixture and so reads the document afresh. A failed assertion in SetUp
// keeps the test body from running on an empty text.
struct PhoneAppDoc : ::testing::Test {
    std::string doc = read_file(PHONE_APP_DOC);
    void SetUp() override { ASSERT_FALSE(doc.empty()) << "cannot read " << PHONE_APP_DOC; }
};

}  // namespace

TEST_F(PhoneAppDoc, ExampleFramesAreWhatTheFrameWriterProduces) {
    std::vector<DocFrame> frames = doc_frames(doc);
    // The worked example: one connection opened, carrying data, closed; and an answer. The
    // frames of version 2 follow.
    ASSERT_GE(frames.size(), 4u);
    // Fixes the order of the first four frames only; those after them may come in any order.
    const std::uint8_t order[] = {CMD_OPEN, CMD_DATA, CMD_CLOSE, CMD_DATA};
    for (std::size_t i = 0; i < frames.size(); i++) {
        const DocFrame &f = frames[i];
        SCOPED_TRACE(f.title);
        if (i < 4) {
            EXPECT_EQ(f.cmd, order[i]);
        }
        Bytes expected(FRAME_HEADER_LEN);
        // The length in the header comes from the payload in the title, so a wrong length byte in
        // the document shows up as well as a wrong payload.
        frame_put_header(expected.data(), f.id, f.cmd,
                         static_cast<std::uint32_t>(f.payload.size()));
        expected.insert(expected.end(), f.payload.begin(), f.payload.end());
        EXPECT_EQ(f.bytes, expected);
    }
    EXPECT_EQ(frames[1].payload, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(PhoneAppDoc, ExampleFramesDecodeToWhatTheyAreSaidToBe) {
    std::vector<DocFrame> frames = doc_frames(doc);
    ASSERT_FALSE(frames.empty());
    // All examples as one stream, as the decoder meets frames that follow one another.
    static std::uint8_t buf[FRAME_ACC_LEN];
    std::size_t fill = 0;
    for (const DocFrame &f : frames)
        fill = frame_append(buf, fill, f.bytes.data(), f.bytes.size());
    g_dispatched.clear();
    frame_resync resync;
    EXPECT_EQ(frame_decode(buf, fill, record, nullptr, &resync), 0u);
    EXPECT_EQ(resync, FRAME_RESYNC_NONE);
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(g_dispatched.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(frames[i].title);
        EXPECT_EQ(g_dispatched[i].id, frames[i].id);
        EXPECT_EQ(g_dispatched[i].cmd, frames[i].cmd);
        EXPECT_EQ(g_dispatched[i].payload, frames[i].payload);
    }
}

TEST_F(PhoneAppDoc, TheVersionTwoChapterShowsEveryNewFrameAndThePcsOwnProbeAndHello) {
    std::vector<DocFrame> frames = doc_frames(doc);
    std::map<std::uint8_t, int> kinds;
    Bytes pc_probe(FRAME_PROBE_LEN), pc_hello(FRAME_HELLO_LEN);
    // The expected payloads come from the values the program itself announces, so changing those
    // requires changing the document's examples.
    frame_put_probe(pc_probe.data(), proto_pc_hello());
    frame_put_hello(pc_hello.data(), proto_pc_hello());
    int probes = 0, pc_hellos = 0, app_opens = 0;
    for (const DocFrame &f : frames) {
        kinds[f.cmd]++;
        // Each comparison adds 0 or 1, so the three sums count the frames that meet every
        // condition.
        probes += f.cmd == CMD_DATA && f.id == FRAME_CONTROL_ID && f.payload == pc_probe;
        pc_hellos += f.cmd == CMD_HELLO && f.payload == pc_hello;
        app_opens += f.cmd == CMD_OPEN && f.id >= FRAME_PHONE_ID_FIRST && f.payload.size() == 2;
    }
    EXPECT_EQ(probes, 1) << "the probe, with the values the PC sends";
    EXPECT_EQ(pc_hellos, 1) << "the PC's HELLO, with its own values";
    // Together with pc_hellos being 1, this means that the other HELLO differs from the PC's. A
    // command that never occurred reads as 0 from the map.
    EXPECT_EQ(kinds[CMD_HELLO], 2) << "the app's HELLO and the PC's";
    EXPECT_EQ(kinds[CMD_CREDIT], 1);
    EXPECT_EQ(kinds[CMD_SHUT], 1);
    EXPECT_EQ(app_opens, 1) << "an OPEN of the app, with its port";
}

TEST_F(PhoneAppDoc, IdentificationStringsAndTheFilterAreTheOnesTheHandshakeSends) {
    const char *roles[AOA_STRING_COUNT] = {"manufacturer", "model", "description",
                                           "version",      "URI",   "serial"};
    std::vector<std::string> lines = lines_of(doc);
    for (int i = 0; i < AOA_STRING_COUNT; i++) {
        SCOPED_TRACE(i);
        // For index 1 the row must begin "| 1 | model |", so the order of roles has to follow the
        // indices of aoa_identity.
        std::string row = "| " + std::to_string(i) + " | " + roles[i] + " |";
        // The backticks on both sides make the whole string match, not merely a part of a longer
        // one.
        std::string text = std::string("`") + aoa_identity[i] + "`";
        int rows = 0;
        for (const std::string &line : lines)
            if (line.compare(0, row.size(), row) == 0) {
                rows++;
                EXPECT_NE(line.find(text), std::string::npos) << line;
            }
        // Catches a missing row, for which the loop above checks nothing, and also a duplicate
        // one.
        EXPECT_EQ(rows, 1) << "one table row per string index";
    }
    // Searched for in the unflattened text, so the element must stand on one line with this
    // attribute order and spacing.
    std::string filter = std::string("<usb-accessory manufacturer=\"") +
                         aoa_identity[AOA_STRING_MANUFACTURER] + "\" model=\"" +
                         aoa_identity[AOA_STRING_MODEL] + "\" version=\"" +
                         aoa_identity[AOA_STRING_VERSION] + "\" />";
    EXPECT_NE(doc.find(filter), std::string::npos) << filter;
}

TEST_F(PhoneAppDoc, StatedLimitsAreTheProgramsOwn) {
    // The phrases carry the surrounding words, so that a number found elsewhere in the text does
    // not count. Seconds and MiB are whole-number conversions that round down. A stall time other
    // than 1000 ms selects a placeholder that is meant to fail until the new wait is put into
    // words.
    const std::string stated[] = {
        "0 to " + std::to_string(FRAME_MAX_PAYLOAD),
        "largest frame is " + std::to_string(FRAME_HEADER_LEN + FRAME_MAX_PAYLOAD) + " bytes",
        "an " + std::to_string(FRAME_HEADER_LEN) + "-byte header",
        "reads up to " + std::to_string(USB_READ_LEN) + " bytes at a time",
        "within " + std::to_string(USB_OUT_TIMEOUT_MS / 1000) + " seconds",
        "At most " + std::to_string(CONN_MAX) + " connections",
        "up to " + std::to_string(CONN_BACKLOG_MAX >> 20) + " MiB",
        CONN_BACKLOG_STALL_MS == 1000 ? "waits up to a second"
                                      : "(a new wait for a full backlog, in words)",
        "waits at most " + std::to_string(NEGOTIATE_MS) + " ms",
        "the largest DATA payload the PC takes (" + std::to_string(FRAME_V2_MAX_PAYLOAD),
        "on every connection (" + std::to_string(PC_WINDOW) + " bytes",
        "a quarter of its window at a time (" + std::to_string(CREDIT_GRANT_STEP) + " bytes",
        "never exceeds " + std::to_string(FRAME_CREDIT_MAX) + " bytes",
        "the PC's frames carry up to the app's max_payload, " +
            std::to_string(FRAME_V2_MAX_PAYLOAD) + " bytes at most",
        "\"unknown cmd %d from phone\"",
    };
    // Line breaks and indentation are not part of what is said.
    std::string flat;
    // Each run of blanks becomes one space and leading ones vanish, so "connections" on an
    // indented new line still follows its number by a single space.
    for (char c : doc) {
        bool blank = c == ' ' || c == '\n' || c == '\r';
        if (!blank)
            flat += c;
        else if (!flat.empty() && flat.back() != ' ')
            flat += ' ';
    }
    for (const std::string &s : stated)
        EXPECT_NE(flat.find(s), std::string::npos) << "the document should say: " << s;
}
