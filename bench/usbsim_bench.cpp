// The simulated bus alone: how much of each link model bulk transfers reach, one blocking
// transfer at a time and with asynchronous transfers kept queued. It bounds what a program
// tested on the bus can show. Prints a table; not a test.
#include "usbsim.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using usbsim::Bytes;
using usbsim::Link;

namespace {

typedef std::chrono::steady_clock Clock;

const int TRANSFER = 16395;  // one frame of the largest payload with its header

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Keeps the phone's side of the IN pipe full: one write per transfer, refilled as it is read.
class Refill : public usbsim::App {
  public:
    Refill() { hears_in_reads_ = true; }
    void fill() {
        while (in_pending_reads() < 16)
            queue_in(Bytes(TRANSFER, 0x5A));
    }

  protected:
    void on_in_read() override { fill(); }
};

struct Pipe {
    libusb_context *ctx = nullptr;
    libusb_device_handle *h = nullptr;
    std::uint8_t ep = 0;
};

struct Async {
    int count = 0;
    bool failed = false;
    bool running = true;
};

void LIBUSB_CALL again(libusb_transfer *t) {
    auto *a = static_cast<Async *>(t->user_data);
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        a->failed = true;
        return;
    }
    a->count++;
    if (a->running && libusb_submit_transfer(t) != 0) a->failed = true;
}

// Transfers per second over `secs`, `depth` asynchronous ones in flight (0: blocking calls).
double run(const Pipe &p, int depth, double secs) {
    std::vector<Bytes> bufs(static_cast<std::size_t>(depth > 0 ? depth : 1), Bytes(TRANSFER, 0x33));
    Clock::time_point t0 = Clock::now();
    if (depth == 0) {
        int count = 0;
        while (seconds_since(t0) < secs) {
            int done = 0;
            if (libusb_bulk_transfer(p.h, p.ep, bufs[0].data(), TRANSFER, &done, 3000) != 0)
                return -1;
            count++;
        }
        return count / seconds_since(t0);
    }
    Async a;
    std::vector<libusb_transfer *> ts;
    for (Bytes &b : bufs) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, p.h, p.ep, b.data(), TRANSFER, again, &a, 3000);
        ts.push_back(t);
        if (libusb_submit_transfer(t) != 0) a.failed = true;
    }
    while (seconds_since(t0) < secs && !a.failed)
        libusb_handle_events(p.ctx);
    double rate = a.count / seconds_since(t0);
    a.running = false;
    while (usbsim::transfers_in_flight() > 0)
        libusb_handle_events(p.ctx);
    for (libusb_transfer *t : ts)
        libusb_free_transfer(t);
    return a.failed ? -1 : rate;
}

// The best the model allows for transfers of this size, in transfers per second.
double ceiling(const Link &l) {
    double bytes = std::ceil(static_cast<double>(TRANSFER) / l.packet_size) * l.packet_size;
    return l.out_bytes_per_sec / bytes;
}

}  // namespace

int main(int argc, char **argv) {
    double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
    struct Model {
        const char *name;
        Link link;
    } models[] = {{"USB 2.0", Link::usb2_high_speed()}, {"USB 3.0", Link::usb3_super_speed()}};
    std::printf("%-8s %-6s %-10s %10s %10s %8s\n", "link", "dir", "in flight", "MB/s", "model MB/s",
                "of model");
    for (const Model &m : models) {
        for (bool in : {false, true}) {
            for (int depth : {0, 1, 4, 8}) {
                usbsim::reset();
                auto app = std::make_shared<Refill>();
                app->set_record_out(false);
                usbsim::PhoneSpec spec;
                spec.app = app;
                spec.link = m.link;
                int id = usbsim::plug_accessory(spec);
                Pipe p;
                libusb_init(&p.ctx);
                usbsim::Accessory acc;
                if (usbsim::open_accessory(p.ctx, id, &acc) != 0) return 1;
                p.h = acc.handle;
                p.ep = in ? acc.ep_in : acc.ep_out;
                if (in) app->fill();
                double per_sec = run(p, depth, secs);
                double model = ceiling(m.link);
                char flight[16];
                std::snprintf(flight, sizeof flight, "%s", depth == 0 ? "blocking" : "");
                if (depth) std::snprintf(flight, sizeof flight, "%d", depth);
                std::printf("%-8s %-6s %-10s %10.1f %10.1f %8.2f\n", m.name, in ? "in" : "out",
                            flight, per_sec * TRANSFER / 1e6, model * TRANSFER / 1e6,
                            per_sec / model);
                libusb_release_interface(p.h, acc.iface);
                libusb_close(p.h);
                libusb_exit(p.ctx);
            }
        }
    }
    usbsim::reset();
    return 0;
}
