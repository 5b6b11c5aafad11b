// Throughput, latency, connection rate and memory of the channel, through real loopback TCP
// and the simulated phone, beside plain loopback TCP measured in the same run.
//
//   bridge_bench [seconds per throughput run] [part]      (default 2; all parts)
// A part (ideal, usb2-hs, usb3-ss, echo, rate) runs that part alone, for quick comparisons.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_channel.h"
#include "bridge/channel.h"
#include "bridge/frame.h"
#include "bridge/usb_link.h"
#include "platform/platform.h"
#include "usbsim/usbsim.h"

namespace {

using namespace bench;  // CHUNK is every send and receive, bridge and plain TCP alike
using usbsim::Bytes;
using usbsim::Link;

std::uint32_t le32(const std::uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// How long a transfer of n bytes keeps the wire busy on the link model, in seconds: its whole
// packets, without the turnaround of an idle pipe, which queued transfers do not pay.
double link_seconds(const Link &l, double rate, std::size_t n) {
    if (rate <= 0) return 0;
    double bytes = static_cast<double>(n);
    if (l.packet_size > 0) bytes = std::max(1.0, std::ceil(bytes / l.packet_size)) * l.packet_size;
    return bytes / rate;
}

// ---- the phone apps: counting only, nothing kept ------------------------------------------
// Every PC-to-phone transfer is exactly one frame.
class Sink : public usbsim::App {
  public:
    explicit Sink(Link l, bool echo = false) : link_(l), echo_(echo) {
        set_record_out(false);
        takes_out_inline_ = true;  // it counts under its own lock, and an echo only queues
    }
    std::map<std::uint32_t, std::uint64_t> bytes() {
        std::lock_guard<std::mutex> lock(mu_);
        return bytes_;
    }
    std::uint64_t data_frames() {
        std::lock_guard<std::mutex> lock(mu_);
        return dataFrames_;
    }
    double model_seconds() {
        std::lock_guard<std::mutex> lock(mu_);
        return model_;
    }
    std::vector<std::uint32_t> opened() {
        std::lock_guard<std::mutex> lock(mu_);
        return opened_;
    }
    int closed() {
        std::lock_guard<std::mutex> lock(mu_);
        return closed_;
    }

  protected:
    void on_out_transfer(const std::uint8_t *data, std::size_t len) override {
        std::uint32_t id = le32(data + 2);
        std::uint8_t cmd = data[6];
        std::uint32_t n = le32(data + 7);
        {
            std::lock_guard<std::mutex> lock(mu_);
            model_ += link_seconds(link_, link_.out_bytes_per_sec, len);
            if (cmd == CMD_DATA) {
                bytes_[id] += n;
                dataFrames_++;
            }
            if (cmd == CMD_OPEN) opened_.push_back(id);
            if (cmd == CMD_CLOSE) closed_++;
        }
        if (cmd == CMD_OPEN) on_open(id);
        if (cmd == CMD_CLOSE) on_close(id);
        if (echo_ && cmd == CMD_DATA) queue_in(Bytes(data, data + len));
    }
    virtual void on_open(std::uint32_t) {}
    virtual void on_close(std::uint32_t) {}

  private:
    Link link_;
    bool echo_;
    std::mutex mu_;
    std::map<std::uint32_t, std::uint64_t> bytes_;
    std::vector<std::uint32_t> opened_;
    double model_ = 0;
    std::uint64_t dataFrames_ = 0;
    int closed_ = 0;
};

// Sends to every opened connection without end once told to go, round robin, four frames per
// bulk read. Its clients must be reading by then: data for a client that does not read for long
// ends its connection.
class Source : public Sink {
  public:
    static constexpr std::size_t FRAMES_PER_READ = 4;
    static constexpr std::size_t PAYLOAD = USB_READ_LEN / FRAMES_PER_READ - FRAME_HEADER_LEN;
    explicit Source(Link l) : Sink(l) { hears_in_reads_ = true; }
    void go() {
        go_ = 1;
        refill();
    }

  protected:
    void on_open(std::uint32_t id) override {
        {
            std::lock_guard<std::mutex> lock(src_);
            ids_.push_back(id);
        }
        refill();
    }
    void on_close(std::uint32_t id) override {
        std::lock_guard<std::mutex> lock(src_);
        ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
    }
    void on_in_read() override { refill(); }

  private:
    void refill() {
        std::lock_guard<std::mutex> lock(src_);
        static const Bytes payload(PAYLOAD, 0x5A);
        // Eight writes at most per call, however fast the PC takes them: each read calls again.
        for (int writes = 0; writes < 8 && go_ && !ids_.empty() && in_pending_reads() < 8;
             writes++) {
            Bytes read;
            for (std::size_t f = 0; f < FRAMES_PER_READ; f++) {
                Bytes fr = usbsim::encode_frame(ids_[next_++ % ids_.size()], CMD_DATA, payload);
                read.insert(read.end(), fr.begin(), fr.end());
            }
            queue_in(read);
        }
    }
    std::atomic<int> go_{0};
    std::mutex src_;
    std::vector<std::uint32_t> ids_;
    std::size_t next_ = 0;
};

// ---- the channel under test ------------------------------------------------------------------
// Starts the channel over a phone served by `app` and returns once it listens and is ready for a
// run; exits when it never listens.
void start_listening(Channel *ch, std::shared_ptr<Sink> app, Link link) {
    ch->start(app, link);
    for (int i = 0; i < 2000; i++) {
        sock_t s = sock_tcp4();
        bool ok = sock_connect4(s, "127.0.0.1", ch->port) == 0;
        sock_close(s);
        if (!ok) {
            sleep_ms(5);
            continue;
        }
        // A run that opens every connection the channel takes must not find the probe's slot
        // still in use; and no run may spend its time waiting for the version, which an app
        // that does not answer the probe leaves open for a second.
        while (app->closed() < 1 || conn_slots_taken(&ch->chan->conns) != 0 ||
               proto_version(ch->chan) == 0)
            sleep_ms(1);
        return;
    }
    fprintf(stderr, "the channel did not listen\n");
    exit(1);
}

// `conns` clients of the channel, once the app has seen each of them open: their ids are the
// last ones the app has seen opened, after the start's probe connection.
std::vector<sock_t> connect_clients(const Channel &ch, Sink *app, int conns) {
    std::size_t first = app->opened().size();
    std::vector<sock_t> clients;
    for (int i = 0; i < conns; i++)
        clients.push_back(connect_to(ch.port));
    while (app->opened().size() < first + conns)
        sleep_ms(1);
    return clients;
}

// A plain loopback listener that accepts `n` connections.
std::vector<sock_t> loopback_pairs(int n, std::vector<sock_t> *servers) {
    sock_t l = sock_tcp4();
    sock_bind4(l, "127.0.0.1", 0);
    sock_listen(l, 64);
    int port = sock_local_port(l);
    std::vector<sock_t> clients;
    for (int i = 0; i < n; i++) {
        clients.push_back(connect_to(port));
        servers->push_back(sock_accept(l));
    }
    sock_close(l);
    return clients;
}

// ---- throughput --------------------------------------------------------------------------------
struct Flow {
    double mbps = 0;           // all connections together, MB/s (10^6)
    double slowest_share = 0;  // slowest connection over the mean
    double model_share = -1;   // busy time of the link model over the time measured
    double avg_frame = 0;      // payload per data frame to the phone
};

// Streams from each `from` socket to its `to` socket; counts bytes received per connection
// over `secs` seconds after a warm-up. `started` runs once every thread is running.
Flow stream(const std::vector<sock_t> &from, const std::vector<sock_t> &to, double secs,
            const std::function<double()> &model = nullptr,
            const std::function<void()> &started = nullptr) {
    std::vector<std::atomic<std::uint64_t>> got(to.size());
    Senders senders(from);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < to.size(); i++) {
        sock_t s = to[i];
        threads.emplace_back([s, i, &got] {
            std::vector<std::uint8_t> buf(CHUNK);
            for (;;) {
                long r = sock_recv(s, buf.data(), buf.size());
                if (r <= 0) break;
                got[i] += static_cast<std::uint64_t>(r);
            }
        });
    }
    if (started) started();
    sleep_ms(300);
    std::vector<std::uint64_t> start(to.size());
    for (std::size_t i = 0; i < to.size(); i++)
        start[i] = got[i];
    double m0 = model ? model() : 0;
    Clock::time_point t0 = Clock::now();
    sleep_ms(static_cast<std::uint32_t>(secs * 1000));
    double dt = seconds_since(t0);
    double m1 = model ? model() : 0;
    std::vector<double> rates;
    for (std::size_t i = 0; i < to.size(); i++)
        rates.push_back((got[i] - start[i]) / dt);
    senders.stop();
    for (sock_t s : from)
        sock_shutdown(s);
    for (sock_t s : to)
        sock_shutdown(s);
    senders.join();
    for (auto &t : threads)
        t.join();
    for (sock_t s : from)
        sock_close(s);
    for (sock_t s : to)
        sock_close(s);

    Flow f;
    double sum = 0, lo = rates.empty() ? 0 : rates[0];
    for (double r : rates) {
        sum += r;
        lo = std::min(lo, r);
    }
    f.mbps = sum / 1e6;
    f.slowest_share = sum > 0 ? lo / (sum / rates.size()) : 0;
    if (model) f.model_share = (m1 - m0) / dt;
    return f;
}

Flow plain_tcp(int conns, double secs) {
    std::vector<sock_t> servers;
    std::vector<sock_t> clients = loopback_pairs(conns, &servers);
    return stream(clients, servers, secs);
}

// PC to phone: clients send, the phone app counts.
Flow bridge_to_phone(int conns, Link link, double secs) {
    auto sink = std::make_shared<Sink>(link);
    Channel ch;
    start_listening(&ch, sink, link);
    std::vector<sock_t> clients = connect_clients(ch, sink.get(), conns);
    Senders senders(clients);
    sleep_ms(300);
    std::map<std::uint32_t, std::uint64_t> b0 = sink->bytes();
    std::uint64_t fr0 = sink->data_frames();
    double m0 = sink->model_seconds();
    Clock::time_point t0 = Clock::now();
    sleep_ms(static_cast<std::uint32_t>(secs * 1000));
    double dt = seconds_since(t0);
    std::map<std::uint32_t, std::uint64_t> b1 = sink->bytes();
    std::uint64_t fr1 = sink->data_frames();
    double m1 = sink->model_seconds();
    senders.stop();
    ch.stop();  // closes the clients' connections, which ends the senders
    senders.join();
    for (sock_t s : clients)
        sock_close(s);

    Flow f;
    double sum = 0, lo = -1;
    std::vector<std::uint32_t> ids = sink->opened();
    for (std::size_t k = ids.size() - conns; k < ids.size(); k++) {
        std::uint32_t id = ids[k];
        double r = (b1[id] - b0[id]) / dt;
        sum += r;
        lo = lo < 0 ? r : std::min(lo, r);
    }
    f.mbps = sum / 1e6;
    f.slowest_share = sum > 0 ? lo / (sum / conns) : 0;
    if (link.out_bytes_per_sec > 0) f.model_share = (m1 - m0) / dt;
    if (fr1 > fr0) f.avg_frame = sum * dt / (fr1 - fr0);
    return f;
}

// Phone to PC: the phone app sends without end, the clients count.
Flow bridge_from_phone(int conns, Link link, double secs) {
    auto source = std::make_shared<Source>(link);
    Channel ch;
    start_listening(&ch, source, link);
    std::vector<sock_t> clients = connect_clients(ch, source.get(), conns);
    double per_read = link_seconds(link, link.in_bytes_per_sec, USB_READ_LEN);
    double payload_per_read = Source::FRAMES_PER_READ * Source::PAYLOAD;
    // The link is busy for one read per FRAMES_PER_READ frames delivered.
    Flow f = stream({}, clients, secs, nullptr, [&] { source->go(); });  // closes the clients
    ch.stop();
    if (per_read > 0) f.model_share = (f.mbps * 1e6 / payload_per_read) * per_read;
    return f;
}

// The simulated link alone, without the bridge: back-to-back transfers of the sizes the bridge
// makes, from one thread, in MB/s of frame payload. The simulator's own cost per transfer
// (waking a waiting thread) is part of this, so it shows what any synchronous user can get.
class Refill : public usbsim::App {
  public:
    Refill() { hears_in_reads_ = true; }

  protected:
    void on_in_read() override {
        static const Bytes chunk(USB_READ_LEN, 0x5A);
        while (in_pending_reads() < 8)
            queue_in(chunk);
    }
};

double sim_alone(Link link, bool out, double secs) {
    auto app = std::make_shared<Refill>();
    app->set_record_out(false);
    libusb_context *ctx = nullptr;
    accessory_iface iface{};
    libusb_device_handle *h = open_phone(&ctx, app, link, &iface);
    static const Bytes seed(USB_READ_LEN, 0x5A);
    for (int i = 0; i < 8; i++)
        app->queue_in(seed);
    std::size_t size = out ? FRAME_HEADER_LEN + CHUNK : USB_READ_LEN;
    double payload = out ? CHUNK : Source::FRAMES_PER_READ * Source::PAYLOAD;
    std::vector<std::uint8_t> buf(size);
    int count = 0;
    Clock::time_point t0 = Clock::now();
    while (seconds_since(t0) < secs) {
        int done = 0;
        if (libusb_bulk_transfer(h, out ? iface.ep_out : iface.ep_in, buf.data(),
                                 static_cast<int>(size), &done, 3000) != 0)
            break;
        count++;
    }
    double mbps = count * payload / seconds_since(t0) / 1e6;
    libusb_release_interface(h, iface.number);
    libusb_close(h);
    libusb_exit(ctx);
    usbsim::reset();
    return mbps;
}

// ---- latency, connection rate, memory -----------------------------------------------------------
Rtt plain_rtt(int rounds) {
    std::vector<sock_t> servers;
    std::vector<sock_t> clients = loopback_pairs(1, &servers);
    std::thread echo([s = servers[0]] {
        std::uint8_t buf[256];
        for (;;) {
            long r = sock_recv(s, buf, sizeof buf);
            if (r <= 0 || !send_all(s, buf, static_cast<std::size_t>(r))) break;
        }
    });
    Rtt r = percentiles(ping(clients[0], rounds));
    sock_close(clients[0]);
    echo.join();
    sock_close(servers[0]);
    return r;
}

Rtt bridge_rtt(Link link, int rounds) {
    Channel ch;
    start_listening(&ch, std::make_shared<Sink>(link, true), link);
    sock_t s = connect_to(ch.port);
    Rtt r = percentiles(ping(s, rounds));
    sock_close(s);
    ch.stop();
    return r;
}

// Connections opened, carried one round trip and closed, one after another, per second.
double bridge_open_close_rate(Link link, double secs) {
    Channel ch;
    start_listening(&ch, std::make_shared<Sink>(link, true), link);
    int n = 0;
    Clock::time_point t0 = Clock::now();
    std::uint8_t b = 7;
    while (seconds_since(t0) < secs) {
        sock_t s = connect_to(ch.port);
        if (!send_all(s, &b, 1) || !recv_all(s, &b, 1)) break;
        sock_close(s);
        n++;
    }
    double rate = n / seconds_since(t0);
    ch.stop();
    return rate;
}

double plain_open_close_rate(double secs) {
    sock_t l = sock_tcp4();
    sock_bind4(l, "127.0.0.1", 0);
    sock_listen(l, 64);
    int port = sock_local_port(l);
    std::atomic<int> stop{0};
    std::thread server([&] {
        while (!stop) {
            if (sock_wait_readable(l, 100) != 1) continue;
            sock_t a = sock_accept(l);
            std::thread([a] {
                std::uint8_t b;
                if (sock_recv(a, &b, 1) == 1) send_all(a, &b, 1);
                sock_recv(a, &b, 1);
                sock_close(a);
            }).detach();
        }
    });
    int n = 0;
    Clock::time_point t0 = Clock::now();
    std::uint8_t b = 7;
    while (seconds_since(t0) < secs) {
        sock_t s = connect_to(port);
        if (!send_all(s, &b, 1) || !recv_all(s, &b, 1)) break;
        sock_close(s);
        n++;
    }
    double rate = n / seconds_since(t0);
    stop = 1;
    server.join();
    sock_close(l);
    sleep_ms(100);  // the detached echo threads end with their clients
    return rate;
}

// Peak resident memory of the whole process (bridge, simulated phone and test clients) with
// 64 connections each carrying full-size frames both ways.
void memory_64(std::uint64_t *before, std::uint64_t *peak) {
    *before = peak_rss_bytes();
    Link link = Link::ideal();
    Channel ch;
    start_listening(&ch, std::make_shared<Sink>(link, true), link);
    std::vector<sock_t> clients;
    for (int i = 0; i < CONN_MAX; i++)
        clients.push_back(connect_to(ch.port));
    std::vector<std::uint8_t> out(CHUNK, 0x33), back(CHUNK);
    for (int round = 0; round < 8; round++) {
        for (sock_t s : clients) {
            if (!send_all(s, out.data(), out.size()) || !recv_all(s, back.data(), back.size())) {
                fprintf(stderr, "memory run: connection lost\n");
                exit(1);
            }
        }
    }
    *peak = peak_rss_bytes();
    for (sock_t s : clients)
        sock_close(s);
    ch.stop();
}

}  // namespace

int main(int argc, char **argv) {
    const Args args = parse_args(argc, argv);  // a part here is a link or echo or rate
    const double secs = args.secs;
    net_startup();
    quiet_channel_logs();

    // Memory first, while the process has not yet grown for the throughput runs.
    std::uint64_t before = 0, peak = 0;
    memory_64(&before, &peak);

    printf("Varcelle bridge benchmark (%.1f s per throughput run, %zu-byte sends and receives)\n\n",
           secs, CHUNK);
    // The simulated link alone, one synchronous transfer at a time, for the USB rows.
    struct Model {
        const char *name;
        Link link;
        double aim;  // share of the wire to reach, both ways
        double sim_out, sim_in;
    };
    Model models[] = {
        {"ideal", Link::ideal(), 0, 0, 0},
        {"usb2-hs", Link::usb2_high_speed(), 0.9, 0, 0},
        {"usb3-ss", Link::usb3_super_speed(), 0.8, 0, 0},
    };
    for (Model &m : models) {
        if (m.aim <= 0 || !args.wants(m.name)) continue;
        m.sim_out = sim_alone(m.link, true, secs);
        m.sim_in = sim_alone(m.link, false, secs);
    }
    printf("%-12s %-8s %5s %11s %10s %6s %9s %8s %9s %7s %9s %8s %12s\n", "throughput", "link",
           "conns", "bridge MB/s", "plain MB/s", "ratio", "wire MB/s", "of wire", "sync MB/s",
           "of sync", "link busy", "frame B", "slowest/mean");
    bool ok = true;
    for (const Model &m : models) {
        if (!args.wants(m.name)) continue;
        for (bool to_phone : {true, false}) {
            for (int conns : {1, 64}) {
                Flow plain = plain_tcp(conns, secs);
                Flow f = to_phone ? bridge_to_phone(conns, m.link, secs)
                                  : bridge_from_phone(conns, m.link, secs);
                double ratio = f.mbps / plain.mbps;
                char wire[16] = "-", share[16] = "-", sync[16] = "-", ofSync[16] = "-";
                bool good = true;
                if (m.aim > 0) {
                    double rate =
                        (to_phone ? m.link.out_bytes_per_sec : m.link.in_bytes_per_sec) / 1e6;
                    snprintf(wire, sizeof wire, "%.1f", rate);
                    snprintf(share, sizeof share, "%.3f", f.mbps / rate);
                    double alone = to_phone ? m.sim_out : m.sim_in;
                    snprintf(sync, sizeof sync, "%.1f", alone);
                    snprintf(ofSync, sizeof ofSync, "%.2f", f.mbps / alone);
                    good = f.mbps / rate >= m.aim;
                } else if (conns == 1) {
                    good = ratio >= 0.5;
                }
                if (conns > 1) good = good && f.slowest_share >= 0.5;
                ok = ok && good;
                char busy[16] = "-", frame[16] = "-";
                if (f.model_share >= 0) snprintf(busy, sizeof busy, "%.3f", f.model_share);
                if (f.avg_frame > 0) snprintf(frame, sizeof frame, "%.0f", f.avg_frame);
                printf("%-12s %-8s %5d %11.1f %10.1f %6.2f %9s %8s %9s %7s %9s %8s %12.2f  %s\n",
                       to_phone ? "PC -> phone" : "phone -> PC", m.name, conns, f.mbps, plain.mbps,
                       ratio, wire, share, sync, ofSync, busy, frame, f.slowest_share,
                       verdict(good));
                fflush(stdout);
            }
        }
    }

    if (args.wants("echo")) {
        printf("\n%-24s %-10s %12s %12s\n", "echo round trip (32 B)", "link", "p50 us", "p99 us");
        Rtt pr = plain_rtt(2000);
        printf("%-24s %-10s %12.1f %12.1f\n", "plain loopback TCP", "-", pr.p50_us, pr.p99_us);
        for (bool usb2 : {false, true}) {
            Link link = usb2 ? Link::usb2_high_speed() : Link::ideal();
            Rtt br = bridge_rtt(link, 2000);
            printf("%-24s %-10s %12.1f %12.1f\n", "bridge", usb2 ? "usb2-hs" : "ideal", br.p50_us,
                   br.p99_us);
        }
    }

    if (args.wants("rate")) {
        printf("\n%-24s %-10s %12s\n", "open, echo 1 B, close", "link", "per second");
        printf("%-24s %-10s %12.0f\n", "plain loopback TCP", "-", plain_open_close_rate(secs));
        for (bool usb2 : {false, true}) {
            Link link = usb2 ? Link::usb2_high_speed() : Link::ideal();
            printf("%-24s %-10s %12.0f\n", "bridge", usb2 ? "usb2-hs" : "ideal",
                   bridge_open_close_rate(link, secs));
        }
    }

    bool memOk = peak < 16ull * 1024 * 1024;
    ok = ok && memOk;
    printf("\npeak resident memory, 64 connections: %.1f MiB (%.1f MiB before the channel)  %s\n",
           peak / 1048576.0, before / 1048576.0, verdict(memOk));
    printf("\ntargets: %s\n", ok ? "all met" : "some MISSED");
    net_cleanup();
    return 0;
}
