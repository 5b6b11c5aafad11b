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
// Version 2 only: the answer to the PC's probe, a grant of credit, a half-close.
constexpr std::uint8_t CMD_HELLO = 4;
constexpr std::uint8_t CMD_CREDIT = 5;
constexpr std::uint8_t CMD_SHUT = 6;

// Id 0 is never a connection: it carries the negotiation. The PC numbers its connections from
// 2 up; the phone numbers the connections it opens from FRAME_PHONE_ID_FIRST up.
constexpr std::uint32_t FRAME_CONTROL_ID = 0;
constexpr std::uint32_t FRAME_PHONE_ID_FIRST = 0x80000000u;

// The largest DATA payload the PC takes in version 2 (version 1 keeps FRAME_MAX_PAYLOAD).
constexpr std::uint32_t FRAME_V2_MAX_PAYLOAD = 65536;
// Credit held on one connection never exceeds this.
constexpr std::uint32_t FRAME_CREDIT_MAX = 0x7FFFFFFFu;

// The probe: "VARCELLE", version, max_payload, window. HELLO: version, max_payload, window.
constexpr std::size_t FRAME_PROBE_LEN = 17;
constexpr std::size_t FRAME_HELLO_LEN = 9;
constexpr std::size_t FRAME_CREDIT_LEN = 4;
constexpr std::size_t FRAME_OPEN_PORT_LEN = 2;  // a phone's OPEN names the PC's port

// What a side announces in its probe or HELLO.
struct frame_hello {
    std::uint8_t version;
    std::uint32_t max_payload;  // the largest DATA payload it takes
    std::uint32_t window;       // the credit it grants the other side on every connection
};

// Big enough for an incomplete version 2 frame held from earlier reads and one more read.
constexpr std::size_t FRAME_ACC_LEN = 196608;  // the decoder's reassembly buffer

// Writes the 11-byte header of a frame into `out`.
void frame_put_header(std::uint8_t *out, std::uint32_t id, std::uint8_t cmd, std::uint32_t len);

// Payloads of version 2: each writes its FRAME_..._LEN bytes into `out`.
void frame_put_probe(std::uint8_t *out, const frame_hello &h);
void frame_put_hello(std::uint8_t *out, const frame_hello &h);
void frame_put_u32(std::uint8_t *out, std::uint32_t v);
std::uint32_t frame_get_u32(const std::uint8_t *p);
// Reads a HELLO payload; 0, or -1 when it is not FRAME_HELLO_LEN bytes long.
int frame_get_hello(const std::uint8_t *payload, std::uint32_t len, frame_hello *h);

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
// The same with `max_payload` as the largest valid length (FRAME_V2_MAX_PAYLOAD at most).
std::size_t frame_decode_max(std::uint8_t *buf, std::size_t fill, std::uint32_t max_payload,
                             frame_dispatch_fn dispatch, void *ctx, frame_resync *resync);
