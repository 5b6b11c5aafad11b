// The demo program as a newcomer uses it: a real HTTP request through the simulated phone to a
// web server on this machine, the phone unplugged and plugged back in from the keyboard, the
// request again, and the quit key.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/test_support.h"
#include "platform/platform.h"

namespace {

constexpr unsigned WAIT_MS = 60000;  // Wine may start cold
const char BODY[] = "<h1>served on the PC, fetched through the phone</h1>\n";

// A web server that answers every request with BODY, until it is stopped.
class WebServer {
  public:
    bool start() {
        listener_ = sock_tcp4();
        if (listener_ == SOCK_INVALID || sock_bind4(listener_, "127.0.0.1", 0) != 0 ||
            sock_listen(listener_, 8) != 0)
            return false;
        port_ = sock_local_port(listener_);
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    ~WebServer() {
        stop_ = 1;
        if (thread_.joinable()) thread_.join();
        if (listener_ != SOCK_INVALID) sock_close(listener_);
    }
    int port() const { return port_; }
    int requests() const { return requests_.load(); }

  private:
    void serve() {
        while (!stop_) {
            if (sock_wait_readable(listener_, 100) != 1) continue;
            sock_t c = sock_accept(listener_);
            if (c == SOCK_INVALID) continue;
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos &&
                   sock_wait_readable(c, 10000) == 1) {
                long n = sock_recv(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            if (request.rfind("GET / HTTP/1.", 0) == 0) {
                requests_++;
                std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n"
                                    "Content-Length: " +
                                    std::to_string(sizeof BODY - 1) + "\r\n\r\n" + BODY;
                sock_send(c, reply.data(), reply.size());
            }
            sock_close(c);
        }
    }
    sock_t listener_ = SOCK_INVALID;
    int port_ = 0;
    std::atomic<int> stop_{0}, requests_{0};
    std::thread thread_;
};

// GET / through the port, as a browser or curl sends it; the whole reply, or "" on failure.
std::string http_get(int port) {
    sock_t s = sock_tcp4();
    if (s == SOCK_INVALID) return "";
    std::string reply;
    if (sock_connect4(s, "127.0.0.1", port) == 0) {
        std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: demo-test\r\n\r\n";
        if (sock_send(s, req.data(), req.size()) == static_cast<long>(req.size())) {
            char buf[4096];
            while (sock_wait_readable(s, 15000) == 1) {
                long n = sock_recv(s, buf, sizeof buf);
                if (n <= 0) break;
                reply.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    sock_close(s);
    return reply;
}

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

}  // namespace

TEST(Demo, CarriesAnHttpRequestToALocalServerAcrossAnUnplugAndAReplug) {
    ASSERT_EQ(net_startup(), 0);
    WebServer web;
    ASSERT_TRUE(web.start());
    int port = free_tcp_port();
    ASSERT_GT(port, 0);
    program_session *demo = program_start(
        built_program_path(VARCELLE_DEMO),
        {"--forward", "127.0.0.1:" + std::to_string(web.port()), "-p", std::to_string(port)});
    ASSERT_NE(demo, nullptr);
    const std::string listening = "listening on 127.0.0.1:" + std::to_string(port);
    const std::string down = "[I] usb channel down, reconnecting...";

    EXPECT_TRUE(wait_until([&] { return count(program_output(demo), listening) == 1; }, WAIT_MS))
        << program_output(demo);
    std::string first = http_get(port);
    EXPECT_EQ(first.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << first;
    EXPECT_NE(first.find(BODY), std::string::npos) << first;

    // Enter pulls the cable: the channel ends and the port closes; Enter again plugs it back.
    EXPECT_TRUE(program_type(demo, "\n"));
    EXPECT_TRUE(wait_until([&] { return count(program_output(demo), down) == 1; }, WAIT_MS))
        << program_output(demo);
    EXPECT_EQ(http_get(port), "");
    EXPECT_TRUE(program_type(demo, "\n"));
    EXPECT_TRUE(wait_until([&] { return count(program_output(demo), listening) == 2; }, WAIT_MS))
        << program_output(demo);
    std::string second = http_get(port);
    EXPECT_NE(second.find(BODY), std::string::npos) << second;
    EXPECT_EQ(web.requests(), 2);

    EXPECT_TRUE(program_type(demo, "q\n"));
    program_result r = program_finish(demo, WAIT_MS);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("[I] bye\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[demo] phone unplugged"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    net_cleanup();
}
