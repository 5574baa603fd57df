#include "mesh/stack_reticulum.h"

#include <stdexcept>

#include "mesh/stack_destination.h"
#include "mesh/stack_identity.h"
#include "mesh/stack_link.h"
#include "rns/announce_handler.h"

namespace meshlark::mesh {

namespace {

// An app's announce handler as the stack's transport calls it.
class StackAnnounceHandler : public rns::AnnounceHandler {
 public:
  explicit StackAnnounceHandler(std::shared_ptr<mesh::AnnounceHandler> handler) : handler_(std::move(handler)) {}
  std::string aspect_filter() const override { return handler_->aspect_filter(); }
  void received_announce(const rns::Bytes& destination_hash, rns::IdentityRef announced_identity,
                         const std::optional<rns::Bytes>& app_data) override {
    handler_->received_announce(destination_hash, wrap_identity(std::move(announced_identity)), app_data);
  }

 private:
  std::shared_ptr<mesh::AnnounceHandler> handler_;
};

}  // namespace

std::shared_ptr<StackReticulum> StackReticulum::start(const rns::StartOptions& options) {
  return std::make_shared<StackReticulum>(rns::ReticulumStack::start(options));
}

void StackReticulum::register_announce_handler(std::shared_ptr<AnnounceHandler> handler) {
  if (!handler) return;
  stack_->register_announce_handler(std::make_shared<StackAnnounceHandler>(std::move(handler)));
}

bool StackReticulum::has_path(const Bytes& destination_hash) { return stack_->has_path(destination_hash); }

void StackReticulum::request_path(const Bytes& destination_hash) { stack_->request_path(destination_hash); }

std::optional<double> StackReticulum::path_timestamp(const Bytes& destination_hash) {
  auto path = stack_->transport().path(destination_hash);
  if (!path) return std::nullopt;
  return path->timestamp;
}

std::optional<int> StackReticulum::hops_to(const Bytes& destination_hash) {
  auto path = stack_->transport().path(destination_hash);
  if (!path) return std::nullopt;
  return static_cast<int>(path->hops);
}

IdentityPtr StackReticulum::recall(const Bytes& destination_hash) {
  return wrap_identity(stack_->recall(destination_hash));
}

std::optional<Bytes> StackReticulum::recall_app_data(const Bytes& destination_hash) {
  return stack_->recall_app_data(destination_hash);
}

std::uint64_t StackReticulum::known_identities_changes() { return stack_->transport().known_destinations_changes(); }

std::vector<RememberedIdentity> StackReticulum::known_identities() {
  std::vector<RememberedIdentity> out;
  for (auto& entry : stack_->transport().known_destinations()) {
    out.push_back(RememberedIdentity{std::move(entry.destination), std::move(entry.public_key),
                                     std::move(entry.app_data), entry.last_heard});
  }
  return out;
}

std::size_t StackReticulum::restore_known_identities(const std::vector<RememberedIdentity>& remembered) {
  std::vector<rns::KnownDestinations::Remembered> entries;
  entries.reserve(remembered.size());
  for (const auto& entry : remembered) {
    entries.push_back({entry.destination_hash, entry.public_key, entry.app_data, entry.last_heard});
  }
  return stack_->transport().restore_known_destinations(entries);
}

IdentityPtr StackReticulum::create_identity() { return wrap_identity(rns::Identity::create()); }

void StackReticulum::identity_to_file(const Identity& identity, const std::filesystem::path& path) {
  const auto* ours = dynamic_cast<const StackIdentity*>(&identity);
  if (!ours) throw std::runtime_error("identity was not made by this stack");
  ours->identity()->to_file(path);
}

IdentityPtr StackReticulum::identity_from_file(const std::filesystem::path& path) {
  return wrap_identity(rns::Identity::from_file(path));
}

DestinationPtr StackReticulum::outbound_destination(IdentityPtr identity, const std::string& app_name,
                                                    const std::string& aspect) {
  rns::IdentityRef ours = stack_identity(identity);
  if (!ours) throw std::invalid_argument("outbound destination needs an identity made by this stack");
  return wrap_destination(std::make_shared<rns::Destination>(
      std::move(ours), rns::Direction::out, rns::DestinationType::single, app_name, std::vector<std::string>{aspect}));
}

LinkPtr StackReticulum::open_link(DestinationPtr destination, LinkCallback established_callback,
                                  LinkCallback closed_callback, const LinkOptions& options) {
  rns::DestinationRef ours = stack_destination(destination);
  if (!ours) throw std::invalid_argument("a link needs a destination made by this stack");
  return StackLink::open(stack_->links(), std::move(ours), std::move(established_callback), std::move(closed_callback),
                         &rns::ReticulumStack::now, options.max_response_size.value_or(kMaxPageResponseSize));
}

}  // namespace meshlark::mesh
