// The LXMF propagation nodes heard announcing (lxmf.propagation), offered in
// the settings panel as a picker beside the propagation node field.
//
// In memory only, like the node and peer tables: every node heard since
// start-up, with what its latest announce said.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh/propagation_announce.h"
#include "mesh/reticulum.h"

namespace meshlark::messaging {

struct PropagationNode {
  std::string hash;        // lower-case hex, the key
  std::string name;        // empty when the node gives none
  double first_heard = 0;  // Unix seconds
  double last_heard = 0;
  bool accepts_messages = false;
  int stamp_cost = 0;
};

class PropagationNodeTable {
 public:
  // Records an announce heard at `now`: a new node, or the latest news of
  // one known (a name it stops giving is kept).
  void heard(const std::string& hash, const mesh::PropagationNodeAnnounce& announce, double now);
  // Copies of every node, the latest heard first.
  std::vector<PropagationNode> snapshot_newest_first() const;

 private:
  mutable std::mutex mutex_;  // the propagation nodes lock: guards nodes_
  std::map<std::string, PropagationNode> nodes_;
};

// The announce listener for "lxmf.propagation". Announces whose app data is
// not a propagation node's are ignored; errors never reach the stack.
class PropagationAnnounceHandler : public mesh::AnnounceHandler {
 public:
  PropagationAnnounceHandler(PropagationNodeTable& table, std::function<double()> clock)
      : table_(table), clock_(std::move(clock)) {}
  std::string aspect_filter() const override { return mesh::kPropagationAspect; }
  void received_announce(const mesh::Bytes& destination_hash, mesh::IdentityPtr announced_identity,
                         const std::optional<mesh::Bytes>& app_data) override;

 private:
  PropagationNodeTable& table_;
  std::function<double()> clock_;
};

}  // namespace meshlark::messaging
