// The router's own files: whole-file reads, and writes that replace a file
// atomically (temporary file in the same directory, flushed, then renamed),
// so a crash leaves either the old or the new content.
#pragma once

#include <filesystem>
#include <optional>

#include "rns/bytes.h"

namespace meshlark::lxmf {

// Nothing when the file is missing or unreadable.
std::optional<rns::Bytes> read_file(const std::filesystem::path& path);
// Throws std::runtime_error on failure; the old content then stays.
void write_file_atomically(const std::filesystem::path& path, rns::ByteView data);

}  // namespace meshlark::lxmf
