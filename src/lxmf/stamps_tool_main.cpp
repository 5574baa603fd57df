// lxmf-stamps: our stamp rules on the command line, one JSON object on
// stdout, for the interop tests that hold them against the reference's.
//
//   lxmf-stamps check    --material HEX --rounds N --cost C --stamp HEX
//       {"valid": bool, "value": int}     (value: leading zero bits)
//   lxmf-stamps entry    --entry HEX --cost C
//       {"valid": bool, "transient_id": HEX|null, "value": int|null}
//       (a propagation node's check of an uploaded entry ending in its stamp)
//   lxmf-stamps generate --material HEX --rounds N --cost C
//       {"stamp": HEX, "value": int, "attempts": int}
//
// Exit status 2 for unusable arguments.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <iostream>

#include "lxmf/stamps.h"

namespace lxmf = meshlark::lxmf;
namespace rns = meshlark::rns;
using Json = nlohmann::ordered_json;

namespace {

rns::Bytes decode(const std::string& text, const char* what) {
  rns::Bytes out;
  if (!rns::from_hex(text, out)) throw CLI::ValidationError(std::string(what) + " is not hexadecimal");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Stamp checks and generation with Meshlark's LXMF stamp rules");
  app.require_subcommand(1);
  std::string material, stamp, entry;
  int rounds = 0;
  int cost = 0;

  auto* check = app.add_subcommand("check", "whether a stamp meets a cost over a material's workblock");
  check->add_option("--material", material, "hex")->required();
  check->add_option("--rounds", rounds, "workblock expansion rounds")->required()->check(CLI::Range(0, 100000));
  check->add_option("--cost", cost)->required();
  check->add_option("--stamp", stamp, "hex")->required();

  auto* entry_cmd = app.add_subcommand("entry", "a propagation node's check of an uploaded entry");
  entry_cmd->add_option("--entry", entry, "hex")->required();
  entry_cmd->add_option("--cost", cost)->required();

  auto* generate = app.add_subcommand("generate", "a stamp of a cost over a material's workblock");
  generate->add_option("--material", material, "hex")->required();
  generate->add_option("--rounds", rounds, "workblock expansion rounds")->required()->check(CLI::Range(0, 100000));
  generate->add_option("--cost", cost)->required()->check(CLI::Range(0, 32));

  try {
    app.parse(argc, argv);
    Json out;
    if (check->parsed()) {
      const rns::Bytes workblock = lxmf::stamp_workblock(decode(material, "--material"), rounds, 0);
      const rns::Bytes bytes = decode(stamp, "--stamp");
      out = {{"valid", lxmf::stamp_valid(bytes, cost, workblock)}, {"value", lxmf::stamp_value(workblock, bytes)}};
    } else if (entry_cmd->parsed()) {
      auto result = lxmf::validate_propagation_entry(decode(entry, "--entry"), cost);
      out = {{"valid", result.has_value()},
             {"transient_id", result ? Json(rns::to_hex(result->transient_id)) : Json(nullptr)},
             {"value", result ? Json(result->value) : Json(nullptr)}};
    } else {
      const rns::Bytes workblock = lxmf::stamp_workblock(decode(material, "--material"), rounds, 0);
      std::atomic<bool> cancel{false};
      auto found = lxmf::generate_stamp(workblock, cost, cancel);
      if (!found) return 1;
      out = {{"stamp", rns::to_hex(found->stamp)}, {"value", found->value}, {"attempts", found->attempts}};
    }
    std::cout << out.dump() << std::endl;
    return 0;
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }
}
