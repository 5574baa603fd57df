#include "mesh/propagation_announce.h"

#include "base/utf8.h"
#include "lxmf/announce_data.h"

namespace meshlark::mesh {

std::optional<PropagationNodeAnnounce> read_propagation_announce(const std::optional<Bytes>& app_data) {
  auto parsed = lxmf::parse_propagation_app_data(app_data);
  if (!parsed) return std::nullopt;
  PropagationNodeAnnounce announce;
  // A name that is not UTF-8 is no name (the reference reads it so too).
  if (parsed->name && base::is_valid_utf8(*parsed->name)) announce.name = parsed->name;
  announce.accepts_messages = parsed->active;
  announce.stamp_cost = parsed->stamp_cost;
  return announce;
}

}  // namespace meshlark::mesh
