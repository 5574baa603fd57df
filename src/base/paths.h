// Where Meshlark keeps its files, fixed once at start.
#pragma once

#include <filesystem>

namespace meshlark::base {

struct Paths {
  std::filesystem::path home;                  // the user's home directory
  std::filesystem::path data_dir;              // DATA_DIR: ~/.meshlark
  std::filesystem::path settings_file;         // SETTINGS_FILE
  std::filesystem::path messages_file;         // MESSAGES_FILE
  std::filesystem::path identity_file;         // ~/.meshlark/identity
  std::filesystem::path legacy_identity_file;  // ~/.meshlark-identity
  std::filesystem::path lxmf_dir;              // the router's storage path
  std::filesystem::path bookmarks_file;        // BOOKMARKS_FILE, see bookmarks_location

  // Paths under `home`; the bookmarks file beside the program in `program_dir`
  // while that directory is writable, else in the data directory.
  static Paths under(const std::filesystem::path& home, const std::filesystem::path& program_dir);
};

// Where bookmarks are kept: "bookmarks.json" beside the program when its
// directory is writable (a build tree, a copy the user owns), else in the data
// directory (an installed program, whose directory belongs to root).
std::filesystem::path bookmarks_location(const std::filesystem::path& program_dir,
                                         const std::filesystem::path& data_dir, bool program_dir_writable);
// Whether the current user may create files in `dir` (access(2) with W_OK).
bool directory_writable(const std::filesystem::path& dir);

// $HOME, else the password database's entry for the current user.
std::filesystem::path home_directory();
// The directory holding the running executable.
std::filesystem::path program_directory();

// Creates DATA_DIR and any missing parents, the directory itself with access
// for its owner only; does nothing when it exists. Throws on failure.
void ensure_data_dir(const Paths& paths);

}  // namespace meshlark::base
