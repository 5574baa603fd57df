// A scripted propagation node on the in-memory mesh, speaking the node's
// side of the protocol as the reference lxmd does: announce data with its
// stamp cost, uploads as link packets or resources whose entries carry a
// propagation stamp, and the /get requests of identified clients (list,
// get, delete). `required_cost` may be set above the announced cost to make
// it refuse stamps; `refuse_list` and `refuse_get` make it answer a list or
// get request with that error code instead (-1: answer normally).
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "mesh_fixture.h"
#include "rns/destination.h"
#include "rns/link.h"

namespace meshlark::lxmf::testing {

class ScriptedPropagationNode {
 public:
  ScriptedPropagationNode(Wire& wire, int announced_cost);
  ~ScriptedPropagationNode();

  rns::Bytes hash() const { return destination_->hash(); }
  std::size_t stored() const;
  std::size_t rejected() const;
  int required_cost;
  std::atomic<int> refuse_list{-1};
  std::atomic<int> refuse_get{-1};

 private:
  // Validates and stores every entry of an upload container; false (nothing
  // stored) when any entry's stamp is short of required_cost.
  bool accept(const rns::Bytes& container);
  std::optional<rns::Response> get(const rns::RequestContext& context);

  MeshNode node_;
  rns::IdentityRef identity_;
  rns::DestinationRef destination_;
  std::shared_ptr<rns::ServedDestination> served_;
  mutable std::mutex mutex_;
  std::map<rns::Bytes, rns::Bytes> messages_;  // transient id -> lxmf data; guarded by mutex_
  std::size_t rejected_ = 0;                   // guarded by mutex_
};

}  // namespace meshlark::lxmf::testing
