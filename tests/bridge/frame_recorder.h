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

// The decoder's dispatch function of the tests.
inline void record_frame(std::uint32_t id, std::uint8_t cmd, const std::uint8_t *payload,
                         std::uint32_t len) {
    recorded_frames().push_back(RecordedFrame{id, cmd, {payload, payload + len}});
}
