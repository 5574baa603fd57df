// Our Reticulum stack (rns::ReticulumStack) behind the seam (mesh::Reticulum).
//
// Identities and destinations cross as StackIdentity and StackDestination
// (stack_identity.h, stack_destination.h); links as StackLink
// (stack_link.h). Announce handlers are called on the stack's callback
// thread with no stack lock held, each with the announced identity wrapped.
// Identities and destinations not made by these adapters are refused:
// identity_to_file throws std::runtime_error, outbound_destination and
// open_link std::invalid_argument.
#pragma once

#include <memory>

#include "mesh/reticulum.h"
#include "rns/reticulum_stack.h"

namespace meshlark::mesh {

class StackReticulum : public Reticulum {
 public:
  // Starts the stack (see rns::ReticulumStack::start: never fails, never blocks on the network).
  static std::shared_ptr<StackReticulum> start(const rns::StartOptions& options);
  // `stack` is never null.
  explicit StackReticulum(std::shared_ptr<rns::ReticulumStack> stack) : stack_(std::move(stack)) {}

  void register_announce_handler(std::shared_ptr<AnnounceHandler> handler) override;
  bool has_path(const Bytes& destination_hash) override;
  void request_path(const Bytes& destination_hash) override;
  std::optional<double> path_timestamp(const Bytes& destination_hash) override;
  std::optional<int> hops_to(const Bytes& destination_hash) override;
  IdentityPtr recall(const Bytes& destination_hash) override;
  std::optional<Bytes> recall_app_data(const Bytes& destination_hash) override;
  std::uint64_t known_identities_changes() override;
  std::vector<RememberedIdentity> known_identities() override;
  std::size_t restore_known_identities(const std::vector<RememberedIdentity>& remembered) override;
  IdentityPtr create_identity() override;
  void identity_to_file(const Identity& identity, const std::filesystem::path& path) override;
  IdentityPtr identity_from_file(const std::filesystem::path& path) override;
  DestinationPtr outbound_destination(IdentityPtr identity, const std::string& app_name,
                                      const std::string& aspect) override;
  LinkPtr open_link(DestinationPtr destination, LinkCallback established_callback, LinkCallback closed_callback,
                    const LinkOptions& options = {}) override;
  std::vector<std::string> describe_mode() const override { return stack_->describe_mode(); }

  // The stack underneath, for what the seam does not cover (the LXMF router).
  const std::shared_ptr<rns::ReticulumStack>& stack() const { return stack_; }

 private:
  std::shared_ptr<rns::ReticulumStack> stack_;
};

}  // namespace meshlark::mesh
