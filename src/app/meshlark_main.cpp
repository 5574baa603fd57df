#include <iostream>
#include <stdexcept>

#include "app/paths.h"
#include "app/startup.h"

namespace {

// Until our own Reticulum stack is wired in, start-up reports plainly that
// there is none.
class NoStack : public meshlark::mesh::MeshProvider {
 public:
  std::shared_ptr<meshlark::mesh::Reticulum> start_reticulum() override {
    throw std::runtime_error("this build has no Reticulum stack yet");
  }
  std::shared_ptr<meshlark::mesh::LXMRouter> create_lxmf_router(std::shared_ptr<meshlark::mesh::Reticulum>,
                                                                meshlark::mesh::IdentityPtr,
                                                                const std::filesystem::path&) override {
    throw std::runtime_error("this build has no LXMF router yet");
  }
};

}  // namespace

int main(int argc, char** argv) {
  NoStack provider;
  meshlark::app::Environment environment{meshlark::app::home_directory(), meshlark::app::program_directory(),
                                         std::cout};
  return meshlark::app::run(argc, argv, provider, environment);
}
