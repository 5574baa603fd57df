// Names of nodes and peers: the display name carried in an announce's app
// data, and the name known for an LXMF address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/published.h"
#include "browse/sighting_table.h"
#include "mesh/reticulum.h"

namespace meshlark::browse {

// The name in an announce's app data, trimmed; empty when there is none.
// The data is first read as MessagePack: a string filling the data gives its
// text, an array at its start (whatever follows it, as the reference reads
// app data) its first element (a string as it is, a binary value as strict
// UTF-8, a number or boolean by its text form, anything else as empty). When
// it is neither, or the value holds a string that is not well-formed, the
// data is read as strict UTF-8 text instead, and gives the empty name when
// it is not.
std::string _decode_node_name(const std::optional<mesh::Bytes>& app_data);

// The name for an LXMF address given as hex text: the peer table's non-empty
// name under exactly that text, else the name in the app data the stack
// recalls for the decoded hash, else empty. Never throws. `reticulum` may be
// null (before start-up has published it).
std::string _resolve_peer_name(const SightingTable& peers, mesh::Reticulum* reticulum, std::string_view lxmf_address);
// The same with the stack as start-up publishes it.
std::string _resolve_peer_name(const SightingTable& peers, const base::Published<mesh::Reticulum>& reticulum,
                               std::string_view lxmf_address);

}  // namespace meshlark::browse
