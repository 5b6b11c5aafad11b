// The libusb stand-in: references, handles, descriptors, interface checks and faults.
#include "sim_fixture.h"

#include <cstring>

using namespace usbsim;

namespace {

// Checks the simulated bus from both sides: each test plugs devices, acts on them through the
// libusb API, and compares return codes with the counters the bus keeps for tests. The fixture
// supplies the context and the find and open helpers. A device from find carries a reference that
// the test has to drop, while a handle from open holds its own until it is closed. Tests that
// break the rules on purpose store the number of recorded misuses in expected_misuse.
struct Bus : SimTest {};

// Interface 0 has an empty setting 0 and a setting 1 with three endpoints; interface 1 is an ADB
// interface with a single setting. No endpoint address occurs twice, so an address alone tells
// which interface a transfer needs. The settings carry no number and get 0 and 1 when plugged.
DeviceSpec two_interface_device() {
    DeviceSpec s;
    s.vid = 0x1111;
    s.pid = 0x2222;
    Interface vendor;
    AltSetting a0;
    a0.cls = 0xFF;
    a0.subcls = 0xFF;
    AltSetting a1 = a0;
    a1.endpoints = {bulk_in(0x81), bulk_out(0x01), interrupt_in(0x83)};
    vendor.alts = {a0, a1};
    s.interfaces = {vendor, adb_interface(0x82, 0x02)};
    return s;
}

}  // namespace

// Follows the reference count through both ways of freeing a list.
TEST_F(Bus, ListedDevicesAreReferencedUntilTheListIsFreedWithUnref) {
    int a = plug(DeviceSpec());
    int b = plug(DeviceSpec());
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
    // The array has one entry more than the returned count, a null that ends it.
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(libusb_get_device_address(list[0]), address(a));
    EXPECT_EQ(libusb_get_device_address(list[1]), address(b));
    EXPECT_EQ(device_refs(), 2);
    EXPECT_EQ(device_lists(), 1);

    // This adds a third reference. Freeing the list drops one for each of the two devices, so 3 -
    // 2 = 1 is left.
    libusb_device *kept = libusb_ref_device(list[1]);
    libusb_free_device_list(list, 1);
    EXPECT_EQ(device_refs(), 1);
    EXPECT_EQ(device_lists(), 0);
    libusb_unref_device(kept);
    EXPECT_EQ(device_refs(), 0);

    // Listing again takes a fresh reference on each device, and with unref 0 both outlive the
    // list.
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
    libusb_free_device_list(list, 0);  // the program now owns both references
    EXPECT_EQ(device_refs(), 2);
}

// The spec can be reused because plug fills in the address on its own copy: s.address is still 0
// at the second call.
TEST_F(Bus, AddressesRiseOnTheBusAndAnExplicitOneIsKept) {
    DeviceSpec s;
    int a = plug(s);
    int b = plug(s);
    // An explicit address on bus 3 does not move the counter of the default bus.
    s.address = 42;
    s.bus = 3;
    int c = plug(s);
    EXPECT_EQ(address(a), 1);
    EXPECT_EQ(address(b), 2);
    EXPECT_EQ(address(c), 42);
    unplug(a);
    // The counter stands at 2 after two devices, so the next address is 3 although 1 is free
    // again.
    EXPECT_EQ(address(plug(DeviceSpec())), 3) << "a new device never takes a freed address at once";
    // Four devices were plugged and one was removed.
    EXPECT_EQ(device_ids().size(), 3u);
    libusb_device *d = find(c);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(libusb_get_bus_number(d), 3);
    libusb_unref_device(d);
}

// Shows what survives an unplug: the device object, its descriptor and the handle stay valid,
// while calls that need the hardware fail.
TEST_F(Bus, AnOpenHandleKeepsTheDeviceAfterItLeftAndEveryCallFails) {
    DeviceSpec s = two_interface_device();
    int id = plug(s);
    libusb_device_handle *h = open(id);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(device_refs(), 1) << "the handle holds the only reference";
    ASSERT_EQ(libusb_claim_interface(h, 1), 0);

    unplug(id);
    // This adds no reference, so the handle's own is still the only one.
    libusb_device *dev = libusb_get_device(h);
    ASSERT_NE(dev, nullptr);
    libusb_device_descriptor dd;
    EXPECT_EQ(libusb_get_device_descriptor(dev, &dd), 0) << "descriptors come from libusb's cache";
    EXPECT_EQ(dd.idVendor, 0x1111);
    unsigned char buf[64];
    // Starts at -1 so that the 0 checked below proves that the failing transfer wrote it.
    int got = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf, sizeof buf, &got, 100), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, buf, 4, &got, 100), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 51, 0, 0, buf, 2, 100), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 1, 0), LIBUSB_ERROR_NO_DEVICE);
    // The first release drops the claim and still reports the missing device. The second finds no
    // claim, and that check comes before the one for presence.
    EXPECT_EQ(libusb_release_interface(h, 1), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_release_interface(h, 1), LIBUSB_ERROR_NOT_FOUND) << "the claim is forgotten";
    libusb_device *again = nullptr;
    libusb_device_handle *h2 = nullptr;
    libusb_device **list = nullptr;
    // An empty list is still allocated and has to be freed.
    EXPECT_EQ(libusb_get_device_list(ctx, &list), 0) << "gone from the list";
    libusb_free_device_list(list, 1);
    // The extra reference keeps the count balanced around the failing open, which must add none of
    // its own.
    again = libusb_ref_device(dev);
    EXPECT_EQ(libusb_open(again, &h2), LIBUSB_ERROR_NO_DEVICE);
    libusb_unref_device(again);

    libusb_close(h);
    EXPECT_EQ(open_handles(), 0);
    EXPECT_EQ(device_refs(), 0);
}

// The first half is the correct order and must record nothing; the second half makes four
// mistakes.
TEST_F(Bus, UseAfterReleaseIsRecordedAsMisuse) {
    int id = plug(DeviceSpec());
    libusb_device *d = find(id);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(libusb_open(d, &h), 0);
    // Open took a reference of its own, so the test may drop its one before closing.
    libusb_unref_device(d);
    libusb_close(h);
    EXPECT_TRUE(misuse().empty());

    // First mistake: a call on a closed handle. Closing it again is the second.
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_INVALID_PARAM);
    libusb_close(h);
    libusb_device_descriptor dd;
    // Third mistake: the last reference is gone. The object itself still exists on the bus, so the
    // count can be checked.
    EXPECT_EQ(libusb_get_device_descriptor(d, &dd), LIBUSB_ERROR_INVALID_PARAM);
    libusb_config_descriptor *c = nullptr;
    // The same device gets a new reference here, which makes the pointer valid for the calls that
    // follow.
    d = find(id);
    ASSERT_EQ(libusb_get_active_config_descriptor(d, &c), 0);
    libusb_free_config_descriptor(c);
    // Fourth mistake: the descriptor was freed on the line before.
    libusb_free_config_descriptor(c);
    libusb_unref_device(d);
    EXPECT_EQ(misuse().size(), 4u);
    expected_misuse = 4;
}

// Uses a second context, so that ending it leaves the fixture's own one alone.
TEST_F(Bus, ExitWithADeviceOpenOrAListHeldIsMisuse) {
    plug(DeviceSpec());
    libusb_context *c2 = nullptr;
    ASSERT_EQ(libusb_init(&c2), 0);
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(c2, &list), 1);
    libusb_device_handle *h = nullptr;
    // The handle takes over the context that listed the device, which is how libusb_exit finds it
    // under c2.
    ASSERT_EQ(libusb_open(list[0], &h), 0);
    libusb_exit(c2);
    // One record for the open handle and one for the list.
    EXPECT_EQ(misuse().size(), 2u);
    expected_misuse = 2;
    // Closing and freeing do not look at the context, so tidying up after the exit adds no further
    // misuse.
    libusb_close(h);
    libusb_free_device_list(list, 1);
}

// Compares the descriptor tree with two_interface_device field by field, then checks that each
// tree is counted until it is freed.
TEST_F(Bus, ConfigDescriptorsMirrorTheSpecAndAreCountedUntilFreed) {
    int id = plug(two_interface_device());
    libusb_device *d = find(id);
    ASSERT_NE(d, nullptr);
    libusb_config_descriptor *a = nullptr, *b = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(d, &a), 0);
    ASSERT_EQ(libusb_get_config_descriptor(d, 0, &b), 0);
    EXPECT_NE(a, b) << "each call allocates its own tree";
    EXPECT_EQ(config_descriptors(), 2);

    ASSERT_EQ(a->bNumInterfaces, 2);
    const libusb_interface &v = a->interface[0];
    ASSERT_EQ(v.num_altsetting, 2);
    EXPECT_EQ(v.altsetting[0].bNumEndpoints, 0);
    EXPECT_EQ(v.altsetting[1].bAlternateSetting, 1);
    EXPECT_EQ(v.altsetting[1].bInterfaceClass, 0xFF);
    EXPECT_EQ(v.altsetting[1].bInterfaceSubClass, 0xFF);
    ASSERT_EQ(v.altsetting[1].bNumEndpoints, 3);
    EXPECT_EQ(v.altsetting[1].endpoint[0].bEndpointAddress, 0x81);
    // The low two bits of bmAttributes hold the transfer type.
    EXPECT_EQ(v.altsetting[1].endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    EXPECT_EQ(v.altsetting[1].endpoint[1].bEndpointAddress, 0x01);
    EXPECT_EQ(v.altsetting[1].endpoint[2].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
    const libusb_interface_descriptor &adb = a->interface[1].altsetting[0];
    // The interface number is the position in the spec, here 1.
    EXPECT_EQ(adb.bInterfaceNumber, 1);
    EXPECT_EQ(adb.bInterfaceClass, 0xFF);
    EXPECT_EQ(adb.bInterfaceSubClass, 0x42);
    EXPECT_EQ(adb.bInterfaceProtocol, 0x01);

    libusb_config_descriptor *c = nullptr;
    // Each simulated device has one configuration, so index 1 does not exist.
    EXPECT_EQ(libusb_get_config_descriptor(d, 1, &c), LIBUSB_ERROR_NOT_FOUND);
    libusb_free_config_descriptor(a);
    EXPECT_EQ(config_descriptors(), 1);
    libusb_free_config_descriptor(b);
    // A null descriptor is accepted and leaves the count alone.
    libusb_free_config_descriptor(nullptr);
    EXPECT_EQ(config_descriptors(), 0);
    libusb_unref_device(d);
}

// Runs each pair of settings on a fresh device: 0 succeeds, a positive value turns into
// LIBUSB_ERROR_NOT_FOUND, and a negative value is returned as it is. The two calls fail
// independently of each other.
TEST_F(Bus, ConfigurationsFailAsAsked) {
    struct Case {
        int active_fails, config0_fails, active_result, config0_result;
    } cases[] = {
        {0, 0, 0, 0},
        {1, 0, LIBUSB_ERROR_NOT_FOUND, 0},
        {0, LIBUSB_ERROR_IO, 0, LIBUSB_ERROR_IO},
        {LIBUSB_ERROR_IO, LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_IO, LIBUSB_ERROR_NOT_FOUND},
    };
    for (const Case &k : cases) {
        DeviceSpec s;
        s.active_config_fails = k.active_fails;
        s.config0_fails = k.config0_fails;
        libusb_device *d = find(plug(s));
        ASSERT_NE(d, nullptr);
        libusb_config_descriptor *c = nullptr;
        EXPECT_EQ(libusb_get_active_config_descriptor(d, &c), k.active_result);
        // After a failure there is nothing to free, so null is passed instead.
        libusb_free_config_descriptor(k.active_result == 0 ? c : nullptr);
        c = nullptr;
        EXPECT_EQ(libusb_get_config_descriptor(d, 0, &c), k.config0_result);
        libusb_free_config_descriptor(k.config0_result == 0 ? c : nullptr);
        libusb_unref_device(d);
    }
    EXPECT_EQ(config_descriptors(), 0);
}

// Walks through the conditions a bulk transfer needs: the interface claimed by this handle, the
// right alternate setting selected, and an endpoint of bulk type.
TEST_F(Bus, InterfacesAltSettingsAndEndpointsAreChecked) {
    int id = plug(two_interface_device());
    libusb_device_handle *h = open(id);
    ASSERT_NE(h, nullptr);
    unsigned char buf[16] = {};
    int got;
    // The device has interfaces 0 and 1, so 2 is merely missing, while -1 can be no interface at
    // all.
    EXPECT_EQ(libusb_claim_interface(h, 2), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(h, -1), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 1), LIBUSB_ERROR_NOT_FOUND) << "not claimed";
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 4, &got, 10), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0) << "claiming twice through one handle is fine";
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 4, &got, 10), LIBUSB_ERROR_NOT_FOUND)
        << "alt 0 has no endpoints";
    // A failed selection leaves setting 0 in place; the next line selects the one that has
    // endpoints.
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 2), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_set_interface_alt_setting(h, 0, 1), 0);
    // No app is attached, so the write is accepted at once and its bytes go nowhere.
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 4, &got, 10), 0);
    EXPECT_EQ(got, 4);
    // Without an app nothing ever arrives, so the read runs into its 1 ms time-out.
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, 1), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, buf, 4, &got, 10), LIBUSB_ERROR_NOT_FOUND)
        << "interface 1 is not claimed";
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81 & 0x7F, buf, 4, &got, 10), 0)
        << "0x01 is the OUT endpoint";
    EXPECT_EQ(libusb_bulk_transfer(h, 0x83, buf, sizeof buf, &got, 10), LIBUSB_ERROR_NOT_FOUND)
        << "an interrupt endpoint is no bulk endpoint";
    EXPECT_EQ(libusb_bulk_transfer(h, 0x85, buf, sizeof buf, &got, 10), LIBUSB_ERROR_NOT_FOUND);

    libusb_device_handle *other = open(id);
    ASSERT_NE(other, nullptr);
    // A claim is exclusive between handles: the device knows that interface 0 is taken, though not
    // by this handle.
    EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);
    // A handle can release only what it claimed itself.
    EXPECT_EQ(libusb_release_interface(other, 0), LIBUSB_ERROR_NOT_FOUND);
    // Claims count per interface, so both handles can hold one at the same time.
    EXPECT_EQ(libusb_claim_interface(other, 1), 0);
    libusb_close(h);  // closing gives its claims up
    EXPECT_EQ(libusb_claim_interface(other, 0), 0);
    EXPECT_EQ(libusb_release_interface(other, 0), 0);
    EXPECT_EQ(libusb_release_interface(other, 1), 0);
    libusb_close(other);
    EXPECT_EQ(open_handles(), 0);
}

// Gives each kind of call its own fault and checks that it hits that call, on that device, as
// often as asked.
TEST_F(Bus, InjectedFaultsHitOnlyTheCallsAndDevicesNamed) {
    int a = plug(two_interface_device());
    int b = plug(two_interface_device());
    inject(a, Call::Open, LIBUSB_ERROR_ACCESS, 2);
    libusb_device *da = find(a), *db = find(b);
    libusb_device_handle *h = nullptr;
    EXPECT_EQ(libusb_open(da, &h), LIBUSB_ERROR_ACCESS);
    libusb_device_handle *hb = nullptr;
    ASSERT_EQ(libusb_open(db, &hb), 0) << "the other device is untouched";
    EXPECT_EQ(libusb_open(da, &h), LIBUSB_ERROR_ACCESS);
    ASSERT_EQ(libusb_open(da, &h), 0) << "two failures were asked for";
    // Two refused opens and one that worked make 3; the one on the other device brings the bus
    // total to 4.
    EXPECT_EQ(calls(a, Call::Open), 3);
    EXPECT_EQ(calls(Call::Open), 4);

    inject(a, Call::ClaimInterface, LIBUSB_ERROR_BUSY, 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    // Without a count the fault stays until it is cleared.
    inject(a, Call::SetAltSetting, LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 1), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 1), LIBUSB_ERROR_IO) << "count -1: always";
    clear_faults(a);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 1), 0);

    // Three faults wait side by side, and each is taken only by the call it names.
    inject(a, Call::GetDeviceDescriptor, LIBUSB_ERROR_IO, 1);
    inject(a, Call::GetActiveConfigDescriptor, LIBUSB_ERROR_IO, 1);
    inject(a, Call::GetConfigDescriptor, LIBUSB_ERROR_IO, 1);
    libusb_device_descriptor dd;
    libusb_config_descriptor *c = nullptr;
    EXPECT_EQ(libusb_get_device_descriptor(db, &dd), 0);
    EXPECT_EQ(libusb_get_device_descriptor(da, &dd), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_get_device_descriptor(da, &dd), 0);
    EXPECT_EQ(libusb_get_active_config_descriptor(da, &c), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_get_config_descriptor(da, 0, &c), LIBUSB_ERROR_IO);
    // The failed calls must not have allocated a tree.
    EXPECT_EQ(config_descriptors(), 0);
    ASSERT_EQ(libusb_get_active_config_descriptor(da, &c), 0);
    libusb_free_config_descriptor(c);

    unsigned char buf[32] = {};
    int got = -1;
    // The write fault was injected first but the read runs first, which shows that the direction
    // decides.
    inject(a, Call::BulkOut, LIBUSB_ERROR_PIPE, 1);
    inject(a, Call::BulkIn, LIBUSB_ERROR_OVERFLOW, 1);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, 5), LIBUSB_ERROR_OVERFLOW);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 8, &got, 5), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 8, &got, 5), 0);
    EXPECT_EQ(got, 8);
    // The write asks for 8 bytes and 3 are moved; the fault then returns its code.
    inject_short_write(a, 3);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 8, &got, 5), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(got, 3) << "a short write is an error that reports the bytes moved";
    // Used up by one read, so the second one waits for real and times out.
    inject_zero_length_read(a);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, 5), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, 5), LIBUSB_ERROR_TIMEOUT);
    inject(a, Call::BulkIn, LIBUSB_ERROR_TIMEOUT, 1);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, 60000), LIBUSB_ERROR_TIMEOUT)
        << "an injected time-out answers at once";
    // Reads: overflow, zero-length, real time-out, injected time-out. Writes: pipe error, full,
    // short. A failed call counts like any other.
    EXPECT_EQ(calls(a, Call::BulkIn), 4);
    EXPECT_EQ(calls(a, Call::BulkOut), 3);

    inject(a, Call::ReleaseInterface, LIBUSB_ERROR_IO, 1);
    // An injected release error keeps the claim, so the second attempt still has something to
    // release.
    EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    libusb_close(h);
    libusb_close(hb);
    libusb_unref_device(da);
    libusb_unref_device(db);
    EXPECT_EQ(device_refs(), 0);
}

// Faults for calls that name no device are injected under BUS.
TEST_F(Bus, ContextWideFaultsAndTheLogLevel) {
    inject(BUS, Call::Init, LIBUSB_ERROR_NO_MEM, 1);
    libusb_context *c2 = nullptr;
    EXPECT_EQ(libusb_init(&c2), LIBUSB_ERROR_NO_MEM);
    ASSERT_EQ(libusb_init(&c2), 0);
    // The fixture's context and c2; the refused attempt created none.
    EXPECT_EQ(contexts(), 2);
    plug(DeviceSpec());
    inject(BUS, Call::GetDeviceList, LIBUSB_ERROR_IO, 1);
    libusb_device **list = nullptr;
    EXPECT_EQ(libusb_get_device_list(c2, &list), LIBUSB_ERROR_IO);
    // The failing call must leave no list behind that would need freeing.
    EXPECT_EQ(device_lists(), 0);
    ASSERT_EQ(libusb_get_device_list(c2, &list), 1);
    libusb_free_device_list(list, 1);

    // -1 means that no log level has been set.
    EXPECT_EQ(log_level(), -1);
    EXPECT_EQ(libusb_set_option(c2, LIBUSB_OPTION_LOG_LEVEL, 1), 0);
    EXPECT_EQ(log_level(), 1);
    libusb_exit(c2);
    EXPECT_EQ(contexts(), 1);
    // The fixture's own call, the refused one and the successful one: calls are counted before
    // faults are looked up.
    EXPECT_EQ(calls(Call::Init), 3);
}

// Success and a completed transfer are both 0 and so share one name; a code libusb does not define
// gets a fixed text.
TEST_F(Bus, ErrorNamesAreLibusbs) {
    struct Case {
        int code;
        const char *name;
    } cases[] = {
        {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO"},
        {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS"},
        {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE"},
        {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND"},
        {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY"},
        {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT"},
        {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE"},
        {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER"},
        {0, "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED"},
        {-1000, "**UNKNOWN**"},
    };
    for (const Case &k : cases)
        EXPECT_STREQ(libusb_error_name(k.code), k.name) << k.code;
}
