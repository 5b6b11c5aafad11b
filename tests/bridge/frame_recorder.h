// The frames a decoder dispatched, collected in order: the codec test and the decoder's fuzz
// target read the decoder's output the same way.
#pragma once

#include <cstdint>
#include <vector>

struct RecordedFrame {
    std::uint32_t id;
    std::uint8_t cmd;
    std::vector<std::uint8_t> payload;
    bool operator==(const RecordedFrame &o) const {
        return id == o.id && cmd == o.cmd && payload == o.payload;
    }
};

// What record_frame was given so far; the caller empties it between runs.
inline std::vector<RecordedFrame> &recorded_frames() {
    static std::vector<RecordedFrame> frames;
    return frames;
}

// The decoder's dispatch function of the tests; `ctx` is the list the decoder was given
// (recorded_frames()), so a context lost on the way loses the frames too.
inline void record_frame(void *ctx, std::uint32_t id, std::uint8_t cmd,
                         const std::uint8_t *payload, std::uint32_t len) {
    static_cast<std::vector<RecordedFrame> *>(ctx)->push_back(
        RecordedFrame{id, cmd, {payload, payload + len}});
}
