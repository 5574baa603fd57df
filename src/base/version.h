// The program's version, from the build (CMake's project VERSION).
#pragma once

namespace meshlark::base {

inline constexpr const char* kVersion = MESHLARK_VERSION;

}  // namespace meshlark::base
