// Whole-file writes that never leave a half-written file: a temporary file
// beside the target, flushed to disk, then renamed over it.
#pragma once

#include <sys/types.h>
#include <filesystem>

#include "rns/bytes.h"

namespace meshlark::rns {

// Throws std::runtime_error when the file cannot be written.
void write_file_atomically(const std::filesystem::path& path, ByteView content, mode_t mode = 0600);

}  // namespace meshlark::rns
