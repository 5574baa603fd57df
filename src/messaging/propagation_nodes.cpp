/*
 * Keeps the propagation nodes heard so far, merging each announce into one entry per hash.
 * received_announce() decodes the app data, stamps it with the local clock and passes it to
 * heard(); readers get sorted copies, so they never touch the locked map.
 */
#include "messaging/propagation_nodes.h"

#include <algorithm>
#include <exception>

#include "base/hex.h"

namespace meshlark::messaging {

void PropagationNodeTable::heard(const std::string& hash, const mesh::PropagationNodeAnnounce& announce, double now) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = nodes_.try_emplace(hash);
  PropagationNode& node = it->second;
  if (inserted) {
    node.hash = hash;
    node.first_heard = now;
  }
  node.last_heard = now;
  // Heard as "Hill" at 100 and without a name at 160, a node keeps "Hill" and first_heard 100,
  // while last_heard becomes 160.
  if (announce.name && !announce.name->empty()) node.name = *announce.name;
  node.accepts_messages = announce.accepts_messages;
  node.stamp_cost = announce.stamp_cost;
}

std::vector<PropagationNode> PropagationNodeTable::snapshot_newest_first() const {
  std::vector<PropagationNode> nodes;
  {
    std::lock_guard lock(mutex_);
    nodes.reserve(nodes_.size());
    for (const auto& [hash, node] : nodes_) nodes.push_back(node);
  }
  // Sorted after the lock is released, so heard() waits only for the copying. Equal times keep the
  // map's order, ascending by hash.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const PropagationNode& a, const PropagationNode& b) { return a.last_heard > b.last_heard; });
  return nodes;
}

void PropagationAnnounceHandler::received_announce(const mesh::Bytes& destination_hash, mesh::IdentityPtr,
                                                   const std::optional<mesh::Bytes>& app_data) {
  try {
    auto announce = mesh::read_propagation_announce(app_data);
    if (!announce) return;
    table_.heard(base::hexrep(destination_hash), *announce, clock_());
  } catch (const std::exception&) {
    // A malformed announce changes nothing.
  }
}

}  // namespace meshlark::messaging
