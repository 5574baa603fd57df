#include "lxmf/mesh_provider.h"

#include <stdexcept>

#include "lxmf/router.h"

namespace meshlark::lxmf {

namespace {

class StackProvider : public mesh::MeshProvider {
 public:
  explicit StackProvider(rns::StartOptions options) : options_(std::move(options)) {}

  std::shared_ptr<mesh::Reticulum> start_reticulum() override { return rns::ReticulumStack::start(options_); }

  std::shared_ptr<mesh::LXMRouter> create_lxmf_router(std::shared_ptr<mesh::Reticulum> reticulum, mesh::IdentityPtr,
                                                      const std::filesystem::path& storagepath) override {
    auto stack = std::dynamic_pointer_cast<rns::ReticulumStack>(reticulum);
    if (!stack) throw std::runtime_error("the LXMF router runs only on this program's own Reticulum stack");
    StackAccess access;
    access.transport = &stack->transport();
    access.links = &stack->links();
    access.clock = &rns::ReticulumStack::now;
    const rns::Logger* logger = &stack->logger();
    access.log = [logger](const std::string& text) { logger->info("LXMF: " + text); };
    access.owner = stack;
    return Router::create(std::move(access), storagepath);
  }

 private:
  rns::StartOptions options_;
};

}  // namespace

std::unique_ptr<mesh::MeshProvider> make_mesh_provider(rns::StartOptions options) {
  return std::make_unique<StackProvider>(std::move(options));
}

}  // namespace meshlark::lxmf
