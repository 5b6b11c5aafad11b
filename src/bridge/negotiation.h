// Which frame protocol a channel speaks. The PC probes when the channel starts: an app of
// version 2 answers HELLO, an app of version 1 answers the probe as DATA for an id it does not
// hold, with CLOSE on id 0, and an app that says nothing within NEGOTIATE_MS is taken for
// version 1 too. No connection is opened before the version is fixed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "bridge/frame.h"
#include "bridge/usb_link.h"

struct channel;

constexpr std::uint32_t NEGOTIATE_MS = 1000;
// The credit the PC grants the app on every connection. One connection must fill the pipe while
// a grant is on its way back: at USB 3.0's 450 MB/s a quarter of it lasts about 0.6 ms, longer
// than a CREDIT frame's trip behind a full OUT queue; a PC client that stops reading holds at
// most this much of the phone's data.
constexpr std::uint32_t PC_WINDOW = 1u << 20;

struct proto_state {
    std::mutex mutex;               // guards peer, late_hello_said and the change of version
    std::condition_variable fixed;  // the version was fixed, or the wait is to end
    // 0 while negotiating, then 1 or 2 for the rest of the channel.
    std::atomic<int> version{0};
    // The largest payload the decoder takes: FRAME_MAX_PAYLOAD until version 2 is fixed.
    std::atomic<std::uint32_t> in_max{FRAME_MAX_PAYLOAD};
    frame_hello peer{};  // the app's HELLO, once version 2 is fixed
    int late_hello_said = 0;
    std::uint32_t probe_tick = 0;  // tick_ms() when the probe went out
    // The PC's HELLO, posted by the USB IN thread, which must not wait on the pipe.
    tx_frame hello;
    std::uint8_t hello_buf[FRAME_HEADER_LEN + FRAME_HELLO_LEN] = {};
};

// What the PC announces in its probe and its HELLO.
inline frame_hello proto_pc_hello() { return frame_hello{2, FRAME_V2_MAX_PAYLOAD, PC_WINDOW}; }

// Sends the probe; 0, or -1 when the link is down.
int proto_probe(channel *ch);
// Waits until the version is fixed, NEGOTIATE_MS after the probe at most (version 1 then), or
// the channel is asked to end: the version, or 0 in the last case.
int proto_wait(channel *ch);
// A frame of the app on id 0, from the USB IN thread.
void proto_control(channel *ch, std::uint8_t cmd, const std::uint8_t *payload, std::uint32_t len);
// The version fixed, 0 while negotiating.
int proto_version(const channel *ch);
// Ends a wait of proto_wait at once (the channel is ending).
void proto_wake(channel *ch);
