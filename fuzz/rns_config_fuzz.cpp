// The Reticulum config file as a user (or anything else) may have left it:
// parsing never throws, ports stay in range, and a file written from the
// parsed values parses back to them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "rns/config.h"

using namespace meshlark::rns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ReticulumConfig config = parse_config(text);
  FUZZ_CHECK(config.shared_instance_port != 0);
  FUZZ_CHECK(config.instance_control_port != 0);
  FUZZ_CHECK(!config.instance_name.empty());

  const std::string again = std::string("[reticulum]\n") +
                            "  share_instance = " + (config.share_instance ? "Yes" : "No") + "\n" +
                            "  shared_instance_port = " + std::to_string(config.shared_instance_port) + "\n" +
                            "  instance_control_port = " + std::to_string(config.instance_control_port) + "\n" +
                            "  enable_transport = " + (config.enable_transport ? "True" : "False") + "\n";
  const ReticulumConfig reread = parse_config(again);
  FUZZ_CHECK(reread.share_instance == config.share_instance);
  FUZZ_CHECK(reread.shared_instance_port == config.shared_instance_port);
  FUZZ_CHECK(reread.instance_control_port == config.instance_control_port);
  FUZZ_CHECK(reread.enable_transport == config.enable_transport);
  return 0;
}
