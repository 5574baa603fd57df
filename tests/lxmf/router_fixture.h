// Routers on the in-memory mesh: a node with a router and a registered
// delivery identity, recording what reaches its delivery callback.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lxmf/router.h"
#include "mesh_fixture.h"

namespace meshlark::lxmf::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Peer {
  Peer(Wire& wire, const std::string& name, Router::Options options = fast_options(),
       std::function<double()> clock = {});
  ~Peer();
  static Router::Options fast_options();

  // Waits for `count` inbound messages; true when they arrived in time.
  bool wait_inbound(std::size_t count, double seconds = 15.0);
  std::vector<InboundMessage> inbound() const;
  // Announces and waits until `other` knows our identity.
  void announce_to(Peer& other);
  rns::DestinationRef destination_for(const Peer& recipient);
  OutgoingMessageRef message_to(const Peer& recipient, const std::string& content, const std::string& title,
                                Method method);

  TempDir storage;
  MeshNode node;
  rns::IdentityRef identity;
  std::shared_ptr<Router> router;
  rns::DestinationRef delivery;

  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::vector<InboundMessage> received;  // guarded by mutex
};

// Outcome of one sent message: which callbacks fired, how often.
struct Outcome {
  explicit Outcome(const OutgoingMessageRef& message);
  bool wait_delivered(double seconds = 15.0) const;
  bool wait_failed(double seconds = 15.0) const;
  std::shared_ptr<std::atomic<int>> delivered = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> failed = std::make_shared<std::atomic<int>>(0);
};

}  // namespace meshlark::lxmf::testing
