// One client must not cost the others their connections: clients that leave without reading,
// clients that stop reading, a phone app that writes its reply before it reads the next
// request, and the channel's end and start around all of them.
#include "channel_fixture.h"

#include <algorithm>
#include <cstdio>

#include "bridge/channel.h"
#include "bridge/conn_table.h"
#include "bridge/frame.h"
#include "base/run_state.h"

using usbsim::EchoApp;
using usbsim::FrameApp;
using usbsim::SourceApp;

namespace {

// Sends `size` bytes and reads the echo back on two threads of its own; ok() once it all came
// back byte for byte.
class EchoStream {
  public:
    EchoStream(Client *c, std::size_t size, std::uint32_t seed) : want_(pattern(size, seed)) {
        sender_ = std::thread([this, c] { c->send_all(want_); });
        reader_ = std::thread([this, c] {
            Bytes got;
            ok_ = c->recv_exact(want_.size(), &got, 60000) && got == want_;
        });
    }
    ~EchoStream() { join(); }
    bool ok() {
        join();
        return ok_;
    }

  private:
    void join() {
        if (sender_.joinable()) sender_.join();
        if (reader_.joinable()) reader_.join();
    }
    Bytes want_;
    std::thread sender_, reader_;
    bool ok_ = false;
};

}  // namespace

class ChannelFlow : public ChannelTest {
  public:
    // Every id the phone heard of: no DATA after its first CLOSE.
    int data_after_close() const {
        std::map<std::uint32_t, bool> closed;
        int bad = 0;
        for (const usbsim::Frame &f : frames->frames()) {
            if (f.cmd == CMD_CLOSE) closed[f.id] = true;
            if (f.cmd == CMD_DATA && closed[f.id]) bad++;
        }
        return bad;
    }
    bool wait_frame(std::uint32_t id, std::uint8_t cmd) const {
        return usbsim::wait_until([&] { return frames_of(id, cmd) >= 1; }, WAIT_MS);
    }
    // Sends the client of `id`, which does not read, data until its socket takes no more and
    // the bridge holds some for it: its writer is then blocked on the client. (A writer that is
    // not blocked holds no more than what it is writing at the moment.)
    void fill_until_held(std::uint32_t id) {
        const std::size_t held = 256 * 1024;
        for (std::uint32_t i = 0; i < 4096 && conn_backlog_bytes(&ch()->conns) < held; i++) {
            Bytes chunk = pattern(FRAME_MAX_PAYLOAD, i);
            frames->send(id, CMD_DATA, chunk);
            expected_.insert(expected_.end(), chunk.begin(), chunk.end());
            if (!frames->wait_in_drained(WAIT_MS)) break;  // the PC stopped reading the phone
        }
        EXPECT_TRUE(
            usbsim::wait_until([&] { return conn_backlog_bytes(&ch()->conns) >= held; }, WAIT_MS));
        EXPECT_LT(conn_backlog_bytes(&ch()->conns), CONN_BACKLOG_MAX)
            << "the connection is still open";
    }
    Bytes expected_;  // what fill_until_held sent
};

TEST_F(ChannelFlow, ClientsLeavingWithoutReadingTheirRepliesCostNobodyElseAnything) {
    // The echo app writes each reply before it takes the next transfer: a PC that waits for
    // the OUT pipe while not reading IN would stop both ways.
    start(std::make_shared<EchoApp>());
    Client healthy;
    ASSERT_NE(open_client(&healthy), 0u);
    EchoStream stream(&healthy, 4u << 20, 1);

    const int leavers = 16;
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < leavers; i++) {
        Client c;
        std::uint32_t id = open_client(&c);
        ASSERT_NE(id, 0u) << log.dump();
        ids.push_back(id);
        c.send_all(pattern(256 * 1024, 100 + i));
        // Closes with its replies on the way back, unread.
    }
    EXPECT_TRUE(stream.ok()) << log.dump();
    for (std::uint32_t id : ids)
        EXPECT_TRUE(wait_frame(id, CMD_CLOSE)) << "conn " << id;
    EXPECT_FALSE(ended()) << log.dump();
    EXPECT_EQ(log.count_prefix("[E] bulk OUT failed"), 0) << log.dump();
    EXPECT_EQ(data_after_close(), 0) << "the phone got data for an id after its close";
    EXPECT_EQ(frames->protocol_errors(), 0);
}

TEST_F(ChannelFlow, NoDataOfAConnectionFollowsItsClose) {
    // An app that takes transfers while its replies are unread, so that the channel survives
    // the leavers and only the order of frames is put to the test.
    start(std::make_shared<EchoApp>(false));
    const int leavers = 48;
    for (int i = 0; i < leavers; i++) {
        Client c;
        ASSERT_NE(open_client(&c), 0u);
        c.send_all(pattern(64 * 1024, 300 + i));
    }
    // Every leaver's data has been sent or given up on once each id has been closed.
    std::uint32_t last = g_nextConnId.load();
    for (std::uint32_t id = last - leavers + 1; id <= last; id++)
        EXPECT_TRUE(wait_frame(id, CMD_CLOSE)) << "conn " << id;
    Client marker;  // its OPEN comes after everything the leavers' readers sent
    ASSERT_NE(open_client(&marker), 0u);
    EXPECT_EQ(data_after_close(), 0) << log.dump();
    EXPECT_FALSE(ended());
}

TEST_F(ChannelFlow, UnplugAndStopEndTheChannelWhileAClientDoesNotRead) {
    for (bool unplug : {true, false}) {
        SCOPED_TRACE(unplug ? "unplug" : "stop");
        start(std::make_shared<FrameApp>());
        Client lazy;
        std::uint32_t id = open_client(&lazy);
        ASSERT_NE(id, 0u);
        fill_until_held(id);

        int down = log.count("[I] usb channel down, reconnecting...");
        if (unplug) {
            usbsim::unplug(device);
            ASSERT_TRUE(wait_ended()) << log.dump();
        } else {
            ASSERT_TRUE(stop()) << log.dump();
        }
        EXPECT_TRUE(lazy.wait_closed());
        Client late;
        EXPECT_FALSE(late.connect(port)) << "the port is closed";
        EXPECT_EQ(log.count("[I] usb channel down, reconnecting..."), down + 1) << log.dump();
        EXPECT_EQ(usbsim::open_handles(), 0);
        EXPECT_EQ(conn_backlog_bytes(&ch()->conns), 0u) << "the backlog went with its connection";
    }
}

TEST_F(ChannelFlow, AClientThatStopsReadingIsClosedAloneWhileTheOthersGoOn) {
    auto source = std::make_shared<SourceApp>(1ull << 40);
    start(source);
    Client lazy, reader;
    std::uint32_t lazyId = open_client(&lazy);
    ASSERT_NE(lazyId, 0u);
    ASSERT_NE(open_client(&reader), 0u);
    std::atomic<std::uint64_t> got{0};
    std::atomic<int> stop{0};
    std::thread drain([&] {
        Bytes b;
        while (!stop && reader.recv_exact(65536, &b, WAIT_MS))
            got += b.size();
    });

    std::string line = fmt("[E] conn %u: client not reading, closing", lazyId);
    EXPECT_TRUE(log.wait_for(line, 1, 60000)) << log.dump();
    EXPECT_TRUE(wait_frame(lazyId, CMD_CLOSE));
    std::uint64_t at_close = got;
    EXPECT_TRUE(usbsim::wait_until([&] { return got >= at_close + (16u << 20); }, 60000))
        << "the reading client's data goes on";
    EXPECT_EQ(log.count(line), 1);
    EXPECT_EQ(log.count_prefix("[E]"), 1) << log.dump();
    EXPECT_FALSE(ended());
    stop = 1;
    drain.join();
    EXPECT_TRUE(lazy.wait_closed());
}

TEST_F(ChannelFlow, ASlowClientSlowsThePhoneAndKeepsItsConnection) {
    // Far more than the socket buffers and the backlog hold, for a client that reads slowly.
    const std::uint64_t amount = 24u << 20;
    auto source = std::make_shared<SourceApp>(amount);
    start(source);
    Client slow;
    ASSERT_NE(open_client(&slow), 0u);
    Bytes b;
    std::uint64_t got = 0;
    bool in_order = true;
    while (got < amount && slow.recv_exact(FRAME_MAX_PAYLOAD, &b)) {
        for (std::size_t i = 0; i < b.size(); i++)
            in_order = in_order && b[i] == static_cast<std::uint8_t>(got + i);
        got += b.size();
        sleep_ms(1);  // the client's own pace
    }
    EXPECT_EQ(got, amount);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(ChannelFlow, ThePhonesDataBeforeItsCloseReachesTheClientFirst) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);
    fill_until_held(id);
    frames->send(id, CMD_CLOSE);
    ASSERT_TRUE(log.wait_for(fmt("[I] conn %u: phone closed", id))) << log.dump();
    sock_t s;
    EXPECT_EQ(conn_acquire(&ch()->conns, id, &s), -1)
        << "the closed connection is not found any more";
    // Bytes the client sends now go nowhere.
    ASSERT_TRUE(c.send_all(Bytes(100, 1)));

    Bytes got;
    ASSERT_TRUE(c.recv_exact(expected_.size(), &got)) << "all the phone sent before its close";
    EXPECT_TRUE(got == expected_);
    EXPECT_TRUE(c.wait_closed()) << "then the end of the stream";
    EXPECT_TRUE(wait_frame(id, CMD_CLOSE));
    EXPECT_EQ(frames_of(id, CMD_DATA), 0);
    EXPECT_EQ(frames_of(id, CMD_CLOSE), 1);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}

TEST_F(ChannelFlow, ASlowStartOfTheUsbInThreadHoldsNobodyUp) {
    // Clients send as the channel opens, while the USB IN thread has not read yet and the
    // phone will not take more until its replies are read.
    usb_in_inject_start_delay(300);
    start(std::make_shared<EchoApp>());
    Clients clients;
    std::vector<std::unique_ptr<EchoStream>> streams;
    for (int i = 0; i < 4; i++) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connect(port));
        streams.push_back(std::make_unique<EchoStream>(clients.back().get(), 64 * 1024, 50 + i));
    }
    for (auto &s : streams)
        EXPECT_TRUE(s->ok()) << log.dump();
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
    EXPECT_FALSE(ended());
}

TEST_F(ChannelFlow, AFailedWriteToAClientClosesItAloneWithOneLineAndOneClose) {
    start(std::make_shared<FrameApp>());
    Client gone, other;
    std::uint32_t id = open_client(&gone);
    ASSERT_NE(id, 0u);
    ASSERT_NE(open_client(&other), 0u);
    // Data the client never reads: closing it then resets the connection.
    frames->send(id, CMD_DATA, Bytes(100, 1));
    ASSERT_EQ(sock_wait_readable(gone.sock(), WAIT_MS), 1);
    // Its reader waits for the phone to take its data, so the write to the client is what
    // finds the connection gone.
    frames->hold_out(true);
    int transfers = usbsim::calls(device, usbsim::Call::BulkOut);
    ASSERT_TRUE(gone.send_all(pattern(2 * FRAME_MAX_PAYLOAD, 5)));
    ASSERT_TRUE(usbsim::wait_until(
        [&] { return usbsim::calls(device, usbsim::Call::BulkOut) >= transfers + 1; }, WAIT_MS))
        << "the reader's first frame is on the pipe";
    gone.close();
    frames->send(id, CMD_DATA, Bytes(100, 2));
    std::string line = fmt("[E] conn %u: tcp send failed (", id);
    EXPECT_TRUE(usbsim::wait_until([&] { return log.count_prefix(line) == 1; }, WAIT_MS))
        << log.dump();
    frames->hold_out(false);

    EXPECT_TRUE(wait_frame(id, CMD_CLOSE));
    Bytes got;
    frames->send(id + 1, CMD_DATA, Bytes{7});
    ASSERT_TRUE(other.recv_exact(1, &got)) << "the other connection goes on";
    EXPECT_EQ(log.count_prefix(line), 1);
    EXPECT_EQ(log.count(fmt("[I] conn %u: tcp closed", id)), 0) << "one line for the end";
    EXPECT_EQ(frames_of(id, CMD_CLOSE), 1);
    EXPECT_GE(frames_of(id, CMD_DATA), 1) << "what the client sent before it left";
    EXPECT_EQ(data_after_close(), 0);
    EXPECT_FALSE(ended());
}

TEST_F(ChannelFlow, NoFrameOfAnEndedChannelReachesTheNextPhone) {
    Client old;
    std::uint32_t oldId = start_with_client(&old);
    ASSERT_NE(oldId, 0u);
    // The reader receives these bytes and is held before it sends them: the channel's end lets
    // it go and joins it before the run returns.
    conn_inject_hold_reader();
    ASSERT_TRUE(old.send_all(Bytes{1, 2, 3}));
    ASSERT_TRUE(usbsim::wait_until([] { return conn_held_readers() == 1; }, WAIT_MS));
    ASSERT_TRUE(stop()) << log.dump();
    EXPECT_EQ(conn_held_readers(), 0);
    EXPECT_EQ(conn_thread_count(), 0) << "no thread of the channel is left";

    Client next;
    std::uint32_t nextId = start_with_client(&next);
    ASSERT_NE(nextId, 0u);
    ASSERT_TRUE(next.send_all(Bytes{4}));
    ASSERT_TRUE(wait_frame(nextId, CMD_DATA)) << "the new connection's threads run";
    for (const usbsim::Frame &f : frames->frames())
        EXPECT_NE(f.id, oldId) << "command " << int(f.cmd) << " of the ended channel";
    EXPECT_EQ(frames_of(nextId, CMD_DATA), 1);
}

TEST_F(ChannelFlow, AStopDuringUploadTrafficEndsWithoutAFailedTransfer) {
    // A client sends and does not read its echo: once its backlog is full, the USB IN thread
    // waits for room, the echo app takes no transfer while its replies are unread, and frames
    // wait on the pipe. A stop then must go on reading the phone while the channel ends, or the
    // transfer in flight waits out its time-out and fails.
    start(std::make_shared<EchoApp>());
    Client c;
    ASSERT_NE(open_client(&c), 0u);
    std::atomic<int> go{1};
    std::thread sender([&] {
        Bytes chunk = pattern(FRAME_MAX_PAYLOAD, 5);
        while (go && c.send_all(chunk)) {
        }
    });
    bool full = usbsim::wait_until(
        [&] { return conn_backlog_bytes(&ch()->conns) >= CONN_BACKLOG_MAX - FRAME_MAX_PAYLOAD; },
        WAIT_MS);
    bool stopped = stop();
    go = 0;
    sender.join();
    ASSERT_TRUE(full) << log.dump();
    ASSERT_TRUE(stopped) << log.dump();
    EXPECT_EQ(log.count_prefix("[E] bulk OUT failed"), 0) << log.dump();
    EXPECT_EQ(log.count("[I] usb channel down, reconnecting..."), 1);
    EXPECT_EQ(usbsim::open_handles(), 0);
}

TEST_F(ChannelFlow, AClientStillSendingAsThePhoneClosesReadsAllItsDataAndThenTheEnd) {
    Client c;
    std::uint32_t id = start_with_client(&c);
    ASSERT_NE(id, 0u);
    fill_until_held(id);
    // The client goes on sending while it reads slowly, so that its bytes wait unread on the
    // PC's side when the phone's last data has been handed to the socket.
    std::atomic<int> go{1};
    std::thread sender([&] {
        while (go && c.send_all(Bytes(256, 9)))
            sleep_ms(1);
    });
    frames->send(id, CMD_CLOSE);
    Bytes got, part;
    while (got.size() < expected_.size()) {
        std::size_t n = std::min<std::size_t>(65536, expected_.size() - got.size());
        if (!c.recv_exact(n, &part)) break;
        got.insert(got.end(), part.begin(), part.end());
        sleep_ms(1);  // the client's own pace: slower than the bridge writes, well within the
                      // linger
    }
    EXPECT_EQ(got.size(), expected_.size()) << "the connection was reset under the client";
    EXPECT_TRUE(got == expected_);
    // Then the end of the stream, not a reset.
    std::uint8_t byte;
    ASSERT_EQ(sock_wait_readable(c.sock(), WAIT_MS), 1);
    EXPECT_EQ(sock_recv(c.sock(), &byte, 1), 0);
    go = 0;
    sender.join();
    EXPECT_TRUE(wait_frame(id, CMD_CLOSE));
    EXPECT_EQ(frames_of(id, CMD_CLOSE), 1);
    EXPECT_EQ(log.count_prefix("[E]"), 0) << log.dump();
}
