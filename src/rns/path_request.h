// Path requests: PLAIN DATA to "rnstransport.path.request".
//
// data from a client:            destination 16 || tag 16
// data from a transport node:    destination 16 || transport id 16 || tag 16
#pragma once

#include <optional>

#include "rns/bytes.h"
#include "rns/packet.h"

namespace meshlark::rns {

// The PLAIN destination hash of "rnstransport.path.request".
const Bytes& path_request_destination();

struct PathRequest {
  Bytes destination_hash;
  std::optional<Bytes> transport_id;
  Bytes tag;  // at most 16 bytes
};

// A client's path request with the given tag (a fresh random hash if empty).
Packet build_path_request(ByteView destination_hash, Bytes tag = {});
// Nothing for data shorter than a hash, or a tagless request.
std::optional<PathRequest> parse_path_request(ByteView data);

}  // namespace meshlark::rns
