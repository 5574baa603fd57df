// The app data LXMF destinations announce.
//
// lxmf.delivery, current form: msgpack [display name bin|nil, stamp cost
// int|nil, [supported functions]]; a legacy peer announces its name as plain
// UTF-8 instead. lxmf.propagation: msgpack [false, timebase, active, transfer
// limit KB, sync limit KB, [stamp cost, flexibility, peering cost], metadata].
#pragma once

#include <optional>
#include <string>

#include "rns/bytes.h"

namespace meshlark::lxmf {

using rns::Bytes;
using rns::ByteView;

// Our delivery announce: name (nothing for nil), stamp cost (nothing or a
// value outside 1..254 for nil), and compression support (SF_COMPRESSION)
// when `compression` is set.
Bytes delivery_app_data(const std::optional<std::string>& display_name, std::optional<int> stamp_cost,
                        bool compression);

struct DeliveryAnnounce {
  std::optional<std::string> display_name;
  std::optional<int> stamp_cost;  // nothing: no stamp required
  bool compression = true;        // whether the peer takes compressed resources
};
// Reads a peer's delivery app data the way the reference does: the current
// form when the first byte is a fixarray or array16 (its first MessagePack
// value; bytes after it are ignored), else the legacy name. Nothing for app
// data that claims the current form but does not decode.
std::optional<DeliveryAnnounce> parse_delivery_app_data(const std::optional<Bytes>& app_data);

// What a propagation node announces, from app data (its first MessagePack
// value, as for delivery app data) that passes the reference's validity test.
struct PropagationAnnounce {
  bool active = false;              // element 2: the node takes messages for propagation
  long long transfer_limit_kb = 0;  // element 3
  long long sync_limit_kb = 0;      // element 4
  int stamp_cost = 0;               // element 5[0]
  int stamp_cost_flexibility = 0;   // element 5[1]
  int peering_cost = 0;             // element 5[2]
  std::optional<std::string> name;  // metadata PN_META_NAME (0x01): bytes as announced (UTF-8 by convention)
};
std::optional<PropagationAnnounce> parse_propagation_app_data(const std::optional<Bytes>& app_data);

// The stamp cost a propagation node announces (element 5[0]), when its app
// data passes the validity test above.
std::optional<int> propagation_stamp_cost(const std::optional<Bytes>& app_data);

}  // namespace meshlark::lxmf
