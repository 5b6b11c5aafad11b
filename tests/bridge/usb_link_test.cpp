// The channel's queued transfers: callbacks in any order, reads and writes cut off by an unplug
// or a stop, and the threads that drive them.
#include "channel_fixture.h"

#include <map>

#include "base/run_state.h"
#include "bridge/channel.h"
#include "bridge/frame.h"
#include "bridge/usb_link.h"
#include "platform/platform.h"

using usbsim::encode_frame;
using usbsim::FrameApp;

namespace {

// What the phone received for `id`: its payloads joined, and whether CLOSE came last and once.
struct IdStream {
    Bytes data;
    int closes = 0;
    bool data_after_close = false;
};

std::map<std::uint32_t, IdStream> streams_of(const FrameApp &app) {
    std::map<std::uint32_t, IdStream> m;
    for (const usbsim::Frame &f : app.frames()) {
        IdStream &s = m[f.id];
        if (f.cmd == CMD_DATA) {
            s.data_after_close = s.data_after_close || s.closes > 0;
            s.data.insert(s.data.end(), f.payload.begin(), f.payload.end());
        }
        if (f.cmd == CMD_CLOSE) s.closes++;
    }
    return m;
}

}  // namespace

class UsbLink : public ChannelTest {};

TEST_F(UsbLink, CallbacksInReverseOrderReorderNothingEitherWay) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);

    // Phone to PC: three frames, each a write of its own that one read takes.
    usbsim::hold_completions(device);
    Bytes stream, payloads;
    std::vector<std::size_t> writes;
    for (std::uint32_t i = 0; i < 3; i++) {
        Bytes p = pattern(1000 + 700 * i, 20 + i);
        Bytes f = encode_frame(id, CMD_DATA, p);
        stream.insert(stream.end(), f.begin(), f.end());
        payloads.insert(payloads.end(), p.begin(), p.end());
        writes.push_back(f.size());
    }
    writes.pop_back();
    frames->queue_in(stream, writes);
    ASSERT_TRUE(usbsim::wait_until(
        [&] { return frames->in_pending_reads() == 0 && usbsim::held_completions(device) >= 3; },
        WAIT_MS));
    usbsim::release_completions(device, usbsim::Release::Reversed);
    Bytes got;
    ASSERT_TRUE(c.recv_exact(payloads.size(), &got));
    EXPECT_EQ(got, payloads);

    // PC to phone: more frames than transfers, from several clients, each closing after its
    // data; every transfer's callback held, then all of them called back in reverse.
    Clients clients;
    ASSERT_TRUE(open_clients(5, &clients));
    usbsim::hold_completions(device);
    std::map<std::uint32_t, Bytes> sent;
    std::uint32_t first = g_nextConnId.load() - 4;
    for (std::uint32_t k = 0; k < 5; k++) {
        sent[first + k] = pattern(2 * FRAME_MAX_PAYLOAD, 60 + k);
        ASSERT_TRUE(clients[k]->send_all(sent[first + k]));
        clients[k]->close();
    }
    ASSERT_TRUE(usbsim::wait_until(
        [&] { return usbsim::held_completions(device) >= std::size_t(USB_OUT_XFERS); }, WAIT_MS));
    usbsim::release_completions(device, usbsim::Release::Reversed);
    ASSERT_TRUE(usbsim::wait_until(
        [&] {
            std::map<std::uint32_t, IdStream> m = streams_of(*frames);
            for (auto &e : sent)
                if (m[e.first].closes == 0) return false;
            return true;
        },
        WAIT_MS))
        << log.dump();
    std::map<std::uint32_t, IdStream> m = streams_of(*frames);
    for (auto &e : sent) {
        SCOPED_TRACE(e.first);
        EXPECT_TRUE(m[e.first].data == e.second) << "the client's bytes in order";
        EXPECT_EQ(m[e.first].closes, 1);
        EXPECT_FALSE(m[e.first].data_after_close);
    }
    EXPECT_EQ(frames->protocol_errors(), 0);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
    EXPECT_FALSE(ended());
}

// A connection whose reader cannot start frees its slot at once, while its OPEN and CLOSE are
// still on their way; the next client takes that slot before their transfers are reported.
TEST_F(UsbLink, AClientTakingASlotWhoseLastOpenIsStillReportedIsAnnounced) {
    Client first;
    std::uint32_t firstId = start_with_client(&first);
    ASSERT_NE(firstId, 0u);
    // Once its byte came through, the first reader runs: the next thread start is the next
    // reader's.
    ASSERT_TRUE(first.send_all(Bytes{1}));
    ASSERT_TRUE(usbsim::wait_until([&] { return frames_of(firstId, CMD_DATA) == 1; }, WAIT_MS));
    usbsim::hold_completions(device);
    // Released however the test ends: the channel's end waits for every callback.
    struct Unhold {
        int device;
        ~Unhold() { usbsim::release_completions(device, usbsim::Release::InOrder); }
    } unhold{device};
    std::uint32_t failed = g_nextConnId.load() + 1;
    thread_inject_start_failures(1);
    Client c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(log.wait_for("[E] cannot spawn TCP reader thread")) << log.dump();
    ASSERT_TRUE(usbsim::wait_until([&] { return frames_of(failed, CMD_CLOSE) == 1; }, WAIT_MS));
    ASSERT_TRUE(usbsim::wait_until([&] { return conn_slots_taken(&ch()->conns) == 1; }, WAIT_MS));

    Client b;
    std::uint32_t id = open_client(&b);
    EXPECT_EQ(id, failed + 1) << log.dump();
    usbsim::release_completions(device, usbsim::Release::InOrder);
    ASSERT_TRUE(b.send_all(Bytes{5}));
    EXPECT_TRUE(usbsim::wait_until([&] { return frames_of(failed + 1, CMD_DATA) == 1; }, WAIT_MS));
    EXPECT_EQ(log.count_prefix("[E]"), 1) << log.dump();
}

// Whole packets with no short one behind them leave a read waiting for more; the oldest read is
// cut off and keeps them, while the reads behind it wait their turn.
TEST_F(UsbLink, ReadsCutOffWithPartsOfAFrameKeepTheirBytes) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);
    Bytes q = pattern(3000, 4);
    Bytes frame = encode_frame(id, CMD_DATA, q);
    const std::size_t cuts[] = {0, 1024, 1536, frame.size()};
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        frames->queue_in(Bytes(frame.begin() + cuts[k], frame.begin() + cuts[k + 1]));
        if (k == 2) break;
        ASSERT_TRUE(usbsim::wait_until([&] { return frames->in_pending_reads() == 0; }, WAIT_MS));
        // Each read made again from now on is the oldest one, ended: by the last of these the
        // read holding the part has ended too.
        int reads = usbsim::calls(device, usbsim::Call::BulkIn);
        ASSERT_TRUE(usbsim::wait_until(
            [&] { return usbsim::calls(device, usbsim::Call::BulkIn) >= reads + USB_IN_READS; },
            WAIT_MS));
        EXPECT_TRUE(c.idle()) << "nothing of the frame is delivered before it is whole";
    }
    Bytes got;
    ASSERT_TRUE(c.recv_exact(q.size(), &got));
    EXPECT_EQ(got, q);
    EXPECT_TRUE(c.idle()) << "nothing delivered twice";
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(UsbLink, AnUnplugWithReadsAndWritesInFlightEndsTheChannelOnceAndLeavesNothing) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);
    // The phone takes no more, so the client's frames wait on the pipe; every callback is held
    // and comes after the unplug, the newest first.
    frames->hold_out(true);
    usbsim::hold_completions(device);
    ASSERT_TRUE(c.send_all(pattern(2 * FRAME_MAX_PAYLOAD, 7)));
    ASSERT_TRUE(
        usbsim::wait_until([&] { return usbsim::pending_transfers(device, false) >= 2; }, WAIT_MS));
    usbsim::unplug(device);
    ASSERT_TRUE(usbsim::wait_until(
        [&] { return usbsim::held_completions(device) >= std::size_t(USB_IN_READS + 2); },
        WAIT_MS));
    EXPECT_FALSE(ended()) << "its transfers have not been called back yet";
    usbsim::release_completions(device, usbsim::Release::Reversed);

    ASSERT_TRUE(wait_ended()) << log.dump();
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(log.count("[E] bulk IN failed: -4"), 1) << log.dump();
    EXPECT_EQ(log.count_prefix("[E] bulk OUT failed: -4 (sent 0/"), 1) << log.dump();
    EXPECT_EQ(log.count_prefix("[E]"), 2) << log.dump();
    EXPECT_EQ(log.count("[I] usb channel down, reconnecting..."), 1);
    EXPECT_EQ(frames_of(id, CMD_DATA), 0) << "nothing reached the phone after";
    EXPECT_EQ(usbsim::transfers_in_flight(), 0);
    EXPECT_EQ(usbsim::transfers(), 0) << "every transfer was freed";
    EXPECT_EQ(usbsim::open_handles(), 0);
}

TEST_F(UsbLink, AStopWhileEveryOutTransferWaitsOnAFullPhoneCancelsThem) {
    start(std::make_shared<FrameApp>());
    Clients clients;
    ASSERT_TRUE(open_clients(5, &clients));
    frames->hold_out(true);
    // Two frames from each client: more than the transfers, so some wait in the queue too.
    for (auto &c : clients)
        ASSERT_TRUE(c->send_all(pattern(2 * FRAME_MAX_PAYLOAD, 9)));
    ASSERT_TRUE(usbsim::wait_until(
        [&] { return usbsim::pending_transfers(device, false) == USB_OUT_XFERS; }, WAIT_MS));

    std::uint32_t t0 = tick_ms();
    ASSERT_TRUE(stop()) << log.dump();
    std::uint32_t took = tick_ms() - t0;
    // Waiting the transfers out would take their time-out, less the moment they had waited.
    EXPECT_LT(took, USB_OUT_TIMEOUT_MS / 2) << "the transfers were waited out, not cancelled";
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
    EXPECT_EQ(log.count("[I] usb channel down, reconnecting..."), 1);
    for (auto &c : clients)
        EXPECT_TRUE(c->wait_closed());
    // The only DATA the phone had is the probe on the control id, sent before any client.
    for (const usbsim::Frame &f : frames->frames())
        EXPECT_FALSE(f.cmd == CMD_DATA && f.id != 0) << "nothing reached the phone after";
    EXPECT_EQ(usbsim::transfers(), 0);
}

// Readers, writers and both USB threads run; however the channel ends, none of them is left.
TEST_F(UsbLink, NoThreadOfTheChannelOutlivesItsRun) {
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplug" : "stop");
        int before = thread_unjoined_count();
        start(std::make_shared<FrameApp>());
        Client lazy, busy;
        std::uint32_t id = open_client(&lazy);
        ASSERT_NE(id, 0u);
        ASSERT_NE(open_client(&busy), 0u);
        // Phone data the lazy client does not read: its writer starts and blocks on it.
        for (std::uint32_t i = 0; i < 4096 && conn_backlog_bytes(&ch()->conns) == 0; i++) {
            frames->send(id, CMD_DATA, pattern(FRAME_MAX_PAYLOAD, i));
            ASSERT_TRUE(frames->wait_in_drained(WAIT_MS));
        }
        ASSERT_TRUE(busy.send_all(pattern(4 * FRAME_MAX_PAYLOAD, 3)));
        // Two readers, a writer, the USB IN thread and the event thread.
        ASSERT_TRUE(
            usbsim::wait_until([&] { return thread_unjoined_count() >= before + 5; }, WAIT_MS));
        if (unplug) {
            usbsim::unplug(device);
            ASSERT_TRUE(wait_ended()) << log.dump();
        } else {
            ASSERT_TRUE(stop()) << log.dump();
        }
        EXPECT_EQ(thread_unjoined_count(), before);
        EXPECT_EQ(usbsim::transfers(), 0);
    }
}
