// What an LXMF propagation node (lxmf.propagation) says about itself in its
// announce, read for the app.
#pragma once

#include <optional>
#include <string>

#include "mesh/reticulum.h"

namespace meshlark::mesh {

inline constexpr const char* kPropagationAspect = "lxmf.propagation";

struct PropagationNodeAnnounce {
  std::optional<std::string> name;  // the node's name (UTF-8), when it gives one
  bool accepts_messages = false;    // it takes messages for propagation now
  int stamp_cost = 0;               // the proof of work a message must carry to be taken
};

// Nothing for app data that is not a propagation node's announce as the
// reference LXMF writes and checks it (a legacy or broken one).
std::optional<PropagationNodeAnnounce> read_propagation_announce(const std::optional<Bytes>& app_data);

}  // namespace meshlark::mesh
