#!/usr/bin/env python3
"""Writes the seed corpus of the frame decoder's fuzz target into fuzz_corpus/.

An input is a sequence of reads, each a 2-byte little-endian length and that many bytes."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "fuzz_corpus")


def frame(fid, cmd, payload=b"", length=None):
    n = len(payload) if length is None else length
    return b"\xa0\x5a" + struct.pack("<IBI", fid, cmd, n) + payload


def reads(*chunks):
    return b"".join(struct.pack("<H", len(c)) + c for c in chunks)


def split(stream, *cuts):
    parts, last = [], 0
    for c in cuts:
        parts.append(stream[last:c])
        last = c
    parts.append(stream[last:])
    return reads(*parts)


data = frame(2, 2, b"hello")
two = frame(2, 2, bytes(range(40))) + frame(3, 3)
big = frame(7, 2, bytes((i * 7) & 0xFF for i in range(16384)))
seeds = {
    "one_frame": reads(data),
    "close_frame": reads(frame(3, 3)),
    "open_from_phone": reads(frame(4, 1)),
    "split_after_1": split(two, 1),
    "split_after_10": split(two, 10),
    "split_after_11": split(two, 11),
    "split_in_second_header": split(two, 55),
    "split_every_byte": reads(*[bytes([b]) for b in data]),
    "ten_then_one": split(frame(9, 3), 10),
    "three_and_a_piece": reads(frame(2, 2, b"a") + frame(3, 2, b"b" * 300) + frame(4, 3)
                               + frame(5, 2, b"c" * 20)[:5], frame(5, 2, b"c" * 20)[5:]),
    "largest_frame": reads(big),
    "largest_frame_in_pieces": split(big, 11, 4000, 16000),
    "too_large": reads(frame(7, 2, length=16385)),
    "too_large_after_good": reads(frame(2, 2, b"xyz") + frame(3, 2, length=0xFFFFFFFF)),
    "too_large_then_good": reads(frame(7, 2, length=16385), data),
    "zero_first": reads(b"\x00" * 30, data),
    "bad_second_magic": reads(b"\xa0\x5b" + data[2:], data),
    "good_then_garbage": reads(two + b"\x00" * 30, data),
    "garbage_short": reads(b"\x01\x02\x03", b"\x04" * 8, data),
    "empty_reads": reads(b"", data[:4], b"", data[4:], b""),
    "magic_only": reads(b"\xa0\x5a", b"\xa0\x5a" * 6),
    "many_small": reads(b"".join(frame(i, 2, bytes([i & 0xFF])) for i in range(2, 400))),
    "zero_length_data": reads(frame(2, 2) + frame(3, 2) + frame(4, 3)),
    "big_read": reads(b"".join(frame(i, 2, b"\x55" * 1000) for i in range(60))),
    "incomplete_tail": reads(data + frame(5, 2, b"q" * 100)[:50]),
    "length_high_byte": reads(frame(2, 2, length=0x01000000)),
    "unknown_cmd": reads(frame(2, 9, b"zz"), frame(3, 0)),
    "no_length_prefix": b"\xa0",
    "odd_length_prefix": struct.pack("<H", 5) + data[:3],
    "resync_mid_stream": reads(data[:7], b"\xff" * 20, two),
    "two_largest": split(big + big, 20000),
}

os.makedirs(out, exist_ok=True)
for name, blob in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(blob)
print(f"{len(seeds)} inputs in {out}")
