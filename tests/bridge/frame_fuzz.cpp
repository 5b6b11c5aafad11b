// Fuzz target of the frame decoder. The input is cut into reads: each read is a 2-byte
// little-endian length followed by that many bytes (the last read takes whatever is left). The
// reads go through the decoder as the USB IN thread feeds them and, side by side, through a
// reference parser written here from the wire format alone; the two must dispatch the same
// frames, drop the same bytes for the same reason and hold the same bytes after every read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "bridge/frame.h"
#include "bridge/usb_link.h"  // the size of one bulk IN read
#include "frame_recorder.h"

namespace {

// The reference: a plain queue of bytes, consumed frame by frame from its front.
struct Reference {
    std::vector<std::uint8_t> held;
    std::vector<RecordedFrame> frames;
    int dropped = 0;  // 0 none, 1 no magic, 2 length too large

    void feed(const std::uint8_t *p, std::size_t n) {
        frames.clear();
        dropped = 0;
        if (held.size() + n > 128 * 1024) held.clear();
        held.insert(held.end(), p, p + n);
        std::size_t at = 0;
        while (held.size() - at >= 11) {
            const std::uint8_t *h = &held[at];
            if (!(h[0] == 0xA0 && h[1] == 0x5A)) {
                dropped = 1;
                held.clear();
                return;
            }
            std::uint32_t len = 0, id = 0;
            for (int k = 3; k >= 0; k--) {
                len = len * 256 + h[7 + k];
                id = id * 256 + h[2 + k];
            }
            if (len > 0x4000) {
                dropped = 2;
                held.clear();
                return;
            }
            if (held.size() - at - 11 < len) break;
            frames.push_back(
                RecordedFrame{id, h[6], std::vector<std::uint8_t>(h + 11, h + 11 + len)});
            at += 11 + len;
        }
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

[[noreturn]] void fail(const char *what, std::size_t read) {
    fprintf(stderr, "frame decoder disagrees with the reference at read %zu: %s\n", read, what);
    abort();
}

FILE *null_log() {
    FILE *f = fopen("/dev/null", "w");
    if (f == nullptr) f = fopen("NUL", "w");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The resync lines are not what is checked here, and would flood the output.
    static FILE *quiet = null_log();
    if (quiet != nullptr) g_logFp = quiet;

    static std::uint8_t buf[FRAME_ACC_LEN];
    Reference ref;
    std::size_t fill = 0;
    std::size_t read = 0;
    while (size > 0) {
        std::size_t n = size;
        if (size >= 2) {
            n = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8;
            data += 2;
            size -= 2;
            if (n > size) n = size;
        }
        if (n > USB_READ_LEN) n = USB_READ_LEN;

        recorded_frames().clear();
        frame_resync why = FRAME_RESYNC_NONE;
        fill = frame_append(buf, fill, data, n);
        fill = frame_decode(buf, fill, record_frame, &recorded_frames(), &why);
        ref.feed(data, n);

        if (!(recorded_frames() == ref.frames)) fail("dispatched frames", read);
        if (static_cast<int>(why) != ref.dropped) fail("resync decision", read);
        if (fill != ref.held.size()) fail("bytes held", read);
        if (fill > 0 && memcmp(buf, ref.held.data(), fill) != 0) fail("held bytes", read);
        data += n;
        size -= n;
        read++;
    }
    return 0;
}
