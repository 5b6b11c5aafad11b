// An app that runs in another process: the phone's accessory pipes carried over a TCP socket,
// so that a phone side written apart from the simulator (the Java library) serves the bridge.
//
// Every bulk transfer crosses the socket as one record, a 32-bit little-endian length and that
// many bytes, so transfer boundaries survive: each bulk OUT transfer of the PC becomes one
// record to the outside process, and each record from it becomes one write of the app
// (App::queue_in), which bulk IN reads take as USB would. disconnect() is the cable pulled: the
// outside process reads the end of its stream.
#pragma once

#include "usbsim.h"

#include "platform/platform.h"

#include <condition_variable>

namespace usbsim {

class SocketApp : public App {
  public:
    // Bytes that may wait in either direction before the app pushes back: bulk OUT transfers
    // wait (and time out) while the outside process is this far behind, and the socket is not
    // read while the PC is this far behind, as a phone's own writes would block.
    static constexpr std::size_t PENDING_LIMIT = 1 << 20;
    static constexpr std::size_t MAX_RECORD = 1 << 20;

    SocketApp() = default;
    ~SocketApp() override;
    // Connects to the outside process at addr:port; 0, or -1 when it cannot be reached.
    int connect(const char *addr, int port);
    // Closes the socket and waits for the app's threads. Safe to call more than once.
    void disconnect();
    bool connected() const;

  protected:
    void on_out_transfer(const std::uint8_t *data, std::size_t len) override;

  private:
    void writer_thread();
    void reader_thread();
    sock_t sock_ = SOCK_INVALID;  // set by connect(), closed by disconnect() after the joins
    std::thread writer_, reader_;
    mutable std::mutex mutex_;    // guards out_, out_bytes_ and stop_
    std::condition_variable cv_;  // out_ gained a record, or stop_ was set
    std::deque<Bytes> out_;       // records for the outside process, not yet sent
    std::size_t out_bytes_ = 0;
    bool stop_ = false;
    std::atomic<int> up_{0};  // the socket works in both directions
};

}  // namespace usbsim
