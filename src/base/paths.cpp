/*
 * Works out where the program's files live and creates the data directory. Paths::under derives
 * every location from the home and program directories it is given and creates nothing; its one
 * look at the disk is the test whether the program directory is writable. home_directory and
 * program_directory find candidates for those two inputs, each with the current directory as last
 * resort.
 */
#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace meshlark::base {

Paths Paths::under(const std::filesystem::path& home, const std::filesystem::path& program_dir) {
  Paths paths;
  paths.home = home;
  paths.data_dir = home / ".meshlark";
  paths.settings_file = paths.data_dir / "settings.json";
  paths.messages_file = paths.data_dir / "messages.json";
  paths.identity_file = paths.data_dir / "identity";
  paths.legacy_identity_file = home / ".meshlark-identity";
  paths.lxmf_dir = paths.data_dir / "lxmf";
  paths.bookmarks_file = bookmarks_location(program_dir, paths.data_dir, directory_writable(program_dir));
  return paths;
}

std::filesystem::path bookmarks_location(const std::filesystem::path& program_dir,
                                         const std::filesystem::path& data_dir, bool program_dir_writable) {
  return (program_dir_writable ? program_dir : data_dir) / "bookmarks.json";
}

// Creating a file needs search permission as well as write permission, hence X_OK. A directory
// that does not exist counts as not writable.
bool directory_writable(const std::filesystem::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

std::filesystem::path home_directory() {
  // An empty HOME counts as unset; otherwise the data directory would become relative to the
  // current directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return std::filesystem::current_path();
}

std::filesystem::path program_directory() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::current_path();
  return executable.parent_path();
}

void ensure_data_dir(const Paths& paths) {
  if (std::filesystem::is_directory(paths.data_dir)) return;
  if (paths.data_dir.has_parent_path()) std::filesystem::create_directories(paths.data_dir.parent_path());
  // Only the last level is made with mkdir, because it takes the mode 0700 at creation; an
  // existing directory keeps its mode. EEXIST is let through since another process may have
  // created it after the first check, and the test below then refuses anything that is not a
  // directory.
  if (::mkdir(paths.data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::filesystem::filesystem_error("cannot create data directory", paths.data_dir,
                                            std::error_code(errno, std::generic_category()));
  }
  if (!std::filesystem::is_directory(paths.data_dir)) {
    throw std::filesystem::filesystem_error("data directory is not a directory", paths.data_dir,
                                            std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace meshlark::base
