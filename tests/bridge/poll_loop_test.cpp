// The bridge running by itself over the simulated bus: phones opened as they come, channels
// that end with the phone and start again with the next one, devices that cannot be used
// skipped, and the run's stop.
#include "poll_fixture.h"

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/attach_step.h"
#include "bridge/channel.h"
#include "base/run_state.h"
#include "bridge/listener.h"
#include "bridge/poll_clock.h"
#include "bridge/poll_loop.h"
#include "driver/handled_devices.h"
#include "wdi_scripted.h"
#include "platform/platform.h"

using usbsim::Bytes;
using usbsim::EchoApp;
using usbsim::FrameApp;

namespace {

const char *const CHANNEL_DOWN = "[I] usb channel down, reconnecting...";

usbsim::PhoneSpec accessory_phone(std::shared_ptr<usbsim::App> app) {
    usbsim::PhoneSpec spec;
    spec.app = std::move(app);
    return spec;
}

// 18D1:2D00 with one accessory interface at alternate setting 0, endpoints 0x81 and 0x01.
usbsim::DeviceSpec accessory_device(std::shared_ptr<usbsim::App> app) {
    usbsim::DeviceSpec d;
    d.vid = 0x18D1;
    d.pid = 0x2D00;
    d.interfaces = {
        usbsim::vendor_interface(0xFF, 0, {usbsim::bulk_in(0x81), usbsim::bulk_out(0x01)})};
    d.app = std::move(app);
    return d;
}

// Sends `b` and reads the echo back; false on any shortfall.
bool echo_round_trip(Client *c, const Bytes &b) {
    Bytes back;
    return c->send_all(b) && c->recv_exact(b.size(), &back) && back == b;
}

}  // namespace

class PollLoop : public PollLoopTest {};

TEST_F(PollLoop, UnplugMidTransferClosesClientsAndPortAndTheReplugGoesOnWithTheNextIds) {
    auto app = std::make_shared<EchoApp>();
    int dev = usbsim::plug_accessory(accessory_phone(app));
    run();
    ASSERT_TRUE(wait_listening()) << log.dump();
    EXPECT_EQ(log.count("[I] accessory device open: EP IN 0x81, EP OUT 0x01"), 1);

    std::uint32_t base = g_nextConnId.load();
    Client a, b;
    ASSERT_EQ(open_client(&a, *app), base + 1);
    ASSERT_EQ(open_client(&b, *app), base + 2);
    EXPECT_TRUE(echo_round_trip(&a, pattern(100000, 1)));

    // a streams while b waits; the cable is pulled while a's bytes are on their way.
    std::atomic<int> sending{1};
    std::thread sender([&] {
        Bytes chunk = pattern(16384, 2);
        while (sending && a.send_all(chunk)) {
        }
    });
    std::thread drainer([&] {
        Bytes got;
        while (sending && a.recv_exact(16384, &got, 200)) {
        }
    });
    // Not ASSERT: the threads must be joined whatever happens.
    EXPECT_TRUE(usbsim::wait_until([&] { return app->out_bytes() > 1000000; }, WAIT_MS));
    usbsim::unplug(dev);
    EXPECT_TRUE(wait_channel_down()) << log.dump();
    EXPECT_TRUE(b.wait_closed());
    sending = 0;
    sender.join();
    drainer.join();
    EXPECT_TRUE(a.wait_closed());
    Client refused;
    EXPECT_FALSE(refused.connect(port)) << "the port still listens without a phone";

    // Plugged in again: a new channel whose clients take the next ids.
    auto app2 = std::make_shared<EchoApp>();
    usbsim::plug_accessory(accessory_phone(app2));
    ASSERT_TRUE(wait_listening(2)) << log.dump();
    Client c;
    EXPECT_EQ(open_client(&c, *app2), base + 3);
    EXPECT_TRUE(echo_round_trip(&c, pattern(50000, 3)));
    EXPECT_EQ(app2->protocol_errors(), 0);
    EXPECT_EQ(stop(), 0);
}

// Requests of `kind` the phone has been sent.
int requests(int phone, std::uint8_t kind) {
    int n = 0;
    for (const usbsim::ControlRequest &r : usbsim::phone_requests(phone))
        n += r.bRequest == kind;
    return n;
}

// The whole way: a phone plugged in as it comes out of the pocket is switched into accessory
// mode, comes back at a new address, is opened, and carries data in both directions.
TEST_F(PollLoop, PhonePluggedInNormalModeIsSwitchedOpenedAndCarriesDataBothWays) {
    auto app = std::make_shared<EchoApp>();
    usbsim::PhoneSpec spec;
    spec.app = app;
    int phone = usbsim::plug_phone(spec);
    run();
    ASSERT_TRUE(wait_listening()) << log.dump();
    EXPECT_GT(usbsim::phone_device(phone), phone) << "opened at its accessory-mode address";
    EXPECT_EQ(requests(phone, usbsim::AOA_START), 1);
    EXPECT_FALSE(usbsim::phone_strings(phone).empty());

    Client c;
    std::uint32_t id = open_client(&c, *app);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(echo_round_trip(&c, pattern(200000, 8)));
    // The phone speaks first too.
    Bytes hello = pattern(3000, 9), got;
    app->send(id, usbsim::SIM_CMD_DATA, hello);
    ASSERT_TRUE(c.recv_exact(hello.size(), &got));
    EXPECT_EQ(got, hello);
}

// 18D1:2D02 and 2D03 are Google products but not accessory mode: they go to the handshake,
// which switches them, and only then are they opened.
TEST_F(PollLoop, GoogleProductsOutsideAccessoryModeGoToTheHandshake) {
    run();
    int channels = 0;
    for (std::uint16_t pid : {0x2D02, 0x2D03}) {
        SCOPED_TRACE(pid);
        channels++;
        usbsim::PhoneSpec spec;
        spec.vid = 0x18D1;
        spec.pid = pid;
        spec.app = std::make_shared<FrameApp>();
        int phone = usbsim::plug_phone(spec);
        ASSERT_TRUE(wait_listening(channels)) << log.dump();
        EXPECT_EQ(requests(phone, usbsim::AOA_GET_PROTOCOL), 1);
        EXPECT_EQ(usbsim::calls(phone, usbsim::Call::ClaimInterface), 0) << "not opened as is";
        usbsim::unplug_phone(phone);
        ASSERT_TRUE(wait_channel_down(channels));
    }
}

// A phone whose handshake fails is asked again only once its position has cooled down: tried
// when the clock read 100, it is left alone up to second 159 and tried again at 160.
TEST_F(PollLoop, HandshakeOfAPositionAtMostOnceAMinute) {
    set_seconds(100);
    usbsim::PhoneSpec spec;
    spec.aoa_protocol = -1;  // no accessory support: the handshake fails every time
    int phone = usbsim::plug_phone(spec);
    run();
    ASSERT_TRUE(usbsim::wait_until([&] { return requests(phone, usbsim::AOA_GET_PROTOCOL) == 1; },
                                   WAIT_MS));
    // The attempt's time is read once it has returned: its pass ends before the clock moves.
    ASSERT_TRUE(wait_passes(1));
    set_seconds(159);
    ASSERT_TRUE(wait_passes(5));
    EXPECT_EQ(requests(phone, usbsim::AOA_GET_PROTOCOL), 1);
    set_seconds(160);
    EXPECT_TRUE(usbsim::wait_until([&] { return requests(phone, usbsim::AOA_GET_PROTOCOL) == 2; },
                                   WAIT_MS));
    ASSERT_TRUE(wait_passes(5));
    EXPECT_EQ(requests(phone, usbsim::AOA_GET_PROTOCOL), 2);
    // Another device is not held up by that position's cooldown.
    usbsim::PhoneSpec other = spec;
    other.bus = 2;
    int second = usbsim::plug_phone(other);
    EXPECT_TRUE(usbsim::wait_until([&] { return requests(second, usbsim::AOA_GET_PROTOCOL) == 1; },
                                   WAIT_MS));
}

// The driver scan runs in the first pass at or after second 30 of the system's uptime, then
// whenever 30 more seconds have passed; its time is taken from the same clock.
TEST_F(PollLoop, FirstDriverScanAtSecondThirtyOfUptimeThenEveryThirtySeconds) {
    wdi_scripted::set_winusb_supported(1);  // a system with a driver database, empty here
    g_lastWdiScanTick = 0;
    set_seconds(10);
    run();
    auto scans = [] { return wdi_scripted::calls(wdi_scripted::Call::CreateList); };
    struct Step {
        std::uint32_t seconds;
        int scans;
    } const steps[] = {{10, 0}, {29, 0}, {30, 1}, {45, 1}, {59, 1}, {60, 2}, {200, 3}, {229, 3}};
    for (const Step &st : steps) {
        SCOPED_TRACE(st.seconds);
        set_seconds(st.seconds);
        EXPECT_TRUE(usbsim::wait_until([&] { return scans() == st.scans; }, WAIT_MS));
        ASSERT_TRUE(wait_passes(3));
        EXPECT_EQ(scans(), st.scans);
    }
    EXPECT_EQ(g_lastWdiScanTick, 200u);
}

// A pass whose device list cannot be read only pauses: no driver scan, even when one is due.
TEST_F(PollLoop, NoDriverScanInAPassWhoseDeviceListFailed) {
    wdi_scripted::set_winusb_supported(1);
    set_seconds(2000);  // due since second 1030
    usbsim::inject(usbsim::BUS, usbsim::Call::GetDeviceList, LIBUSB_ERROR_NO_MEM);
    run();
    ASSERT_TRUE(wait_passes(5));
    EXPECT_EQ(wdi_scripted::calls(wdi_scripted::Call::CreateList), 0);
    usbsim::clear_faults(usbsim::BUS);
    EXPECT_TRUE(usbsim::wait_until(
        [] { return wdi_scripted::calls(wdi_scripted::Call::CreateList) == 1; }, WAIT_MS));
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

// In the pass that opens a phone, a due scan runs before the channel starts.
TEST_F(PollLoop, DueScanRunsBeforeTheChannelOfThePassThatOpenedThePhone) {
    wdi_scripted::set_winusb_supported(1);
    wdi_scripted::set_records({{0x18D1, 0x4EE7, 0, "Pixel 8", "WinUSB", "USB\\VID_18D1&PID_4EE7"}});
    set_seconds(2000);
    usbsim::plug_accessory(accessory_phone(std::make_shared<FrameApp>()));
    run();
    ASSERT_TRUE(wait_listening()) << log.dump();
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 5u) << log.dump();
    EXPECT_EQ(lines[1], "[I] accessory device open: EP IN 0x81, EP OUT 0x01");
    EXPECT_EQ(lines[2], "[I] [wdi] Android device 18D1:4EE7 already has WinUSB");
    EXPECT_EQ(lines[3], fmt("[I] phone at USB 1 (no serial number) served on port %d", port));
    EXPECT_EQ(lines[4], listening_line());
}

// A reader of the last channel held with bytes in hand is let go and joined by that channel's
// end, before the poll loop opens the next phone: nothing of it reaches the next phone.
TEST_F(PollLoop, LateReaderOfAnEndedChannelSendsNothingToTheNextPhone) {
    auto first = std::make_shared<FrameApp>();
    int dev = usbsim::plug_accessory(accessory_phone(first));
    run();
    ASSERT_TRUE(wait_listening()) << log.dump();
    Client old;
    std::uint32_t oldId = open_client(&old, *first);
    ASSERT_NE(oldId, 0u);
    // The reader takes these bytes and is held before it hands them on.
    conn_inject_hold_reader();
    ASSERT_TRUE(old.send_all(Bytes{1, 2, 3}));
    ASSERT_TRUE(usbsim::wait_until([] { return conn_held_readers() == 1; }, WAIT_MS));
    usbsim::unplug(dev);
    ASSERT_TRUE(wait_channel_down()) << log.dump();
    EXPECT_EQ(conn_thread_count(), 0) << "the ended channel's threads were joined";

    // The next phone comes and a client of its own is carried.
    auto next = std::make_shared<EchoApp>();
    usbsim::plug_accessory(accessory_phone(next));
    ASSERT_TRUE(wait_listening(2)) << log.dump();
    Client c;
    std::uint32_t nextId = open_client(&c, *next);
    ASSERT_NE(nextId, 0u);
    ASSERT_TRUE(echo_round_trip(&c, pattern(1000, 10)));
    EXPECT_EQ(conn_held_readers(), 0) << "the old channel's end let its held reader go";
    conn_inject_release_reader();
    ASSERT_TRUE(echo_round_trip(&c, pattern(1000, 11)));
    for (const usbsim::Frame &f : next->frames()) {
        if (f.id == 0 && f.cmd == CMD_DATA) continue;  // the probe that starts every channel
        EXPECT_EQ(f.id, nextId) << "command " << int(f.cmd) << " of connection " << f.id;
    }
    EXPECT_EQ(next->protocol_errors(), 0);
}

// The accessory endpoints may sit at alternate setting 1; setting 0 is the interface's own and
// is never selected.
TEST_F(PollLoop, AccessoryInterfaceIsOpenedAtTheAlternateSettingThatCarriesIt) {
    for (bool alt1 : {false, true}) {
        SCOPED_TRACE(alt1 ? "alt 1" : "alt 0");
        auto app = std::make_shared<EchoApp>();
        usbsim::PhoneSpec spec = accessory_phone(app);
        spec.accessory_alt1_only = alt1;
        spec.ep_in = 0x85;
        spec.ep_out = 0x06;
        int dev = usbsim::plug_accessory(spec);
        int channels = log.count(listening_line());
        if (!running()) run();
        ASSERT_TRUE(wait_listening(channels + 1)) << log.dump();
        EXPECT_EQ(usbsim::calls(dev, usbsim::Call::SetAltSetting), alt1 ? 1 : 0);
        EXPECT_EQ(usbsim::calls(dev, usbsim::Call::ClaimInterface), 1);
        Client c;
        ASSERT_NE(open_client(&c, *app), 0u);
        EXPECT_TRUE(echo_round_trip(&c, pattern(20000, 4)));
        usbsim::unplug(dev);
        ASSERT_TRUE(wait_channel_down(channels + 1));
    }
    EXPECT_EQ(log.count("[I] accessory device open: EP IN 0x85, EP OUT 0x06"), 2);
}

// A device in accessory mode without a usable accessory interface is left alone every pass,
// without a line, and never handed to the handshake.
TEST_F(PollLoop, AccessoryWithoutAQualifyingInterfaceIsSkippedSilently) {
    using usbsim::bulk_in;
    using usbsim::bulk_out;
    using usbsim::interrupt_in;
    struct Case {
        const char *name;
        std::vector<usbsim::Endpoint> eps;
        std::uint8_t subcls;
    };
    const Case cases[] = {
        {"bulk IN only", {bulk_in(0x81), bulk_in(0x82)}, 0xFF},
        {"bulk OUT only", {bulk_out(0x01), bulk_out(0x02)}, 0xFF},
        {"one endpoint", {bulk_in(0x81)}, 0xFF},
        {"interrupt IN beside bulk OUT", {interrupt_in(0x81), bulk_out(0x01)}, 0xFF},
        {"subclass not 0xFF", {bulk_in(0x81), bulk_out(0x01)}, 0x42},
    };
    std::vector<int> devs;
    for (const Case &c : cases) {
        usbsim::DeviceSpec d;
        d.vid = 0x18D1;
        d.pid = 0x2D00;
        d.interfaces = {usbsim::vendor_interface(c.subcls, 0, c.eps)};
        d.app = std::make_shared<FrameApp>();
        devs.push_back(usbsim::plug(d));
    }
    // So does one whose configuration cannot be read at all.
    usbsim::DeviceSpec unreadable = accessory_device(std::make_shared<FrameApp>());
    unreadable.active_config_fails = LIBUSB_ERROR_IO;
    unreadable.config0_fails = LIBUSB_ERROR_IO;
    devs.push_back(usbsim::plug(unreadable));
    run();
    ASSERT_TRUE(wait_passes(3));
    for (std::size_t i = 0; i < devs.size(); i++) {
        SCOPED_TRACE(i < sizeof cases / sizeof cases[0] ? cases[i].name : "unreadable");
        EXPECT_EQ(usbsim::calls(devs[i], usbsim::Call::Open), 0);
        EXPECT_EQ(usbsim::calls(devs[i], usbsim::Call::ControlTransfer), 0);
    }
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

// The active configuration is read first; a device that has none readable is opened through
// its first configuration.
TEST_F(PollLoop, AccessoryWhoseActiveConfigurationCannotBeReadIsOpenedThroughTheFirst) {
    auto app = std::make_shared<EchoApp>();
    usbsim::DeviceSpec d = accessory_device(app);
    d.active_config_fails = LIBUSB_ERROR_NOT_FOUND;
    int dev = usbsim::plug(d);
    run();
    ASSERT_TRUE(wait_listening()) << log.dump();
    EXPECT_EQ(usbsim::calls(dev, usbsim::Call::GetConfigDescriptor), 1);
    Client c;
    ASSERT_NE(open_client(&c, *app), 0u);
    EXPECT_TRUE(echo_round_trip(&c, pattern(1000, 5)));
}

// A phone that cannot be claimed, or whose alternate setting cannot be selected, is closed again
// with one line each pass, and tried again in the next.
TEST_F(PollLoop, AccessoryThatCannotBeClaimedOrSetUpIsClosedAndTriedAgainEveryPass) {
    struct Case {
        const char *name;
        bool alt1;
        usbsim::Call call;
        std::string line;
    };
    const Case cases[] = {
        {"claim", false, usbsim::Call::ClaimInterface,
         "[E] failed to claim interface 0: LIBUSB_ERROR_BUSY (-6)"},
        {"alt setting", true, usbsim::Call::SetAltSetting,
         "[E] failed to select interface 0 alt 1: LIBUSB_ERROR_BUSY (-6)"},
    };
    run();
    int channels = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        channels++;
        driver_devices_reset();
        usbsim::PhoneSpec spec = accessory_phone(std::make_shared<FrameApp>());
        spec.accessory_alt1_only = c.alt1;
        int dev = usbsim::plug_accessory(spec);
        usbsim::inject(dev, c.call, LIBUSB_ERROR_BUSY, 3);
        // Three passes fail, the fourth opens it.
        ASSERT_TRUE(log.wait_for(c.line, 3)) << log.dump();
        ASSERT_TRUE(wait_listening(channels)) << log.dump();
        EXPECT_EQ(log.count(c.line), 3);
        EXPECT_EQ(usbsim::calls(dev, usbsim::Call::Open), 4);
        EXPECT_EQ(usbsim::calls(dev, usbsim::Call::Close), 3);
        // Released only where it had been claimed.
        EXPECT_EQ(usbsim::calls(dev, usbsim::Call::ReleaseInterface), c.alt1 ? 3 : 0);
        // A phone that cannot be claimed may lack a driver; a setting that cannot be selected
        // is not the driver's doing.
        EXPECT_EQ(driver_pid_marked(0x18D1, 0x2D00), c.alt1 ? 0 : 1);
        usbsim::unplug(dev);
        ASSERT_TRUE(wait_channel_down(channels));
    }
}

// A phone in accessory mode that cannot be opened goes to driver provisioning, and is tried
// again every pass; it never goes to the handshake. Where no driver can be installed, a user
// without access is told once how to get it.
TEST_F(PollLoop, AccessoryThatCannotBeOpenedGoesToDriverProvisioning) {
    struct Case {
        const char *name;
        int winusb;  // the system installs drivers
        std::uint16_t pid;
        int error;
        std::string line;
    };
    const Case cases[] = {
        {"no access on Linux", 0, 0x2D04, LIBUSB_ERROR_ACCESS,
         "[E] usb device 18D1:2D04: this user has no access; the udev rule 70-varcelle.rules "
         "shipped with varcelle grants it"},
        {"no driver on Windows", 1, 0x2D01, LIBUSB_ERROR_NOT_SUPPORTED,
         "[I] device 18D1:2D01 already has a compatible WinUSB/libusb driver"},
    };
    run();
    int channels = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        channels++;
        wdi_scripted::set_winusb_supported(c.winusb);
        // On Windows the database says the pair has its driver, so nothing is installed here;
        // Linux has no database.
        if (c.winusb)
            wdi_scripted::set_records({{0x18D1, c.pid, 0, "Android Accessory Interface", "WinUSB",
                                        "USB\\VID_18D1&PID_2D01&MI_00"}});
        else
            wdi_scripted::set_records({});
        usbsim::PhoneSpec spec = accessory_phone(std::make_shared<FrameApp>());
        spec.accessory_pid = c.pid;
        int dev = usbsim::plug_accessory(spec);
        usbsim::inject(dev, usbsim::Call::Open, c.error, 3);
        ASSERT_TRUE(wait_listening(channels)) << log.dump();
        EXPECT_EQ(usbsim::calls(dev, usbsim::Call::Open), 4);
        EXPECT_EQ(log.count(c.line), 1) << log.dump();
        EXPECT_EQ(driver_pid_marked(0x18D1, c.pid), 1);
        EXPECT_EQ(usbsim::calls(dev, usbsim::Call::ControlTransfer), 0);
        usbsim::unplug(dev);
        ASSERT_TRUE(wait_channel_down(channels));
    }
    EXPECT_EQ(wdi_scripted::calls(wdi_scripted::Call::Install), 0);
}

// The listener cannot be had: the phone is opened once and kept while the port is tried again
// quietly; one line says why, and a stop ends the wait and the channel.
TEST_F(PollLoop, PortInUseKeepsThePhoneOpenAndIsSaidOnce) {
    struct QuickRetries {
        QuickRetries() { listener_retry_set(20); }
        ~QuickRetries() { listener_retry_set(LISTEN_RETRY_MS); }
    } quick;
    sock_t taken = sock_tcp4();
    ASSERT_NE(taken, SOCK_INVALID);
    ASSERT_EQ(sock_bind4(taken, "127.0.0.1", port), 0);
    ASSERT_EQ(sock_listen(taken, 1), 0);
    int dev = usbsim::plug_accessory(accessory_phone(std::make_shared<FrameApp>()));
    int attempts = listener_attempts();
    run();
    EXPECT_TRUE(usbsim::wait_until([&] { return listener_attempts() >= attempts + 5; }, WAIT_MS));
    EXPECT_EQ(log.count_prefix(fmt("[E] bind :%d failed: ", port)), 1) << log.dump();
    EXPECT_EQ(log.count_prefix(fmt("[E] cannot listen on 127.0.0.1:%d: ", port)), 1) << log.dump();
    EXPECT_EQ(log.count_prefix("[I] accessory device open"), 1) << "opened once";
    EXPECT_EQ(usbsim::calls(dev, usbsim::Call::Open), 1);
    EXPECT_EQ(stop(), 0);
    sock_close(taken);
    EXPECT_EQ(log.count(CHANNEL_DOWN), 1) << log.dump();
    EXPECT_EQ(usbsim::calls(dev, usbsim::Call::Open), usbsim::calls(dev, usbsim::Call::Close));
}

// The pause between passes ends on a stop request: however long it is, it holds no stop up.
TEST_F(PollLoop, APauseEndsOnAStopRequest) {
    poll_pause_set(10u * 60 * 1000);
    run();
    ASSERT_TRUE(usbsim::wait_until([] { return usbsim::calls(usbsim::Call::GetDeviceList) >= 1; },
                                   WAIT_MS));
    EXPECT_EQ(stop(), 0) << "the ten-minute pause outlasted the stop";
}

// A stop during a channel: the accept loop's wait, the last USB read and the pause, about three
// seconds at most with the real pause; the channel reports its end before "bye".
TEST_F(PollLoop, StopDuringAChannelEndsTheRunWithinAboutThreeSeconds) {
    poll_pause_set(POLL_SLEEP_MS);
    auto app = std::make_shared<EchoApp>();
    usbsim::plug_accessory(accessory_phone(app));
    run();
    ASSERT_TRUE(wait_listening()) << log.dump();
    Client c;
    ASSERT_NE(open_client(&c, *app), 0u);
    std::uint32_t start = tick_ms();
    EXPECT_EQ(stop(), 0);
    std::uint32_t took = tick_ms() - start;
    EXPECT_LT(took, 4000u) << "three seconds and one of slack for a busy machine";
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], CHANNEL_DOWN);
    EXPECT_EQ(lines.back(), "[I] bye");
    EXPECT_TRUE(c.wait_closed());
}

// The cooldown table on its own: a position tried at second 100 waits up to 159; a full table
// gives up its oldest entry, the lowest index among equals.
TEST(TriedTable, CooldownEndsAfterSixtySecondsAndTheOldestEntryIsReplaced) {
    memset(g_tried, 0, sizeof g_tried);
    tried_record(1, 5, 100);
    struct {
        std::uint8_t bus, address;
        std::uint32_t now;
        int recent;
    } const cases[] = {
        {1, 5, 100, 1}, {1, 5, 159, 1}, {1, 5, 160, 0}, {1, 5, 99, 0},  // earlier: wrapped, old
        {1, 6, 120, 0}, {2, 5, 120, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tried_recently(c.bus, c.address, c.now), c.recent)
            << int(c.bus) << ":" << int(c.address) << " at " << c.now;

    // Unused entries (time 0) go first, in index order.
    EXPECT_EQ(g_tried[0].address, 5);
    for (int i = 1; i < TRIED_MAX; i++)
        tried_record(1, static_cast<std::uint8_t>(10 + i), i < 32 ? 300 : 200);
    EXPECT_EQ(g_tried[TRIED_MAX - 1].address, 10 + TRIED_MAX - 1);
    tried_record(3, 1, 400);  // the oldest is entry 0, at 100
    EXPECT_EQ(g_tried[0].bus, 3);
    tried_record(3, 2, 400);  // then the first of the entries at 200
    EXPECT_EQ(g_tried[32].bus, 3);
    EXPECT_EQ(g_tried[32].address, 2);
    tried_record(3, 3, 400);
    EXPECT_EQ(g_tried[33].address, 3);
    EXPECT_EQ(tried_recently(1, 5, 120), 0) << "its entry was replaced";

    // After the millisecond tick count wraps (at 4294967 s) a time from before counts as old.
    memset(g_tried, 0, sizeof g_tried);
    tried_record(1, 7, 4294960);
    EXPECT_EQ(tried_recently(1, 7, 4294966), 1);
    EXPECT_EQ(tried_recently(1, 7, 5), 0);
    memset(g_tried, 0, sizeof g_tried);
}
