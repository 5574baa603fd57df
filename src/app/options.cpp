#include "app/options.h"

#include <CLI/CLI.hpp>
#include <iostream>

namespace meshlark::app {

ParseResult parse_command_line(int argc, const char* const* argv) {
  CLI::App cli{"Meshlark — browse Nomad Network µ-pages", "meshlark"};
  cli.set_help_flag("--help", "Print this help message and exit");
  cli.set_version_flag("--version", std::string("meshlark ") + kVersion, "Print the version and exit");
  Options options;
  std::string name;
  std::string propagation;
  cli.add_flag("--verbose", options.verbose, "Show detailed RNS / fetch debug output");
  cli.add_option("--port", options.port, "Local port to listen on (default: 5000)");
  auto* name_option = cli.add_option("--name", name, "Display name for LXMF announces (default: Meshlark)");
  auto* propagation_option =
      cli.add_option("--propagation", propagation, "LXMF propagation node hash for store-and-forward delivery");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return cli.exit(error, std::cout, std::cerr);
  }
  if (name_option->count() > 0) options.name = name;
  if (propagation_option->count() > 0) options.propagation = propagation;
  return options;
}

std::vector<std::string> banner_lines(const Options& options) {
  constexpr std::size_t kInnerWidth = 45;
  const std::string border = "  +" + std::string(kInnerWidth, '-') + "+";
  auto content = [&](const std::string& text) {
    std::string line = "  |  " + text;
    // Column 49 holds the closing bar; texts are ASCII so bytes are columns.
    if (line.size() < border.size() - 1) line.append(border.size() - 1 - line.size(), ' ');
    return line + "|";
  };
  std::vector<std::string> lines{"", border, content(std::string("Meshlark v") + kVersion),
                                 content("Open " + options.local_url() + " to browse"),
                                 content("Press Ctrl+C to stop")};
  if (options.verbose) lines.push_back(content("Verbose mode ON"));
  lines.push_back(border);
  lines.push_back("");
  return lines;
}

}  // namespace meshlark::app
