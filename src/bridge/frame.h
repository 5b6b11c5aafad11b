// The frame format on the accessory's bulk endpoints and the decoder that cuts the phone's byte
// stream into frames. Pure: no USB, no threads.
//
// A frame is an 11-byte header and its payload, all fields little-endian:
//   offset 0 magic A0 5A, 2 connection id (u32), 6 command (u8), 7 payload length (u32),
//   11 the payload (0 to FRAME_MAX_PAYLOAD bytes)
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint16_t FRAME_MAGIC = 0x5AA0;  // A0 then 5A on the wire
constexpr std::size_t FRAME_HEADER_LEN = 11;
constexpr std::uint32_t FRAME_MAX_PAYLOAD = 16384;

constexpr std::uint8_t CMD_OPEN = 1;
constexpr std::uint8_t CMD_DATA = 2;
constexpr std::uint8_t CMD_CLOSE = 3;

constexpr std::size_t FRAME_ACC_LEN = 131072;  // the decoder's reassembly buffer

// Writes the 11-byte header of a frame into `out`.
void frame_put_header(std::uint8_t *out, std::uint32_t id, std::uint8_t cmd, std::uint32_t len);

// Receives each decoded frame; `ctx` is what the caller of frame_decode passed along.
typedef void (*frame_dispatch_fn)(void *ctx, std::uint32_t id, std::uint8_t cmd,
                                  const std::uint8_t *payload, std::uint32_t len);

// What made the decoder discard everything it held.
enum frame_resync { FRAME_RESYNC_NONE = 0, FRAME_RESYNC_SYNC_LOST = 1, FRAME_RESYNC_TOO_LARGE = 2 };

// Appends one read of `n` bytes (at most FRAME_ACC_LEN) behind the `fill` bytes held in `buf`
// (FRAME_ACC_LEN bytes) and returns the new fill. Should the bytes not fit, the held bytes are
// dropped and the read starts the buffer.
std::size_t frame_append(std::uint8_t *buf, std::size_t fill, const std::uint8_t *data,
                         std::size_t n);

// Hands every complete frame held in `buf` to `dispatch` (with `ctx`), in order, and returns the
// number of bytes still held (moved to the start of `buf`). A bad magic or an oversize length
// discards all bytes held, logs why and returns 0; `resync`, when given, tells which of these
// happened.
std::size_t frame_decode(std::uint8_t *buf, std::size_t fill, frame_dispatch_fn dispatch, void *ctx,
                         frame_resync *resync);
