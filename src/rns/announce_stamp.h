// The destination stamp newer nodes put at the end of an announce's app data,
// inside the signed bytes:
//
//   trailer (18) = 0xC1 | flags (0) | stamp (14) | link cost fraction | link cost integer
//   stamp material = destination hash (16) || public key (64) || name hash (10)
//
// One stamp per destination, reusable in every announce. A receiver strips
// a trailer of this format from the app data whatever its stamp is worth,
// judges the stamp on its own, and learns the link cost the destination asks
// of link requests only from a stamp that meets its required cost. Older
// nodes see the trailer as 18 more bytes of app data.
#pragma once

#include <cstdint>
#include <optional>

#include "rns/announce.h"
#include "rns/bytes.h"

namespace meshlark::rns {

constexpr std::uint8_t STAMP_EXTENSION_MARKER = 0xC1;
constexpr std::size_t ANNOUNCE_STAMP_TRAILER_SIZE = 18;

Bytes destination_stamp_material(ByteView destination_hash, ByteView public_key, ByteView name_hash);

// The trailer for `stamp` (14 bytes) and a link cost (fixed point, capped at 40).
Bytes announce_stamp_trailer(ByteView stamp, int link_cost_fp);

struct AnnounceStamp {
  bool stamped = false;             // the app data ended in a trailer of the known format
  int value_fp = 0;                 // the stamp's value, when stamped
  bool meets_cost = false;          // stamped, and worth at least the required cost
  std::optional<int> link_cost_fp;  // learnt only from a stamp that meets the cost
  std::optional<Bytes> app_data;    // what applications see: the app data without the trailer
};

AnnounceStamp examine_announce_stamp(const Announce& announce, int required_cost_fp);

}  // namespace meshlark::rns
