// How the channel should take its clients' bytes: a thread per client blocked in recv(), or one
// thread polling every client socket. Both feed one queue that a single "pipe" thread empties,
// as the USB OUT side does; the pipe echoes each chunk back to its client for the latency rows.
// Only the server side differs between the two; the clients are the same threads in both.
//
//   conn_models_bench [seconds per throughput run]      (default 2)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;
constexpr std::size_t CHUNK = 16384;  // one frame's payload

struct chunk {
    int fd;
    std::vector<std::uint8_t> bytes;
};

// The shared pipe: chunks in arrival order, taken by one thread. It holds a bounded number of
// chunks, so a fast client waits for the pipe as the bridge's readers do.
class pipe_queue {
  public:
    explicit pipe_queue(bool echo) : echo_(echo) {}
    void push(chunk c) {
        std::unique_lock<std::mutex> lock(mu_);
        room_.wait(lock, [&] { return q_.size() < 8 || stop_; });
        q_.push_back(std::move(c));
        wake_.notify_one();
    }
    void run() {
        for (;;) {
            chunk c;
            {
                std::unique_lock<std::mutex> lock(mu_);
                wake_.wait(lock, [&] { return !q_.empty() || stop_; });
                if (q_.empty()) return;
                c = std::move(q_.front());
                q_.pop_front();
                room_.notify_one();
            }
            bytes_ += c.bytes.size();
            if (echo_) (void)send(c.fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        }
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        wake_.notify_all();
        room_.notify_all();
    }
    std::uint64_t bytes() const { return bytes_; }

  private:
    bool echo_;
    std::mutex mu_;
    std::condition_variable wake_, room_;
    std::deque<chunk> q_;
    bool stop_ = false;
    std::atomic<std::uint64_t> bytes_{0};
};

int listen_socket(int *port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 128) != 0) exit(1);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) exit(1);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

enum model { THREADS, POLL };

// The server side of one run: accepts `n` clients, then reads them by `m` into the pipe until
// every client has closed.
struct server {
    model m;
    pipe_queue pipe;
    std::vector<int> fds;
    std::vector<std::thread> threads;
    std::thread pipe_thread;

    server(model m_, bool echo) : m(m_), pipe(echo) {}

    static bool take(pipe_queue *pipe, int fd) {
        chunk c{fd, std::vector<std::uint8_t>(CHUNK)};
        long r = recv(fd, c.bytes.data(), CHUNK, 0);
        if (r <= 0) return false;
        c.bytes.resize(static_cast<std::size_t>(r));
        pipe->push(std::move(c));
        return true;
    }

    void start(int ls, int n) {
        for (int i = 0; i < n; i++)
            fds.push_back(accept(ls, nullptr, nullptr));
        pipe_thread = std::thread([this] { pipe.run(); });
        if (m == THREADS) {
            for (int fd : fds)
                threads.emplace_back([this, fd] {
                    while (take(&pipe, fd)) {
                    }
                });
        } else {
            threads.emplace_back([this] {
                std::vector<pollfd> p;
                for (int fd : fds)
                    p.push_back(pollfd{fd, POLLIN, 0});
                std::size_t open = p.size();
                while (open > 0) {
                    if (poll(p.data(), p.size(), 1000) <= 0) continue;
                    for (pollfd &q : p) {
                        if (q.fd < 0 || q.revents == 0) continue;
                        if (!take(&pipe, q.fd)) {
                            q.fd = -1;
                            open--;
                        }
                    }
                }
            });
        }
    }
    void finish() {
        for (std::thread &t : threads)
            t.join();
        pipe.stop();
        pipe_thread.join();
        for (int fd : fds)
            close(fd);
    }
};

// Clients that send as fast as they can for `secs`: MB/s through the pipe, and the slowest
// client's share of the mean.
void throughput(model m, int n, double secs, double *mbs, double *fair) {
    int port = 0;
    int ls = listen_socket(&port);
    std::vector<int> cs;
    for (int i = 0; i < n; i++)
        cs.push_back(connect_to(port));
    server srv(m, false);
    srv.start(ls, n);
    std::vector<std::uint64_t> sent(n, 0);
    std::vector<std::thread> clients;
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++)
        clients.emplace_back([&, i] {
            std::vector<std::uint8_t> buf(CHUNK, 0x5a);
            while (std::chrono::duration<double>(Clock::now() - t0).count() < secs) {
                long r = send(cs[i], buf.data(), buf.size(), MSG_NOSIGNAL);
                if (r <= 0) break;
                sent[i] += static_cast<std::uint64_t>(r);
            }
            shutdown(cs[i], SHUT_WR);
        });
    for (std::thread &t : clients)
        t.join();
    srv.finish();
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    *mbs = srv.pipe.bytes() / took / 1e6;
    double mean = 0;
    for (std::uint64_t s : sent)
        mean += static_cast<double>(s) / n;
    *fair = mean > 0 ? *std::min_element(sent.begin(), sent.end()) / mean : 0;
    for (int c : cs)
        close(c);
    close(ls);
}

// One client among `n` open ones sends 64 bytes and waits for them to come back: p50 in µs.
double echo_p50(model m, int n) {
    int port = 0;
    int ls = listen_socket(&port);
    std::vector<int> cs;
    for (int i = 0; i < n; i++)
        cs.push_back(connect_to(port));
    server srv(m, true);
    srv.start(ls, n);
    std::vector<double> us;
    std::uint8_t buf[64] = {};
    for (int round = 0; round < 3000; round++) {
        auto t = Clock::now();
        if (send(cs[0], buf, sizeof buf, MSG_NOSIGNAL) != sizeof buf) break;
        std::size_t got = 0;
        while (got < sizeof buf) {
            long r = recv(cs[0], buf + got, sizeof buf - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    for (int c : cs)
        shutdown(c, SHUT_WR);
    srv.finish();
    for (int c : cs)
        close(c);
    close(ls);
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[us.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    double secs = argc > 1 ? atof(argv[1]) : 2;
    if (secs <= 0) secs = 2;
    std::printf("%-22s %12s %12s %12s %12s %10s %10s\n", "model", "MB/s 1 conn", "MB/s 64",
                "slowest/mean", "server thr.", "echo p50", "p50 64 open");
    for (model m : {THREADS, POLL}) {
        double one = 0, many = 0, fair1 = 0, fair = 0;
        throughput(m, 1, secs, &one, &fair1);
        throughput(m, 64, secs, &many, &fair);
        double p1 = echo_p50(m, 1), p64 = echo_p50(m, 64);
        // The pipe thread, plus one per client or one for all of them (64 clients).
        int threads = 1 + (m == THREADS ? 64 : 1);
        std::printf("%-22s %12.1f %12.1f %12.2f %12d %8.1fus %8.1fus\n",
                    m == THREADS ? "thread per client" : "one poll loop", one, many, fair, threads,
                    p1, p64);
    }
    return 0;
}
