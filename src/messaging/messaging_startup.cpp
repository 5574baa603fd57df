#include "messaging/messaging_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <random>
#include <system_error>

#include "base/hex.h"
#include "base/unicode_text.h"
#include "messaging/inbound.h"
#include "messaging/persistence.h"
#include "messaging/propagation_nodes.h"
#include "messaging/sender_verification.h"
#include "messaging/times.h"

namespace meshlark::messaging {
namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Applies the propagation node text (not empty) to the router, printing the
// node line or the warning line.
void apply_startup_propagation_node(Context& state, mesh::LXMRouter& router, const std::string& text) {
  const std::string node = base::trimmed(text);
  try {
    auto decoded = base::decode_hash(node);
    if (!decoded.bytes) {
      state.console.say("Warning: invalid propagation node hash: " + decoded.error);
      return;
    }
    router.set_outbound_propagation_node(*decoded.bytes);
    state.message_sync.node_changed();
    state.console.say("Propagation node: " + node);
  } catch (const std::exception& error) {
    state.console.say(std::string("Warning: invalid propagation node hash: ") + error.what());
  }
}

mesh::IdentityPtr load_or_create_identity(Context& state, mesh::Reticulum& reticulum) {
  const auto& paths = state.paths;
  if (!std::filesystem::exists(paths.identity_file) && std::filesystem::exists(paths.legacy_identity_file)) {
    copy_identity_file(paths.legacy_identity_file, paths.identity_file);
    state.console.log("Migrated identity file to new location");
  }
  if (std::filesystem::exists(paths.identity_file)) {
    auto identity = reticulum.identity_from_file(paths.identity_file);
    state.console.log("Loaded existing LXMF identity");
    return identity;
  }
  auto identity = reticulum.create_identity();
  reticulum.identity_to_file(*identity, paths.identity_file);
  state.console.log("Created new LXMF identity");
  return identity;
}

}  // namespace

std::string startup_display_name(const base::Json& settings, const std::string& default_name) {
  if (settings.is_object()) {
    auto found = settings.find("display_name");
    if (found != settings.end() && found->is_string()) return found->get<std::string>();
  }
  return default_name;
}

std::string startup_propagation_node(const base::Json& settings, const std::optional<std::string>& command_line) {
  if (settings.is_object()) {
    auto found = settings.find("propagation_node");
    if (found != settings.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
      return found->get<std::string>();
  }
  return command_line.value_or("");
}

void copy_identity_file(const std::filesystem::path& legacy, const std::filesystem::path& target) {
  struct stat source {};
  if (::stat(legacy.c_str(), &source) != 0) throw_errno("cannot read", legacy);

  const auto directory = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::random_device random;
  const auto temp = directory / ("." + target.filename().string() + ".tmp" + std::to_string(random()));
  // Copy through a temporary file that only the owner can read: the file
  // holds the private key.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("cannot create", temp);
  ::close(fd);
  try {
    std::filesystem::copy_file(legacy, temp, std::filesystem::copy_options::overwrite_existing);
    if (::chmod(temp.c_str(), source.st_mode & 07777) != 0) throw_errno("cannot set permissions of", temp);
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0) throw_errno("cannot set times of", temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno("cannot create", target);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

void start_messaging(Context& state, mesh::MeshProvider& provider, const std::shared_ptr<mesh::Reticulum>& reticulum) {
  const base::Json settings = state.settings.load_settings();
  const std::string display_name = startup_display_name(settings, state.default_display_name);
  const std::string propagation_node = startup_propagation_node(settings, state.default_propagation);

  base::ensure_data_dir(state.paths);
  auto identity = load_or_create_identity(state, *reticulum);
  state.lxmf_identity.store(identity);

  std::filesystem::create_directories(state.paths.lxmf_dir);
  auto router = provider.create_lxmf_router(reticulum, identity, state.paths.lxmf_dir);
  if (!router) throw std::runtime_error("the LXMF router could not be created");
  state.lxmf_router.store(router);

  auto destination = router->register_delivery_identity(identity, display_name);
  if (!destination) throw std::runtime_error("the LXMF router registered no delivery destination");
  state.local_lxmf_destination.store(destination);

  // Saved messages go into the store before the inbound callback is
  // registered (or earlier, at the first write of the file by a request):
  // a message arriving at once is persisted, and that persist must write the
  // saved records too, not replace the file without them. It still lands in
  // front of them, as the newest.
  const auto saved_count = load_saved_into_store(state);

  Context* state_ptr = &state;
  router->register_delivery_callback(
      [state_ptr](const mesh::InboundMessage& message) { _lxmf_delivery_callback(*state_ptr, message); });
  router->register_dropped_callback(
      [state_ptr](const mesh::DroppedMessage& message) { _lxmf_dropped_callback(*state_ptr, message); });
  // Unverified messages turn verified (or go, as forgeries) once their
  // sender's identity is known: from its next announce, or already now for
  // saved ones whose sender the stack has heard since.
  reticulum->register_announce_handler(std::make_shared<SenderVerificationHandler>(state));
  // Propagation nodes heard announcing, for the settings panel's picker.
  reticulum->register_announce_handler(
      std::make_shared<PropagationAnnounceHandler>(state.propagation_nodes, now_seconds));
  verify_known_senders(state);

  if (!propagation_node.empty()) apply_startup_propagation_node(state, *router, propagation_node);

  if (saved_count > 0) state.console.say("Loaded " + std::to_string(saved_count) + " saved messages");

  state.console.say("LXMF address: " + base::hexrep(destination->hash()));
  state.console.say("Display name: " + display_name);
}

}  // namespace meshlark::messaging
