// Frame protocol version 2 beside version 1, in one run, over the simulated phone: throughput
// both ways with 1 and 64 connections on the USB 2.0 and USB 3.0 link models, a client reading
// at 2 MB/s beside a full-speed one on the same phone, and the small echo round trip. Both
// versions are served by the same simulator apps; only whether they answer the probe differs.
//
//   protocol_bench [seconds per run] [part] [link]      (default 2; all parts, both links)
// A part (out, in, slow, echo) and a link (usb2-hs, usb3-ss) run that much alone, for quick
// comparisons: out and in are the throughput rows PC -> phone and phone -> PC.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bench_channel.h"
#include "bridge/channel.h"
#include "bridge/conn_table.h"
#include "bridge/frame.h"
#include "bridge/negotiation.h"
#include "platform/platform.h"
#include "usbsim/usbsim.h"

namespace {

using namespace bench;
using usbsim::Link;

constexpr double SLOW_RATE = 2e6;              // bytes per second the slow client takes
constexpr std::size_t SLOW_PIECE = 8192;       // ... in receives of this much at least
constexpr std::uint64_t ENDLESS = 1ull << 50;  // a source stream that outlasts any run

// ---- the channel under test --------------------------------------------------------------------
// The channel over a phone served by `app`, its protocol version fixed before any client of the
// run connects; exits when it is not `version`. The run's clients retry their connect until the
// channel listens: a connection made only to see it listen would hold a slot in version 2 until
// the app half-closed it too, which a sink never does.
void start_in_version(Channel *ch, std::shared_ptr<usbsim::FrameApp> app, Link link, int version) {
    app->set_record_out(false);
    // As the phone library does by default: the largest payload a version 2 frame may have.
    if (version == 2) app->speak_v2(1u << 20, true, FRAME_V2_MAX_PAYLOAD);
    ch->start(app, link);
    // The channel probes before it listens.
    while (proto_version(ch->chan) == 0)
        sleep_ms(1);
    if (proto_version(ch->chan) != version) {
        fprintf(stderr, "the channel did not start in version %d\n", version);
        exit(1);
    }
}

// Bytes per second of `count` over `secs`, measured after a warm-up.
double measure(const std::function<std::uint64_t()> &count, double secs,
               std::uint32_t warmup_ms = 300) {
    sleep_ms(warmup_ms);
    std::uint64_t c0 = count();
    Clock::time_point t0 = Clock::now();
    sleep_ms(static_cast<std::uint32_t>(secs * 1000));
    return (count() - c0) / seconds_since(t0);
}

// ---- throughput ------------------------------------------------------------------------------
// PC to phone, MB/s: every client sends without end, the app counts what reaches it.
double to_phone(int version, int conns, Link link, double secs) {
    auto sink = std::make_shared<usbsim::SinkApp>();
    Channel ch;
    start_in_version(&ch, sink, link, version);
    std::vector<sock_t> clients;
    for (int i = 0; i < conns; i++)
        clients.push_back(connect_to(ch.port));
    Senders senders(clients);
    double rate = measure([&] { return sink->total(); }, secs);
    senders.stop();
    ch.stop();  // ends the clients' connections, and so the senders
    senders.join();
    for (sock_t s : clients)
        sock_close(s);
    return rate / 1e6;
}

// A client that reads what the phone sends, checking it is the source's stream (byte k is
// k mod 256), at most `rate` bytes per second when rate > 0.
struct Reader {
    std::atomic<std::uint64_t> got{0};
    std::atomic<int> wrong{0};
    std::atomic<int> ended{0};  // the connection ended before the reader stopped
    std::atomic<int> stop{0};
    std::thread thread;
    sock_t sock{};

    void start(sock_t s, double rate) {
        sock = s;
        thread = std::thread([this, s, rate] {
            std::vector<std::uint8_t> buf(CHUNK);
            Clock::time_point t0 = Clock::now();
            while (!stop) {
                std::size_t want = buf.size();
                if (rate > 0) {
                    // A paced client sleeps until a whole piece is due: taking each byte as it
                    // becomes due would spin on tiny receives and take a core from the others.
                    double allowed = seconds_since(t0) * rate - static_cast<double>(got);
                    if (allowed < static_cast<double>(SLOW_PIECE)) {
                        double wait_ms = (static_cast<double>(SLOW_PIECE) - allowed) * 1e3 / rate;
                        sleep_ms(static_cast<std::uint32_t>(wait_ms) + 1);
                        continue;
                    }
                    want = std::min(want, static_cast<std::size_t>(allowed));
                }
                long r = sock_recv(s, buf.data(), want);
                if (r <= 0) {
                    if (!stop) ended = 1;
                    break;
                }
                std::uint64_t at = got;
                for (long i = 0; i < r; i++)
                    if (buf[i] != static_cast<std::uint8_t>(at + i)) wrong = 1;
                got += static_cast<std::uint64_t>(r);
            }
        });
    }
    // After the channel closed its end.
    void finish() {
        thread.join();
        sock_close(sock);
    }
};

// Phone to PC, MB/s: the app sends on every connection without end, the clients count.
double from_phone(int version, int conns, Link link, double secs, std::uint32_t warmup_ms = 300) {
    auto source = std::make_shared<usbsim::SourceApp>(ENDLESS, usbsim::SIM_V2_MAX_PAYLOAD);
    Channel ch;
    start_in_version(&ch, source, link, version);
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < conns; i++) {
        readers.emplace_back(new Reader);
        readers.back()->start(connect_to(ch.port), 0);
    }
    double rate = measure(
        [&] {
            std::uint64_t sum = 0;
            for (auto &r : readers)
                sum += r->got;
            return sum;
        },
        secs, warmup_ms);
    for (auto &r : readers)
        r->stop = 1;
    ch.stop();  // ends the clients' connections, and so the readers
    for (auto &r : readers)
        r->finish();
    return rate / 1e6;
}

// ---- a slow reader beside a fast one ---------------------------------------------------------
// Beside the slow client the fast one was seen slower for about the first quarter second, while
// the slow one's first window goes out; both rows of a link are measured after the first second.
constexpr std::uint32_t SLOW_WARMUP_MS = 1000;

struct SlowFast {
    double fast_alone = 0, fast_beside = 0;  // MB/s
    std::uint64_t slow_got = 0, slow_due = 0;
    bool slow_ended = false, wrong = false;
};

SlowFast slow_beside_fast(int version, Link link, double secs) {
    SlowFast out;
    out.fast_alone = from_phone(version, 1, link, secs, SLOW_WARMUP_MS);

    auto source = std::make_shared<usbsim::SourceApp>(ENDLESS, usbsim::SIM_V2_MAX_PAYLOAD);
    Channel ch;
    start_in_version(&ch, source, link, version);
    Reader fast, slow;
    sock_t fs = connect_to(ch.port), ss = connect_to(ch.port);
    fast.start(fs, 0);
    slow.start(ss, SLOW_RATE);
    Clock::time_point t0 = Clock::now();
    out.fast_beside = measure([&] { return fast.got.load(); }, secs, SLOW_WARMUP_MS) / 1e6;
    double ran = seconds_since(t0);
    fast.stop = 1;
    slow.stop = 1;
    out.slow_got = slow.got;
    // What a reader at the rate takes in the run, less a little for the start.
    out.slow_due = static_cast<std::uint64_t>(SLOW_RATE * ran * 0.9);
    ch.stop();
    fast.finish();
    slow.finish();
    out.slow_ended = slow.ended != 0;
    out.wrong = slow.wrong || fast.wrong;
    return out;
}

// ---- echo round trip ---------------------------------------------------------------------------
double echo_p50_us(int version, Link link, int rounds) {
    Channel ch;
    start_in_version(&ch, std::make_shared<usbsim::EchoApp>(), link, version);
    sock_t s = connect_to(ch.port);
    std::vector<double> us = ping(s, rounds);
    sock_close(s);
    ch.stop();
    return percentiles(us).p50_us;
}

}  // namespace

int main(int argc, char **argv) {
    const Args args = parse_args(argc, argv);
    const double secs = args.secs;
    net_startup();
    quiet_channel_logs();

    struct Model {
        const char *name;
        Link link;
    };
    const Model models[] = {
        {"usb2-hs", Link::usb2_high_speed()},
        {"usb3-ss", Link::usb3_super_speed()},
    };
    bool ok = true;

    printf("Varcelle protocol benchmark, version 2 beside version 1 (%.1f s per run, %zu-byte "
           "client sends and receives)\n\n",
           secs, CHUNK);
    printf("%-12s %-8s %5s %8s %8s %6s\n", "throughput", "link", "conns", "v1 MB/s", "v2 MB/s",
           "v2/v1");
    for (const Model &m : models) {
        if (!args.wants_link(m.name)) continue;
        for (bool out : {true, false}) {
            if (!args.wants(out ? "out" : "in")) continue;
            for (int conns : {1, CONN_MAX}) {
                double v1 =
                    out ? to_phone(1, conns, m.link, secs) : from_phone(1, conns, m.link, secs);
                double v2 =
                    out ? to_phone(2, conns, m.link, secs) : from_phone(2, conns, m.link, secs);
                double ratio = v1 > 0 ? v2 / v1 : 0;
                bool good = ratio >= 0.95;
                ok = ok && good;
                printf("%-12s %-8s %5d %8.1f %8.1f %6.3f  %s\n",
                       out ? "PC -> phone" : "phone -> PC", m.name, conns, v1, v2, ratio,
                       verdict(good));
                fflush(stdout);
            }
        }
    }

    printf("\nphone -> PC, a client reading at %.0f MB/s beside a full-speed client\n",
           SLOW_RATE / 1e6);
    printf("%-8s %3s %10s %10s %6s %10s %10s %-8s %5s\n", "link", "ver", "fast alone",
           "fast beside", "share", "slow got", "slow due", "slow", "bytes");
    for (const Model &m : models) {
        if (!args.wants("slow") || !args.wants_link(m.name)) continue;
        for (int version : {1, 2}) {
            SlowFast r = slow_beside_fast(version, m.link, secs);
            double share = r.fast_alone > 0 ? r.fast_beside / r.fast_alone : 0;
            bool completed = !r.slow_ended && r.slow_got >= r.slow_due;
            bool good = completed && share >= 0.9 && !r.wrong;
            // Version 1 has no flow control per connection: its row is there for contrast.
            if (version == 2) ok = ok && good;
            printf("%-8s %3d %10.1f %10.1f %6.3f %10llu %10llu %-8s %5s  %s\n", m.name, version,
                   r.fast_alone, r.fast_beside, share, static_cast<unsigned long long>(r.slow_got),
                   static_cast<unsigned long long>(r.slow_due),
                   r.slow_ended ? "closed" : (completed ? "complete" : "behind"),
                   r.wrong ? "WRONG" : "ok", version == 2 ? verdict(good) : "(contrast)");
            fflush(stdout);
        }
    }

    printf("\n%-24s %-8s %10s %10s %6s\n", "echo round trip (32 B)", "link", "v1 p50 us",
           "v2 p50 us", "v2/v1");
    for (const Model &m : models) {
        if (!args.wants("echo") || !args.wants_link(m.name)) continue;
        double v1 = echo_p50_us(1, m.link, 2000);
        double v2 = echo_p50_us(2, m.link, 2000);
        double ratio = v1 > 0 ? v2 / v1 : 0;
        // No worse than version 1, with a tenth allowed for the noise of a shared machine.
        bool good = v2 > 0 && ratio <= 1.1;
        ok = ok && good;
        printf("%-24s %-8s %10.1f %10.1f %6.3f  %s\n", "bridge", m.name, v1, v2, ratio,
               verdict(good));
        fflush(stdout);
    }

    printf("\ntargets: %s\n", ok ? "all met" : "some MISSED");
    net_cleanup();
    return 0;
}
