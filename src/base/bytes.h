// A run of bytes: hashes, keys, packed values. The stack, the seam and the
// app all name this one type, so bytes pass between them without copies.
#pragma once

#include <cstdint>
#include <vector>

namespace meshlark::base {

using Bytes = std::vector<std::uint8_t>;

}  // namespace meshlark::base
