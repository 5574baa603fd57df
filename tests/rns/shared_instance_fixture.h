// A stand-in for the shared instance inside the test process: listens where
// rnsd would (abstract AF_UNIX name or loopback TCP), accepts our client and
// exchanges raw HDLC frames with it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "rns/bytes.h"
#include "rns/config.h"
#include "rns/hdlc.h"

namespace meshlark::rns::testing {

class FakeSharedInstance {
 public:
  explicit FakeSharedInstance(SharedInstanceType type);
  ~FakeSharedInstance();
  FakeSharedInstance(const FakeSharedInstance&) = delete;
  FakeSharedInstance& operator=(const FakeSharedInstance&) = delete;

  // A config text that points a client here.
  std::string config_text() const;
  const std::string& instance_name() const { return instance_name_; }
  std::uint16_t port() const { return port_; }

  bool accept(double timeout_seconds = 10);
  void send_packet(ByteView raw);
  // The next frame from the client matching `predicate`, or nothing on timeout / close.
  std::optional<Bytes> read_frame(const std::function<bool(const Bytes&)>& predicate, double timeout_seconds = 10);
  void drop_client();
  // Stops listening (as if the instance were gone).
  void close_listener();

 private:
  SharedInstanceType type_;
  std::string instance_name_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int client_ = -1;
  hdlc::Deframer deframer_;
  std::vector<Bytes> pending_;
};

// Polls `condition` every few milliseconds until it holds or the time is up.
bool eventually(const std::function<bool()>& condition, double timeout_seconds = 10);

}  // namespace meshlark::rns::testing
