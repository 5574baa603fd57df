#include "micron/render_tool.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "base/utf8.h"
#include "micron/dialect.h"
#include "micron/standalone_page.h"

namespace meshlark::micron {
namespace {

constexpr std::string_view kStandardInput = "-";

std::string read_all(std::istream& in) {
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// The last path component, for the document title.
std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int run_render_tool(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                    std::string_view style_sheet) {
  CLI::App app{"Renders Micron page text as the HTML fragment Meshlark shows for it.", "meshlark-render"};
  std::string base_hash;
  bool page = false;
  std::string file(kStandardInput);
  std::string dialect(kMeshlarkDialectName);
  app.add_option("--base", base_hash, "Destination hash that links without a hash of their own point to")
      ->type_name("HASH");
  app.add_flag("--page", page, "Write a standalone HTML document with the page view's style sheet");
  app.add_option("--dialect", dialect, "Micron dialect: meshlark (Meshlark's own, the default) or standard")
      ->check(CLI::IsMember({std::string(kMeshlarkDialectName), std::string(kStandardDialectName)}))
      ->type_name("DIALECT");
  app.add_option("file", file, "Micron file to read; standard input when missing or -")->type_name("FILE");

  // Arguments left over are reported here, in the order they were given
  // (CLI11 lists them from the last one back).
  app.allow_extras();
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kRenderToolOk;
  } catch (const CLI::ParseError& e) {
    err << "meshlark-render: " << e.what() << "\n" << app.help();
    return kRenderToolUsage;
  }
  if (const std::vector<std::string> extra = app.remaining(); !extra.empty()) {
    err << "meshlark-render: unexpected argument: " << extra.front() << "\n" << app.help();
    return kRenderToolUsage;
  }

  std::string bytes;
  if (file == kStandardInput) {
    bytes = read_all(in);
  } else {
    std::error_code ignored;
    std::ifstream source(file, std::ios::binary);
    if (source && !std::filesystem::is_directory(file, ignored)) bytes = read_all(source);
    if (!source || source.bad() || std::filesystem::is_directory(file, ignored)) {
      err << "meshlark-render: cannot read " << file << "\n" << app.help();
      return kRenderToolUsage;
    }
  }

  const std::string fragment =
      render_micron_page(*parse_dialect(dialect), base::decode_utf8_replace(bytes), base_hash).html;
  if (page) {
    const std::string_view title = file == kStandardInput ? std::string_view() : file_name(file);
    out << standalone_page(fragment, style_sheet, title);
  } else {
    out << fragment;
  }
  out.flush();
  return kRenderToolOk;
}

}  // namespace meshlark::micron
