// A small mesh in memory for router tests: each node is our own transport
// and link manager with its own callback thread, attached to a shared wire
// that hands every packet to every other node on the wire's own thread, as
// the shared instance does for its local clients. A drop rule lets a test
// silence a node.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lxmf/router.h"
#include "rns/callback_executor.h"
#include "rns/interfaces/interface.h"
#include "rns/link_manager.h"
#include "rns/log.h"
#include "rns/transport.h"

namespace meshlark::lxmf::testing {

double wall_clock();

class Wire;

class MeshNode : public rns::Interface {
 public:
  MeshNode(Wire& wire, std::string name);
  ~MeshNode() override;

  bool send(rns::ByteView raw) override;
  std::string name() const override { return name_; }

  // Access for a router on this node; `clock` defaults to the wall clock.
  StackAccess access(std::function<double()> clock = {});
  rns::Transport& transport() { return *transport_; }
  rns::LinkManager& links() { return *links_; }
  // Runs `task` on this node's callback thread and waits for it.
  void run(const std::function<void()>& task);

  // Packets this node sent, in order (raw).
  std::vector<rns::Bytes> sent() const;
  // When set, packets from (outgoing) and to (incoming) this node are dropped.
  std::atomic<bool> silent{false};

 private:
  friend class Wire;
  void receive(const rns::Bytes& raw);

  Wire& wire_;
  std::string name_;
  rns::Logger log_{[](rns::LogLevel, const std::string&) {}, rns::LogLevel::debug};
  std::unique_ptr<rns::CallbackExecutor> executor_;
  std::unique_ptr<rns::Transport> transport_;
  std::unique_ptr<rns::LinkManager> links_;
  mutable std::mutex sent_mutex_;
  std::vector<rns::Bytes> sent_;  // guarded by sent_mutex_
  std::atomic<bool> stopping_{false};
  std::thread ticker_;
};

class Wire {
 public:
  Wire();
  ~Wire();
  // Nodes are attached by their constructor and detached by their destructor.
  void attach(MeshNode* node);
  void detach(MeshNode* node);
  void carry(MeshNode* from, rns::Bytes raw);

 private:
  std::mutex mutex_;
  std::vector<MeshNode*> nodes_;  // guarded by mutex_
  rns::CallbackExecutor executor_;
};

// Waits (polling) up to `seconds` for `condition`.
bool eventually(const std::function<bool()>& condition, double seconds = 10.0);

}  // namespace meshlark::lxmf::testing
