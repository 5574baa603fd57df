// The resource advertisement (context RESOURCE_ADV): a MessagePack map with
// 1-character keys, in this order:
//   t transfer size (bytes of this segment's encrypted stream)
//   d data size of the whole resource, uncompressed, metadata included
//   n parts in this segment
//   h resource (segment) hash, 32 bytes      r random hash, 4 bytes
//   o hash of segment 1, 32 bytes            i segment index (from 1)
//   l total segments                          q request id (16 bytes) or nil
//   f flags (see resource_constants.h)        m map hashes of the first parts
#pragma once

#include <cstdint>
#include <optional>

#include "rns/bytes.h"
#include "rns/resource_constants.h"

namespace meshlark::rns {

struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;   // t
  std::uint64_t data_size = 0;       // d
  std::uint64_t parts = 0;           // n
  Bytes hash;                        // h
  Bytes random_hash;                 // r
  Bytes original_hash;               // o
  std::uint64_t segment_index = 1;   // i
  std::uint64_t total_segments = 1;  // l
  std::optional<Bytes> request_id;   // q
  std::uint8_t flags = 0;            // f
  Bytes hashmap;                     // m

  bool encrypted() const { return flags & resource::FLAG_ENCRYPTED; }
  bool compressed() const { return flags & resource::FLAG_COMPRESSED; }
  bool split() const { return flags & resource::FLAG_SPLIT; }
  bool has_metadata() const { return flags & resource::FLAG_HAS_METADATA; }
  // A request sent as a resource / a response sent as a resource: the flag
  // together with a request id.
  bool is_request() const { return request_id && (flags & resource::FLAG_IS_REQUEST); }
  bool is_response() const { return request_id && (flags & resource::FLAG_IS_RESPONSE); }

  Bytes pack() const;
  // Nothing when the map lacks a key, holds a value of the wrong type or
  // size, or announces more than resource::MAX_TRANSFER_SIZE bytes.
  static std::optional<ResourceAdvertisement> unpack(ByteView packed);
};

}  // namespace meshlark::rns
