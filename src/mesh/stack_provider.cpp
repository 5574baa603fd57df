#include "mesh/stack_provider.h"

#include <stdexcept>

#include "lxmf/router.h"
#include "mesh/stack_lxmf_router.h"
#include "mesh/stack_reticulum.h"

namespace meshlark::mesh {

namespace {

class StackProvider : public MeshProvider {
 public:
  explicit StackProvider(rns::StartOptions options) : options_(std::move(options)) {}

  std::shared_ptr<Reticulum> start_reticulum() override { return StackReticulum::start(options_); }

  std::shared_ptr<LXMRouter> create_lxmf_router(std::shared_ptr<Reticulum> reticulum, IdentityPtr,
                                                const std::filesystem::path& storagepath) override {
    auto adapter = std::dynamic_pointer_cast<StackReticulum>(reticulum);
    if (!adapter) throw std::runtime_error("the LXMF router runs only on this program's own Reticulum stack");
    const std::shared_ptr<rns::ReticulumStack>& stack = adapter->stack();
    lxmf::StackAccess access;
    access.transport = &stack->transport();
    access.links = &stack->links();
    access.clock = &rns::ReticulumStack::now;
    const rns::Logger* logger = &stack->logger();
    access.log = [logger](const std::string& text) { logger->info("LXMF: " + text); };
    access.owner = stack;
    return std::make_shared<StackLXMRouter>(lxmf::Router::create(std::move(access), storagepath));
  }

 private:
  rns::StartOptions options_;
};

}  // namespace

std::unique_ptr<MeshProvider> make_stack_provider(rns::StartOptions options) {
  return std::make_unique<StackProvider>(std::move(options));
}

}  // namespace meshlark::mesh
