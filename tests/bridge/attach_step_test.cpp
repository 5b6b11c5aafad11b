// The poll loop's hand-over to the handshake, with a clock that moves while the handshake runs:
// the cooldown of a position counts from the end of its attempt.
#include "bridge/attach_step.h"

#include "bridge/poll_clock.h"
#include "usbsim/sim_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace {

// Each handshake takes 30 s on this clock: it reads the phone's GET_PROTOCOL requests so far.
constexpr std::uint32_t HANDSHAKE_S = 30;
std::atomic<int> g_phone{0};
std::atomic<std::uint32_t> g_base{0};

int handshakes(int phone) {
    int n = 0;
    for (const usbsim::ControlRequest &r : usbsim::phone_requests(phone))
        n += r.bRequest == usbsim::AOA_GET_PROTOCOL ? 1 : 0;
    return n;
}

std::uint32_t moving_clock() {
    return g_base + HANDSHAKE_S * static_cast<std::uint32_t>(handshakes(g_phone));
}

struct AttachStep : SimTest {
    void SetUp() override {
        SimTest::SetUp();
        memset(g_tried, 0, sizeof g_tried);
        poll_clock_set(moving_clock);
    }
    void TearDown() override {
        poll_clock_set(nullptr);
        memset(g_tried, 0, sizeof g_tried);
        SimTest::TearDown();
    }
    // Runs the attach step on the phone with the clock reading `now` before it.
    void step_at(int phone, std::uint32_t now) {
        g_base = now - HANDSHAKE_S * static_cast<std::uint32_t>(handshakes(phone));
        libusb_device *d = find(phone);
        ASSERT_NE(d, nullptr);
        attach_step(d);
        libusb_unref_device(d);
    }
};

}  // namespace

// Tried at second 100 with a handshake that lasted until 130: the position waits up to 189,
// not only up to 159, and is handed over again at 190.
TEST_F(AttachStep, CooldownCountsFromTheEndOfTheHandshake) {
    usbsim::PhoneSpec spec;
    spec.aoa_protocol = 3;  // answers, but is never switched: the handshake fails every time
    int phone = usbsim::plug_phone(spec);
    g_phone = phone;
    step_at(phone, 100);
    ASSERT_EQ(handshakes(phone), 1);
    EXPECT_EQ(moving_clock(), 130u) << "the clock moved during the handshake";
    for (std::uint32_t now : {159u, 160u, 189u}) {
        step_at(phone, now);
        EXPECT_EQ(handshakes(phone), 1) << "handed over again at second " << now;
    }
    step_at(phone, 190);
    EXPECT_EQ(handshakes(phone), 2);
}
