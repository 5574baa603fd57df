// The client side of the shared instance's local interface: an AF_UNIX
// stream socket on the abstract name "\0rns/<instance_name>" (Linux), or TCP
// to 127.0.0.1:<shared_instance_port>. No handshake: HDLC frames flow both
// ways as soon as the socket is connected.
//
// The interface owns one thread. It connects, reads and deframes, and calls
// back: on_up after each successful connect, on_packet for every frame,
// on_down when the socket closes, and on_tick at a steady interval whatever
// the state (the stack's timers). When no instance answers, or the instance
// goes away, it retries with a doubling back-off between reconnect_min and
// reconnect_max seconds, and logs each change of state once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "rns/config.h"
#include "rns/interfaces/interface.h"
#include "rns/log.h"

namespace meshlark::rns {

struct LocalEndpoint {
  SharedInstanceType type = SharedInstanceType::unix_socket;
  std::string instance_name = "default";
  std::uint16_t port = DEFAULT_SHARED_INSTANCE_PORT;
  std::string describe() const;
};
// Where the configuration says the shared instance listens. Outside Linux the
// reference always uses TCP.
LocalEndpoint endpoint_for(const ReticulumConfig& config);

class LocalClientInterface : public Interface {
 public:
  struct Callbacks {
    std::function<void(ByteView raw)> on_packet;
    std::function<void()> on_up;
    std::function<void()> on_down;
    std::function<void()> on_tick;
  };
  struct Options {
    double reconnect_min = 1.0;
    double reconnect_max = 8.0;
    double tick_interval = 0.25;
  };

  LocalClientInterface(LocalEndpoint endpoint, Options options, Callbacks callbacks, const Logger& log);
  ~LocalClientInterface() override;
  LocalClientInterface(const LocalClientInterface&) = delete;
  LocalClientInterface& operator=(const LocalClientInterface&) = delete;

  void start();
  // Closes the socket and joins the thread. No callback runs after it returns.
  void stop();

  bool send(ByteView raw) override;
  std::string name() const override { return "LocalClientInterface[" + endpoint_.describe() + "]"; }
  bool connected() const;
  // Before start(): one attempt to connect, now. On success the connection
  // is kept, and the thread starts on it; `error` tells why not.
  bool connect_first(std::string& error);

 private:
  void run();
  static int connect_to(const LocalEndpoint& endpoint, std::string& error);
  // Waits up to `seconds` for the wake pipe; false when stopping.
  bool wait(double seconds);
  void tick_if_due();

  LocalEndpoint endpoint_;
  Options options_;
  Callbacks callbacks_;
  const Logger& log_;

  mutable std::mutex write_mutex_;
  int fd_ = -1;        // guarded by write_mutex_ for writers; only the thread opens and closes it
  int first_fd_ = -1;  // from connect_first, until the thread takes it
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  double next_tick_ = 0;  // thread only
  std::thread thread_;
};

}  // namespace meshlark::rns
