// The frame format and the decoder, without threads or USB: bytes in, dispatched frames and
// resync lines out.
#include "bridge/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_recorder.h"
#include "log_tap.h"

namespace {

typedef RecordedFrame Frame;

// Shared by every Decoder and not cleared between them. Only a Decoder's `fill` says how many of
// its bytes count, so a new one starting at 0 ignores what the last one left, and two must not be
// used in turns.
std::uint8_t g_buf[FRAME_ACC_LEN];  // the reassembly buffer

// The test's own encoder, written from the wire layout rather than with the code under test.
std::vector<std::uint8_t> wire(std::uint32_t id, std::uint8_t cmd, std::uint32_t len,
                               std::uint8_t fill = 0x11) {
    // Eleven header bytes: two of magic, four of id, one of cmd, four of length, with the low byte
    // first in id and length. A length of 300 (0x12C) becomes 2C 01 00 00.
    std::vector<std::uint8_t> b = {0xA0,
                                   0x5A,
                                   std::uint8_t(id),
                                   std::uint8_t(id >> 8),
                                   std::uint8_t(id >> 16),
                                   std::uint8_t(id >> 24),
                                   cmd,
                                   std::uint8_t(len),
                                   std::uint8_t(len >> 8),
                                   std::uint8_t(len >> 16),
                                   std::uint8_t(len >> 24)};
    // Stops one byte past the limit, so a header can claim 0xFFFFFFFF without 4 GB being built,
    // while a length of FRAME_MAX_PAYLOAD + 1 still gets its whole payload. The pattern counts up
    // from `fill` and wraps at 256.
    for (std::uint32_t i = 0; i < len && i <= FRAME_MAX_PAYLOAD; i++)
        b.push_back(std::uint8_t(fill + i));
    return b;
}

// The frame the decoder should dispatch for wire() with the same arguments: the payload is
// whatever follows the 11 header bytes, so both sides share one pattern.
Frame frame_of(std::uint32_t id, std::uint8_t cmd, std::uint32_t len, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> w = wire(id, cmd, len, fill);
    return Frame{id, cmd, std::vector<std::uint8_t>(w.begin() + 11, w.end())};
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds reads to the decoder as the USB IN thread does, keeping the fill between reads.
struct Decoder {
    // Bytes of g_buf still waiting for the rest of their frame; each read appends after them.
    std::size_t fill = 0;
    frame_resync last = FRAME_RESYNC_NONE;
    void read(const std::vector<std::uint8_t> &bytes) { read(bytes.data(), bytes.size()); }
    void read(const std::uint8_t *p, std::size_t n) {
        fill = frame_append(g_buf, fill, p, n);
        // Cleared before each decode, so that a reason left by an earlier read is not taken for
        // this one's.
        last = FRAME_RESYNC_NONE;
        fill = frame_decode(g_buf, fill, record_frame, &recorded_frames(), &last);
    }
};

struct FrameDecode : ::testing::Test {
    // The list is static and outlives each test, so frames of the previous test would be counted
    // here.
    void SetUp() override { recorded_frames().clear(); }
    LogTap log;
};

}  // namespace

TEST(FrameFormat, HeaderIsLittleEndianWithMagicA05A) {
    std::uint8_t h[FRAME_HEADER_LEN];
    frame_put_header(h, 0x04030201u, CMD_DATA, 0x4000);
    const std::uint8_t want[] = {0xA0, 0x5A, 0x01, 0x02, 0x03, 0x04, 0x02, 0x00, 0x40, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(h, want, sizeof want));
    // The wire bytes A0 5A read as a little-endian 16-bit number, hence the swapped look.
    EXPECT_EQ(FRAME_MAGIC, 0x5AA0);
}

TEST_F(FrameDecode, LargestFrameIsDeliveredAndOneMoreByteIsRejected) {
    Decoder d;
    d.read(wire(7, CMD_DATA, FRAME_MAX_PAYLOAD));
    ASSERT_EQ(recorded_frames().size(), 1u);
    EXPECT_EQ(recorded_frames()[0], frame_of(7, CMD_DATA, FRAME_MAX_PAYLOAD));
    EXPECT_EQ(d.fill, 0u);

    // Only the header of the oversize frame is needed to reject it.
    std::vector<std::uint8_t> big = wire(7, CMD_DATA, FRAME_MAX_PAYLOAD + 1);
    d.read(big.data(), FRAME_HEADER_LEN);
    EXPECT_EQ(d.last, FRAME_RESYNC_TOO_LARGE);
    EXPECT_EQ(d.fill, 0u);
    EXPECT_EQ(recorded_frames().size(), 1u);
    // 16385 is the length claimed by the header, one above the limit, not the number of bytes
    // received.
    EXPECT_EQ(log.count("[E] frame too large (16385), resync"), 1) << log.dump();
}

TEST_F(FrameDecode, FrameSplitAtEveryByteIsDeliveredOnceWhole) {
    // Two frames back to back, so cuts also fall inside the second header.
    std::vector<std::uint8_t> stream = cat({wire(2, CMD_DATA, 40), wire(3, CMD_CLOSE, 0)});
    // The stream is 51 + 11 = 62 bytes. cut2 starts at cut, which makes the middle read empty, and
    // goes on in steps of 7; with cut 6 it ends at 62, which makes the last read empty.
    for (std::size_t cut = 1; cut < stream.size(); cut++) {
        for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
            // SetUp clears the list once per test, but each pair of cuts needs a fresh one.
            recorded_frames().clear();
            Decoder d;
            d.read(stream.data(), cut);
            d.read(stream.data() + cut, cut2 - cut);
            d.read(stream.data() + cut2, stream.size() - cut2);
            ASSERT_EQ(recorded_frames().size(), 2u) << "cuts at " << cut << " and " << cut2;
            EXPECT_EQ(recorded_frames()[0], frame_of(2, CMD_DATA, 40));
            EXPECT_EQ(recorded_frames()[1], frame_of(3, CMD_CLOSE, 0));
            EXPECT_EQ(d.fill, 0u);
        }
    }
    EXPECT_EQ(log.lines().size(), 0u) << log.dump();
}

TEST_F(FrameDecode, TenBytesWaitAndTheEleventhCompletesAnEmptyFrame) {
    std::vector<std::uint8_t> f = wire(9, CMD_CLOSE, 0);
    Decoder d;
    // Ten bytes lack the last length byte, so the length is not yet known. The eleventh ends the
    // header and, the length being 0, the frame too.
    d.read(f.data(), 10);
    EXPECT_TRUE(recorded_frames().empty());
    EXPECT_EQ(d.fill, 10u);
    d.read(f.data() + 10, 1);
    ASSERT_EQ(recorded_frames().size(), 1u);
    EXPECT_EQ(recorded_frames()[0], frame_of(9, CMD_CLOSE, 0));
    EXPECT_EQ(d.fill, 0u);
}

TEST_F(FrameDecode, ThreeFramesAndAPieceOfAFourthInOneRead) {
    std::vector<std::uint8_t> fourth = wire(5, CMD_DATA, 20, 0x77);
    std::vector<std::uint8_t> in =
        cat({wire(2, CMD_DATA, 1), wire(3, CMD_DATA, 300), wire(4, CMD_CLOSE, 0),
             std::vector<std::uint8_t>(fourth.begin(), fourth.begin() + 5)});
    Decoder d;
    d.read(in);
    ASSERT_EQ(recorded_frames().size(), 3u);
    EXPECT_EQ(recorded_frames()[0], frame_of(2, CMD_DATA, 1));
    EXPECT_EQ(recorded_frames()[1], frame_of(3, CMD_DATA, 300));
    EXPECT_EQ(recorded_frames()[2], frame_of(4, CMD_CLOSE, 0));
    ASSERT_EQ(d.fill, 5u);
    // The three whole frames take 12 + 311 + 11 = 334 bytes, so the piece arrived at offset 334
    // and must have been moved to the front, where the next append continues it.
    EXPECT_EQ(0, memcmp(g_buf, fourth.data(), 5)) << "the piece is kept at the start";
    d.read(fourth.data() + 5, fourth.size() - 5);
    ASSERT_EQ(recorded_frames().size(), 4u);
    EXPECT_EQ(recorded_frames()[3], frame_of(5, CMD_DATA, 20, 0x77));
}

TEST_F(FrameDecode, DamagedInputDropsEverythingHeldAndTheNextReadStartsAFrame) {
    struct Case {
        const char *name;
        std::vector<std::uint8_t> read;
        std::size_t dispatched;  // frames before the damage
        frame_resync why;
        std::string line;
    };
    std::vector<std::uint8_t> zero(30, 0x00);
    std::vector<std::uint8_t> badSecond = wire(2, CMD_DATA, 4);
    badSecond[1] = 0x5B;
    // The dropped counts are whole buffers: 30 zeros; 11 + 4 = 15 for the frame with the bad
    // magic; 21 + 11 + 30 = 62 for two good frames and the zeros. The oversize length is printed
    // unsigned.
    const Case cases[] = {
        {"read starts with 0x00", zero, 0, FRAME_RESYNC_SYNC_LOST,
         "[E] frame sync lost, dropping 30 bytes"},
        {"second magic byte wrong", badSecond, 0, FRAME_RESYNC_SYNC_LOST,
         "[E] frame sync lost, dropping 15 bytes"},
        // The count covers the frames already dispatched from the same buffer.
        {"good frames then garbage", cat({wire(2, CMD_DATA, 10), wire(3, CMD_CLOSE, 0), zero}), 2,
         FRAME_RESYNC_SYNC_LOST, "[E] frame sync lost, dropping 62 bytes"},
        {"good frame then oversize", cat({wire(2, CMD_DATA, 3), wire(3, CMD_DATA, 0xFFFFFFFFu)}), 1,
         FRAME_RESYNC_TOO_LARGE, "[E] frame too large (4294967295), resync"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        recorded_frames().clear();
        // Nested inside the fixture's tap, so its lines are those of this case alone.
        LogTap tap;
        Decoder d;
        d.read(c.read);
        EXPECT_EQ(recorded_frames().size(), c.dispatched);
        EXPECT_EQ(d.last, c.why);
        EXPECT_EQ(d.fill, 0u);
        // Compares the whole list, so a second line for the same damage fails as well.
        EXPECT_EQ(tap.lines(), std::vector<std::string>{c.line});
        // The next read is decoded from its first byte.
        d.read(wire(44, CMD_DATA, 2));
        ASSERT_EQ(recorded_frames().size(), c.dispatched + 1);
        EXPECT_EQ(recorded_frames().back(), frame_of(44, CMD_DATA, 2));
    }
}

TEST_F(FrameDecode, EmptyReadChangesNothing) {
    std::vector<std::uint8_t> f = wire(3, CMD_DATA, 8);
    Decoder d;
    d.read(f.data(), 6);
    // The six bytes held are the magic and the id, so the empty read falls inside a header.
    d.read(f.data(), 0);
    EXPECT_EQ(d.fill, 6u);
    d.read(f.data() + 6, f.size() - 6);
    ASSERT_EQ(recorded_frames().size(), 1u);
    EXPECT_EQ(recorded_frames()[0], frame_of(3, CMD_DATA, 8));
}

TEST_F(FrameDecode, AppendThatWouldOverflowKeepsOnlyTheNewRead) {
    static std::uint8_t buf[FRAME_ACC_LEN];
    // `a` leaves exactly ten bytes free, which `b` fills. `c` is one byte longer than `b`, and its
    // different value shows whose bytes are at the start afterwards.
    std::vector<std::uint8_t> a(FRAME_ACC_LEN - 10, 0xAA), b(10, 0xBB), c(11, 0xCC);
    std::size_t fill = frame_append(buf, 0, a.data(), a.size());
    fill = frame_append(buf, fill, b.data(), b.size());
    EXPECT_EQ(fill, FRAME_ACC_LEN) << "exactly full still fits";
    EXPECT_EQ(buf[FRAME_ACC_LEN - 1], 0xBB);
    // The buffer is full, so the old contents are given up and the 11 new bytes start at index 0.
    fill = frame_append(buf, fill, c.data(), c.size());
    EXPECT_EQ(fill, 11u);
    EXPECT_EQ(buf[0], 0xCC);
    EXPECT_EQ(buf[10], 0xCC);
}
