#include "micron/dialect.h"

#include "micron/renderer.h"
#include "micron/standard_links.h"

namespace meshlark::micron {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool directive_sign(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, 2) == "#!") return true;
    const std::size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) return false;
    at = feed + 1;
  }
  return false;
}

bool node_link_sign(std::string_view text) {
  constexpr std::string_view kPagePath = ":/page/";
  for (std::size_t at = text.find(kPagePath); at != std::string_view::npos; at = text.find(kPagePath, at + 1)) {
    if (at >= kHashDigits && is_destination_hash(text.substr(at - kHashDigits, kHashDigits))) return true;
  }
  return false;
}

bool colour_sign(std::string_view text) {
  constexpr std::size_t kDigits = 3;
  for (std::size_t at = text.find("`F"); at != std::string_view::npos; at = text.find("`F", at + 1)) {
    const std::string_view digits = text.substr(at + 2, kDigits);
    if (digits.size() < kDigits || !is_hex(digits[0]) || !is_hex(digits[1]) || !is_hex(digits[2])) continue;
    const bool letter = is_hex_letter(digits[0]) || is_hex_letter(digits[1]) || is_hex_letter(digits[2]);
    const std::size_t after = at + 2 + kDigits;
    if (letter || after >= text.size() || text[after] != '`') return true;
  }
  return false;
}

}  // namespace

std::optional<MicronDialect> parse_dialect(std::string_view name) {
  if (name == kMeshlarkDialectName) return MicronDialect::kMeshlark;
  if (name == kStandardDialectName) return MicronDialect::kStandard;
  return std::nullopt;
}

std::string_view dialect_name(MicronDialect dialect) {
  return dialect == MicronDialect::kStandard ? kStandardDialectName : kMeshlarkDialectName;
}

StandardPage render_micron_page(MicronDialect dialect, std::string_view page_text, std::string_view node_hash) {
  if (dialect == MicronDialect::kStandard) return render_standard_micron(page_text, node_hash);
  return StandardPage{micron_to_html(page_text, node_hash), {}};
}

bool shows_standard_micron_signs(std::string_view page_text) {
  return directive_sign(page_text) || node_link_sign(page_text) || colour_sign(page_text);
}

}  // namespace meshlark::micron
