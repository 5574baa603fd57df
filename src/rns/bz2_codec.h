// bz2 as resources use it: compression at level 9 (what the reference's
// Python bz2 module produces, byte for byte), and decompression of untrusted
// input with a cap on the output, so a small "bomb" cannot exhaust memory.
#pragma once

#include <cstddef>
#include <optional>

#include "rns/bytes.h"

namespace meshlark::rns {

Bytes bz2_compress(ByteView data);

enum class Bz2Error { corrupt, truncated, too_large };
const char* describe(Bz2Error error);

struct Bz2Result {
  std::optional<Bytes> data;
  Bz2Error error = Bz2Error::corrupt;
};

// Decompresses the first bz2 stream in `compressed` (bytes after its end are
// ignored, as the reference does). Fails when the stream is malformed, ends
// early, or would decompress to more than `max_output` bytes.
Bz2Result bz2_decompress(ByteView compressed, std::size_t max_output);

}  // namespace meshlark::rns
