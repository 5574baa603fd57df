// Interfaces of an own Reticulum instance (no shared instance running): real
// network interfaces built from the [interfaces] section of the config.
//
// Each owns one thread. It calls back on_packet for every packet that
// arrives (on its own thread), and on_up / on_down when it gains or loses its
// connectivity (a TCP connection, for instance). No callback runs after stop()
// has returned.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rns/interfaces/interface.h"

namespace meshlark::rns {

class NetworkInterface : public Interface {
 public:
  struct Callbacks {
    std::function<void(ByteView raw, NetworkInterface& from)> on_packet;
    std::function<void(NetworkInterface& iface)> on_up;
    std::function<void(NetworkInterface& iface)> on_down;
  };

  virtual void start() = 0;
  virtual void stop() = 0;
  // Whether the interface can send now.
  virtual bool online() const = 0;
  // The reference's interface type name ("TCPClientInterface").
  virtual std::string type() const = 0;
};

// The thread and wake pipe an interface runs on.
class InterfaceThread {
 public:
  InterfaceThread();
  ~InterfaceThread();
  InterfaceThread(const InterfaceThread&) = delete;
  InterfaceThread& operator=(const InterfaceThread&) = delete;

  void start(std::function<void()> body);
  // Wakes the body's waits and joins the thread.
  void stop();
  bool stopping() const { return stopping_; }
  // Polls `fds` (their revents are set) and the wake pipe for up to
  // `seconds`; false when stopping.
  bool poll(std::vector<pollfd>& fds, double seconds);
  // Sleeps up to `seconds`; false when stopping.
  bool sleep(double seconds);

 private:
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

double monotonic_now();
// Writes all of `data` to a stream socket; false on an error.
bool write_all(int fd, ByteView data);

}  // namespace meshlark::rns
