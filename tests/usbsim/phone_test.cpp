// The phone model: the accessory requests, re-enumeration, and a whole life on the bus.
#include "sim_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace usbsim;

namespace {

// Drives a simulated phone through libusb calls and checks what it answers, what it records and
// when it is on the bus. The fixture's helpers send the accessory requests over an open handle; a
// successful start request takes the phone off the bus, and it comes back later as another device
// with a new id. A test therefore keeps two ids apart: the one from plug_phone, which goes on
// naming the phone and its records, and the one from wait_phone_accessory, which names the device
// now on the bus. Handles opened before the start are useless afterwards and are closed before the
// new device is opened.
struct Phone : SimTest {
    // Folds three outcomes into one int: the version on a full two-byte answer, libusb's negative
    // code on failure, and -100 - r on a short one. One byte gives -101 and none gives -100, below
    // libusb's own codes, which end at -99.
    int get_protocol(libusb_device_handle *h) {
        // The fill makes an unwritten buffer visible: a transfer that claimed two bytes without
        // storing them would read as 0xEEEE, which no test expects.
        unsigned char v[2] = {0xEE, 0xEE};
        int r = libusb_control_transfer(h, 0xC0, AOA_GET_PROTOCOL, 0, 0, v, 2, 2000);
        // The low byte comes first, and the shift binds tighter than the or: bytes 2, 0 give 2.
        return r == 2 ? v[0] | v[1] << 8 : (r < 0 ? r : -100 - r);
    }
    // The terminating zero is sent as well, so success returns strlen + 1: "abc" gives 4. The
    // length goes into 16 bits, so a text must stay below 65535 bytes.
    int send_string(libusb_device_handle *h, int index, const char *text) {
        // libusb takes a non-const buffer for both directions; request type 0x40 is host to
        // device, so the text is only read.
        auto *p = reinterpret_cast<unsigned char *>(const_cast<char *>(text));
        return libusb_control_transfer(h, 0x40, AOA_SEND_STRING, 0,
                                       static_cast<std::uint16_t>(index), p,
                                       static_cast<std::uint16_t>(std::strlen(text) + 1), 2000);
    }
    // There is no data stage, so success is 0, not a byte count, and a failure is a negative
    // libusb code.
    int request(libusb_device_handle *h, int req, int value = 0) {
        return libusb_control_transfer(h, 0x40, static_cast<std::uint8_t>(req),
                                       static_cast<std::uint16_t>(value), 0, nullptr, 0, 2000);
    }
};

// The first qualifying accessory setting of a configuration, as a host would look for it.
struct AccessoryIface {
    // A negative iface means that nothing was found; find_accessory also uses it to tell whether
    // its result is still open.
    int iface = -1, alt = -1;
    unsigned char in = 0, out = 0;
};

// Returns numbers and endpoint addresses by value, so the caller may free the configuration
// straight afterwards. When nothing qualifies, iface and alt stay -1 and both endpoints 0.
AccessoryIface find_accessory(const libusb_config_descriptor *c) {
    AccessoryIface r;
    for (int i = 0; i < c->bNumInterfaces; i++)
        for (int a = 0; a < c->interface[i].num_altsetting; a++) {
            const libusb_interface_descriptor &d = c->interface[i].altsetting[a];
            // The subclass check matters: the phone's ADB interface in normal mode has subclass
            // 0x42 and must not be taken for the accessory one.
            if (d.bInterfaceClass != 0xFF || d.bInterfaceSubClass != 0xFF) continue;
            // Zero can stand for "none yet" because endpoint 0 is the control endpoint and is
            // never a bulk one.
            unsigned char in = 0, out = 0;
            for (int e = 0; e < d.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor &ep = d.endpoint[e];
                // The low two bits of bmAttributes hold the transfer type; the higher bits are
                // masked off.
                if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                // Bit 7 of the address is the direction: 0x81 is IN, 0x01 is OUT. The first bulk
                // endpoint of each direction is kept.
                if (ep.bEndpointAddress & 0x80)
                    in = in ? in : ep.bEndpointAddress;
                else
                    out = out ? out : ep.bEndpointAddress;
            }
            // Both directions are required, so a setting without bulk endpoints is passed over and
            // a later one can win. The r.iface test keeps the first match while the loops run on.
            if (in && out && r.iface < 0)
                r = AccessoryIface{d.bInterfaceNumber, d.bAlternateSetting, in, out};
        }
    return r;
}

}  // namespace

TEST_F(Phone, WholeLifeFromNormalModeToAccessoryToUnplugDuringARead) {
    auto app = std::make_shared<EchoApp>();
    PhoneSpec spec;
    spec.vid = 0x04E8;
    spec.pid = 0x6860;
    spec.aoa_protocol = 2;
    spec.app = app;
    int ph = plug_phone(spec);

    // Normal mode: its own identity and interfaces (MTP and ADB).
    libusb_device *d = find(ph);
    ASSERT_NE(d, nullptr);
    libusb_device_descriptor dd;
    ASSERT_EQ(libusb_get_device_descriptor(d, &dd), 0);
    EXPECT_EQ(dd.idVendor, 0x04E8);
    EXPECT_EQ(dd.idProduct, 0x6860);
    libusb_config_descriptor *c = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(d, &c), 0);
    ASSERT_EQ(c->bNumInterfaces, 2);
    EXPECT_EQ(c->interface[0].altsetting[0].bInterfaceClass, 0x06);
    EXPECT_EQ(c->interface[1].altsetting[0].bInterfaceSubClass, 0x42);
    libusb_free_config_descriptor(c);
    // Kept to show later that the phone came back at a different address, not merely with
    // different ids.
    int normal_address = libusb_get_device_address(d);

    // The handshake.
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(libusb_open(d, &h), 0);
    // Drops the reference that find() took; the open handle keeps the device alive by itself.
    libusb_unref_device(d);
    EXPECT_EQ(get_protocol(h), 2);
    // The array position is the string index sent to the phone. The third text is not plain ASCII,
    // so lengths count bytes: as UTF-8 it has 11 + 2 * 3 = 17, and 18 are sent.
    const char *strings[] = {"org.example.varcelle", "Varcelle",    "DorvantaUSB配件", "1.0",
                             "https://example.org",  "VARCELLE0001"};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(send_string(h, i, strings[i]), static_cast<int>(std::strlen(strings[i]) + 1));
    EXPECT_EQ(request(h, AOA_SET_AUDIO_MODE, 0), 0);
    EXPECT_EQ(request(h, AOA_START), 0);
    EXPECT_FALSE(present(ph)) << "the phone leaves the bus after the start request";
    // The old handle stays valid to call but its device is gone. This request is still recorded
    // and becomes the tenth entry checked below.
    EXPECT_EQ(get_protocol(h), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);

    // The records belong to the phone, not to its place on the bus, so they can be read with the
    // first id while it is away.
    std::vector<ControlRequest> reqs = phone_requests(ph);
    // One version request, six strings, audio mode, start, and the late version request make ten.
    ASSERT_EQ(reqs.size(), 10u);
    EXPECT_EQ(reqs[0].bmRequestType, 0xC0);
    EXPECT_EQ(reqs[0].bRequest, AOA_GET_PROTOCOL);
    EXPECT_EQ(reqs[0].wLength, 2);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(reqs[1 + i].bmRequestType, 0x40);
        EXPECT_EQ(reqs[1 + i].bRequest, AOA_SEND_STRING);
        EXPECT_EQ(reqs[1 + i].wIndex, i);
        EXPECT_EQ(reqs[1 + i].wLength, std::strlen(strings[i]) + 1);
    }
    EXPECT_EQ(reqs[7].bRequest, AOA_SET_AUDIO_MODE);
    EXPECT_EQ(reqs[8].bRequest, AOA_START);
    EXPECT_EQ(reqs[9].result, LIBUSB_ERROR_NO_DEVICE) << "the request after it left";
    std::vector<SentString> ss = phone_strings(ph);
    ASSERT_EQ(ss.size(), 6u);
    EXPECT_EQ(ss[2].index, 2);
    // The range runs one past strlen, so the stored bytes must include the terminating zero.
    EXPECT_EQ(ss[2].bytes, Bytes(strings[2], strings[2] + std::strlen(strings[2]) + 1));
    EXPECT_EQ(ss[3].length, 4) << "\"1.0\" with its zero byte";
    EXPECT_EQ(phone_audio_mode(ph), 0);

    // Accessory mode: 0x18D1:0x2D00 at a new address, with the accessory interface.
    int acc = wait_phone_accessory(ph, 10000);
    // Device ids start at 1, so a positive result means that a device came back within the limit.
    ASSERT_GT(acc, 0);
    EXPECT_NE(acc, ph);
    EXPECT_NE(address(acc), normal_address);
    d = find(acc);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(libusb_get_device_descriptor(d, &dd), 0);
    EXPECT_EQ(dd.idVendor, 0x18D1);
    EXPECT_EQ(dd.idProduct, 0x2D00);
    ASSERT_EQ(libusb_get_active_config_descriptor(d, &c), 0);
    AccessoryIface ai = find_accessory(c);
    libusb_free_config_descriptor(c);
    ASSERT_EQ(ai.iface, 0);
    EXPECT_EQ(ai.alt, 0);
    ASSERT_EQ(libusb_open(d, &h), 0);
    libusb_unref_device(d);
    // Bulk endpoints are looked up only among interfaces claimed through the same handle, so the
    // claim must come before the transfers.
    ASSERT_EQ(libusb_claim_interface(h, ai.iface), 0);

    // Bulk data both ways through the echoing app: one frame out, the same frame back (after
    // the OPEN that makes the id one the app holds).
    Bytes open = encode_frame(2, SIM_CMD_OPEN);
    Bytes frame = encode_frame(2, SIM_CMD_DATA, Bytes{'h', 'i'});
    int got = 0;
    ASSERT_EQ(
        libusb_bulk_transfer(h, ai.out, open.data(), static_cast<int>(open.size()), &got, 3000), 0);
    ASSERT_EQ(
        libusb_bulk_transfer(h, ai.out, frame.data(), static_cast<int>(frame.size()), &got, 3000),
        0);
    EXPECT_EQ(got, static_cast<int>(frame.size()));
    unsigned char buf[65536];
    ASSERT_EQ(libusb_bulk_transfer(h, ai.in, buf, sizeof buf, &got, 3000), 0);
    // An exact match also shows that nothing for the OPEN frame came back ahead of the data.
    EXPECT_EQ(Bytes(buf, buf + got), frame);

    // Unplugged in the middle of a blocked read.
    std::atomic<int> result{1};
    std::thread reader([&] {
        int n = 0;
        // A time-out of 0 means no limit, so only the unplug can end this read.
        result = libusb_bulk_transfer(h, ai.in, buf, sizeof buf, &n, 0);
    });
    // The echo was the first BulkIn call on this device, so a count of 2 means the reader has made
    // its call. Unplugging earlier would test a read begun on an absent device instead.
    ASSERT_TRUE(wait_until([&] { return calls(acc, Call::BulkIn) == 2; }, 10000));
    unplug_phone(ph);
    // The thread uses h, buf and result by reference, so it must end before the result is checked
    // and the handle closed.
    reader.join();
    EXPECT_EQ(result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(phone_device(ph), -1);
    EXPECT_EQ(libusb_release_interface(h, ai.iface), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
    // The three counts must all be back at zero: each handle, device reference and configuration
    // taken above has been given back, even though the device vanished while open.
    EXPECT_EQ(open_handles(), 0);
    EXPECT_EQ(device_refs(), 0);
    EXPECT_EQ(config_descriptors(), 0);
}

// Walks a table of versions with a fresh phone per row, since a successful start ends a phone's
// normal mode. Version 0 answers the version request but stalls the rest, 1 adds strings and
// start, and 2 adds audio mode. With -1 even the version request stalls.
TEST_F(Phone, ProtocolVersionDecidesWhichRequestsAreAnswered) {
    struct Case {
        int protocol;
        int get_protocol;  // what GET_PROTOCOL gives
        // The string column is a byte count: "x" and its zero make 2. The other two are 0 on
        // success.
        int string, audio, start;
    } cases[] = {
        {-1, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE},
        {0, 0, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE},
        {1, 1, 2, LIBUSB_ERROR_PIPE, 0},
        {2, 2, 2, 0, 0},
        {3, 3, 2, 0, 0},
    };
    for (const Case &k : cases) {
        PhoneSpec spec;
        spec.aoa_protocol = k.protocol;
        int ph = plug_phone(spec);
        libusb_device_handle *h = open(ph);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(get_protocol(h), k.get_protocol) << k.protocol;
        EXPECT_EQ(send_string(h, 0, "x"), k.string) << k.protocol;
        EXPECT_EQ(request(h, AOA_SET_AUDIO_MODE, 1), k.audio) << k.protocol;
        EXPECT_EQ(request(h, AOA_START), k.start) << k.protocol;
        // The phone must leave exactly when the start succeeded, so a refused start has to keep it
        // on the bus.
        EXPECT_EQ(present(ph), k.start != 0) << k.protocol;
        libusb_close(h);
        unplug_phone(ph);
    }
}

// Without a phone model behind the device nothing answers the request, and libusb reports a
// stalled control transfer as LIBUSB_ERROR_PIPE.
TEST_F(Phone, APlainDeviceStallsVendorRequests) {
    int id = plug(DeviceSpec());
    libusb_device_handle *h = open(id);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(get_protocol(h), LIBUSB_ERROR_PIPE);
    libusb_close(h);
}

TEST_F(Phone, InjectedRequestFaultsHitOnlyTheNamedRequest) {
    int ph = plug_phone(PhoneSpec());
    // The arguments after the id are the request, its wIndex (-1 for any), the result and how many
    // times it applies. A positive result is a short transfer, not an error.
    inject_control(ph, AOA_SEND_STRING, 3, LIBUSB_ERROR_IO, 1);
    inject_control(ph, AOA_GET_PROTOCOL, -1, 1, 1);  // a one-byte answer
    libusb_device_handle *h = open(ph);
    ASSERT_NE(h, nullptr);
    unsigned char v[2] = {0xEE, 0xEE};
    // Called directly because get_protocol would turn the one-byte answer into -101 and hide the
    // buffer.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, AOA_GET_PROTOCOL, 0, 0, v, 2, 2000), 1);
    EXPECT_EQ(v[0], 2) << "the short answer carries the real first byte";
    EXPECT_EQ(v[1], 0xEE);
    EXPECT_EQ(get_protocol(h), 2);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(send_string(h, i, "abc"), i == 3 ? LIBUSB_ERROR_IO : 4) << i;
    EXPECT_EQ(send_string(h, 3, "abc"), 4) << "one failure was asked for";
    std::vector<SentString> ss = phone_strings(ph);
    ASSERT_EQ(ss.size(), 6u) << "the failed string never reached the phone";
    // The strings arrived in the order 0, 1, 2, 4, 5, 3, so the fourth one stored has index 4.
    EXPECT_EQ(ss[3].index, 4);
    std::vector<ControlRequest> reqs = phone_requests(ph);
    ASSERT_EQ(reqs.size(), 9u);
    EXPECT_EQ(reqs[0].result, 1);
    // Two version requests fill entries 0 and 1, so string i is entry 2 + i and string 3 is entry
    // 5. Its data is recorded although the request failed.
    EXPECT_EQ(reqs[5].result, LIBUSB_ERROR_IO);
    EXPECT_EQ(reqs[5].data, (Bytes{'a', 'b', 'c', 0}));

    inject_control(ph, AOA_START, -1, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(request(h, AOA_START), LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(present(ph)) << "a failed start request leaves the phone in normal mode";
    libusb_close(h);
}

TEST_F(Phone, ARequestItIsToldToStallOrLeaveUnansweredFailsThatWay) {
    int ph = plug_phone(PhoneSpec());
    phone_answer(ph, AOA_SEND_STRING, 3, ControlAnswer::Stall, 1);
    phone_answer(ph, AOA_START, -1, ControlAnswer::NoAnswer, 1);
    libusb_device_handle *h = open(ph);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(send_string(h, i, "abc"), i == 3 ? LIBUSB_ERROR_PIPE : 4) << i;
    EXPECT_EQ(send_string(h, 3, "abc"), 4) << "one stall was asked for";

    // Unanswered: the transfer takes its whole time-out, and the phone stays in normal mode.
    auto start = std::chrono::steady_clock::now();
    // Called directly to use a 300 ms time-out in place of the helper's 2000 ms.
    EXPECT_EQ(libusb_control_transfer(h, 0x40, AOA_START, 0, 0, nullptr, 0, 300),
              LIBUSB_ERROR_TIMEOUT);
    // Only the lower bound is checked, because a busy machine may add any amount of delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(present(ph));
    EXPECT_EQ(request(h, AOA_START), 0) << "one silence was asked for";
    EXPECT_FALSE(present(ph));
    libusb_close(h);

    std::vector<SentString> ss = phone_strings(ph);
    ASSERT_EQ(ss.size(), 6u) << "the stalled string never reached the phone";
    EXPECT_EQ(ss[3].index, 4);
    std::vector<ControlRequest> reqs = phone_requests(ph);
    // Six strings, the repeated one and two starts make nine. No version request comes first here,
    // so string 3 is entry 3 and the starts are 7 and 8.
    ASSERT_EQ(reqs.size(), 9u);
    EXPECT_EQ(reqs[3].result, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(reqs[7].bRequest, AOA_START);
    EXPECT_EQ(reqs[7].result, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(reqs[8].result, 0);
}

// The wait leaves the bus free for other threads, and ends when the phone leaves; a time-out
// of 0 waits for nothing else.
TEST_F(Phone, AnUnansweredRequestEndsWhenThePhoneLeaves) {
    // Neither value can end the request soon: 0 has no limit and 60000 is a full minute. An early
    // return must come from the unplug.
    for (unsigned timeout : {0u, 60000u}) {
        int ph = plug_phone(PhoneSpec());
        phone_answer(ph, AOA_GET_PROTOCOL, -1, ControlAnswer::NoAnswer);
        libusb_device_handle *h = open(ph);
        ASSERT_NE(h, nullptr);
        std::atomic<int> result{1};
        std::thread asker([&] {
            unsigned char v[2];
            result = libusb_control_transfer(h, 0xC0, AOA_GET_PROTOCOL, 0, 0, v, 2, timeout);
        });
        // Waits until the asker's request has been made, so that the phone leaves during it and
        // not before.
        ASSERT_TRUE(wait_until([&] { return calls(ph, Call::ControlTransfer) == 1; }, 10000));
        unplug_phone(ph);
        asker.join();
        EXPECT_EQ(result, LIBUSB_ERROR_NO_DEVICE) << timeout;
        libusb_close(h);
    }
}

TEST_F(Phone, AccessoryVariants) {
    struct Case {
        std::uint16_t pid;
        bool alt1_only;
        int interfaces, alts;
    } cases[] = {
        {0x2D00, false, 1, 1},
        {0x2D01, false, 2, 1},
        {0x2D00, true, 1, 2},
    };
    for (const Case &k : cases) {
        PhoneSpec spec;
        // Replaces the error reported for a vanished device, so the last check can tell this
        // setting from the usual LIBUSB_ERROR_NO_DEVICE.
        spec.gone_error = LIBUSB_ERROR_IO;
        spec.accessory_pid = k.pid;
        spec.accessory_alt1_only = k.alt1_only;
        spec.app = std::make_shared<App>();
        // The phone is plugged in already switched, with no handshake, so this id names the
        // accessory device itself.
        int id = plug_accessory(spec);
        EXPECT_TRUE(phone_in_accessory_mode(id));
        libusb_device *d = find(id);
        ASSERT_NE(d, nullptr);
        libusb_device_descriptor dd;
        ASSERT_EQ(libusb_get_device_descriptor(d, &dd), 0);
        EXPECT_EQ(dd.idVendor, 0x18D1);
        EXPECT_EQ(dd.idProduct, k.pid);
        libusb_config_descriptor *c = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(d, &c), 0);
        EXPECT_EQ(c->bNumInterfaces, k.interfaces);
        EXPECT_EQ(c->interface[0].num_altsetting, k.alts);
        AccessoryIface ai = find_accessory(c);
        libusb_free_config_descriptor(c);
        EXPECT_EQ(ai.alt, k.alt1_only ? 1 : 0);
        EXPECT_EQ(ai.in, 0x81);
        EXPECT_EQ(ai.out, 0x01);

        libusb_device_handle *h = nullptr;
        ASSERT_EQ(libusb_open(d, &h), 0);
        libusb_unref_device(d);
        ASSERT_EQ(libusb_claim_interface(h, 0), 0);
        unsigned char b[4] = {1, 2, 3, 4};
        int got = 0;
        // Claiming selects no other setting, so alternate 0 is in force. If only alternate 1 has
        // the endpoints, 0x01 does not exist yet and the transfer fails with
        // LIBUSB_ERROR_NOT_FOUND.
        int at_alt0 = libusb_bulk_transfer(h, 0x01, b, 4, &got, 100);
        EXPECT_EQ(at_alt0, k.alt1_only ? LIBUSB_ERROR_NOT_FOUND : 0);
        if (k.alt1_only) {
            ASSERT_EQ(libusb_set_interface_alt_setting(h, 0, 1), 0);
            EXPECT_EQ(libusb_bulk_transfer(h, 0x01, b, 4, &got, 100), 0);
        }
        unplug(id);
        EXPECT_EQ(libusb_bulk_transfer(h, 0x81, b, 4, &got, 100), LIBUSB_ERROR_IO)
            << "the phone's chosen error for a vanished device";
        libusb_close(h);
    }
}

TEST_F(Phone, ReenumerationWaitsItsDelayAndCanBeCancelled) {
    PhoneSpec spec;
    // A minute is far longer than the test runs, so the phone cannot return by itself before the
    // checks below.
    spec.reenumerate_delay_ms = 60000;
    int ph = plug_phone(spec);
    libusb_device_handle *h = open(ph);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(request(h, AOA_START), 0);
    libusb_close(h);
    EXPECT_EQ(phone_device(ph), -1);
    EXPECT_TRUE(device_ids().empty()) << "not back before its delay";
    // The phone is off the bus here; unplugging it drops the return that is still scheduled.
    unplug_phone(ph);

    spec.reenumerate_delay_ms = 30;
    ph = plug_phone(spec);
    h = open(ph);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(request(h, AOA_START), 0);
    libusb_close(h);
    int acc = wait_phone_accessory(ph, 10000);
    ASSERT_GT(acc, 0);
    // The list must hold the new device alone: neither the old identity nor the first phone may be
    // in it.
    EXPECT_EQ(device_ids(), std::vector<int>{acc});
}

namespace {

// Writes the final status through user_data, which must point to an int that outlives the
// transfer. libusb's statuses are not negative, so a starting value of -1 means the callback has
// not run.
void LIBUSB_CALL record_status(libusb_transfer *t) {
    *static_cast<int *>(t->user_data) = t->status;
}

}  // namespace

TEST_F(Phone, SeveralPhonesEachOnItsOwnLinkComeAndGoIndependently) {
    struct Each {
        Link link;
        std::shared_ptr<App> app = std::make_shared<App>();
        int ph = 0, device = 0;
        Accessory acc;
    } phones[3];
    phones[0].link = Link::usb2_high_speed();
    phones[1].link = Link::usb3_super_speed();
    for (Each &p : phones) {
        PhoneSpec spec;
        spec.app = p.app;
        spec.link = p.link;
        // All three are plugged in before any is switched, so the switches happen with the other
        // phones on the bus.
        p.ph = plug_phone(spec);
    }
    // Each is switched to accessory mode and opened on its own.
    for (Each &p : phones) {
        libusb_device_handle *h = open(p.ph);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(request(h, AOA_START), 0);
        libusb_close(h);
        p.device = wait_phone_accessory(p.ph, 10000);
        ASSERT_GT(p.device, 0);
        ASSERT_EQ(open_accessory(ctx, p.device, &p.acc), 0);
    }
    EXPECT_NE(address(phones[0].device), address(phones[1].device));
    EXPECT_NE(address(phones[1].device), address(phones[2].device));

    // The first phone is full: its write waits, and the others' do not.
    phones[0].app->hold_out(true);
    // One buffer serves all three transfers, which is fine for OUT since it is only read, but it
    // must live until the last callback.
    Bytes data(100, 7);
    int status[3] = {-1, -1, -1};
    libusb_transfer *ts[3];
    for (int i = 0; i < 3; i++) {
        ts[i] = libusb_alloc_transfer(0);
        // The final 0 is no time-out; otherwise the held write could end by itself.
        libusb_fill_bulk_transfer(ts[i], phones[i].acc.handle, phones[i].acc.ep_out, data.data(),
                                  100, record_status, &status[i], 0);
        ASSERT_EQ(libusb_submit_transfer(ts[i]), 0);
    }
    // Callbacks run from event handling, so waiting means pumping events here. Slices of at most
    // 100 ms let the condition and the 10 second limit be checked again, and the last call to
    // done() counts a change made in the final round.
    auto handle_until = [&](std::function<bool()> done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout(ctx, &tv);
        }
        return done();
    };
    // Waits for the second and third only; the first must still read -1 afterwards, which shows
    // that its blocked write did not delay theirs.
    ASSERT_TRUE(handle_until([&] { return status[1] >= 0 && status[2] >= 0; }));
    EXPECT_EQ(status[1], LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(status[2], LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(status[0], -1);
    EXPECT_EQ(pending_transfers(phones[0].device, false), 1);

    // The second leaves; the first and third go on, and a new phone comes.
    unplug_phone(phones[1].ph);
    int n = 0;
    EXPECT_EQ(libusb_bulk_transfer(phones[1].acc.handle, phones[1].acc.ep_out, data.data(), 100, &n,
                                   1000),
              LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_bulk_transfer(phones[2].acc.handle, phones[2].acc.ep_out, data.data(), 100, &n,
                                   1000),
              0);
    PhoneSpec late;
    late.app = std::make_shared<App>();
    int fourth = plug_accessory(late);
    Accessory acc4;
    ASSERT_EQ(open_accessory(ctx, fourth, &acc4), 0);
    EXPECT_EQ(libusb_bulk_transfer(acc4.handle, acc4.ep_out, data.data(), 100, &n, 1000), 0);
    EXPECT_EQ(late.app->out_transfer_count(), 1u);
    // One asynchronous write and one synchronous write reached the third app. The second app stays
    // at 1, because its later write failed before reaching it.
    EXPECT_EQ(phones[2].app->out_transfer_count(), 2u);
    EXPECT_EQ(phones[1].app->out_transfer_count(), 1u) << "nothing after it left";

    phones[0].app->hold_out(false);
    // Releasing the app lets the write finish, but the status changes only once events are
    // handled.
    ASSERT_TRUE(handle_until([&] { return status[0] >= 0; }));
    EXPECT_EQ(status[0], LIBUSB_TRANSFER_COMPLETED);
    // Freed only now that all three callbacks have run, since libusb forbids freeing a transfer in
    // flight. The handles are closed after that.
    for (libusb_transfer *t : ts)
        libusb_free_transfer(t);
    for (Each &p : phones)
        libusb_close(p.acc.handle);
    libusb_close(acc4.handle);
}

// A phone keeps its serial number and its place on the bus when it comes back in accessory mode,
// as a real one does; a phone without a serial number has no index for it.
TEST_F(Phone, SerialNumberAndPortPathAreTheSameInBothModes) {
    for (const std::string serial : {"R58M40ABCDE", ""}) {
        SCOPED_TRACE(serial);
        PhoneSpec spec;
        spec.serial = serial;
        spec.ports = {2, 4};
        int ph = plug_phone(spec);
        // Pass 0 looks at the normal device and ends by starting accessory mode; pass 1 waits for
        // the device which that start brings back, so the order cannot be swapped.
        for (int mode = 0; mode < 2; ++mode) {
            int id = mode == 0 ? ph : wait_phone_accessory(ph, 10000);
            ASSERT_GT(id, 0);
            libusb_device *d = find(id);
            ASSERT_NE(d, nullptr);
            std::uint8_t ports[8];
            EXPECT_EQ(libusb_get_port_numbers(d, ports, 8), 2);
            EXPECT_EQ(ports[0], 2);
            EXPECT_EQ(ports[1], 4);
            libusb_device_descriptor desc;
            ASSERT_EQ(libusb_get_device_descriptor(d, &desc), 0);
            // Index 0 in a device descriptor means that there is no such string.
            EXPECT_EQ(desc.iSerialNumber, serial.empty() ? 0 : 3);
            libusb_unref_device(d);
            libusb_device_handle *h = open(id);
            ASSERT_NE(h, nullptr);
            unsigned char text[64] = {};
            // Index 3 is asked for even when the descriptor gives 0, to check that a phone without
            // a serial number stalls the request.
            int n = libusb_get_string_descriptor_ascii(h, 3, text, sizeof text);
            if (serial.empty()) {
                EXPECT_EQ(n, LIBUSB_ERROR_PIPE);
            } else {
                // An error code is negative and would become a huge length, so it is clamped to 0
                // and the comparison simply fails.
                EXPECT_EQ(std::string(reinterpret_cast<char *>(text), n > 0 ? n : 0), serial);
            }
            // The start comes last in its pass because the phone leaves the bus with it; in
            // accessory mode none is sent.
            int started = mode == 0 ? request(h, AOA_START) : 0;
            EXPECT_EQ(started, 0);
            libusb_close(h);
        }
        unplug_phone(ph);
    }
}
