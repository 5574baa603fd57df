/*
 * Settles which Micron dialect applies and fills in what the page view says about it. The stored
 * setting always yields a dialect, while the query yields one only if it names one, so a caller
 * can tell "not asked for" from a choice. The switch link is built with the same query key that
 * dialect_query reads.
 */
#include "browse/page_dialect.h"

namespace meshlark::browse {
namespace {

// The names the page view shows.
std::string_view label(micron::MicronDialect dialect) {
  return dialect == micron::MicronDialect::kStandard ? "standard" : "Meshlark";
}

micron::MicronDialect other(micron::MicronDialect dialect) {
  return dialect == micron::MicronDialect::kStandard ? micron::MicronDialect::kMeshlark
                                                     : micron::MicronDialect::kStandard;
}

}  // namespace

micron::MicronDialect dialect_setting(const base::Json& settings) {
  if (!settings.is_object()) return micron::MicronDialect::kMeshlark;
  const auto found = settings.find(kMicronDialectSetting);
  // The type is tested before the string is read, so a number or null under the key gives the
  // default.
  if (found == settings.end() || !found->is_string()) return micron::MicronDialect::kMeshlark;
  return micron::parse_dialect(found->get<std::string>()).value_or(micron::MicronDialect::kMeshlark);
}

std::optional<micron::MicronDialect> dialect_query(const web::Request& request) {
  if (!request.has_param(kMicronDialectQuery)) return std::nullopt;
  return micron::parse_dialect(request.get_param_value(kMicronDialectQuery));
}

void add_dialect_params(web::Params& params, micron::MicronDialect rendered, std::string_view view_url,
                        bool shows_standard_signs) {
  const micron::MicronDialect switch_to = other(rendered);
  std::string href(view_url);
  // "/go?addr=ab" continues with "&micron=", a URL without a query with "?micron=".
  href += view_url.find('?') == std::string_view::npos ? '?' : '&';
  href += kMicronDialectQuery;
  href += '=';
  href += micron::dialect_name(switch_to);
  params["dialect_label"] = std::string(label(rendered));
  params["dialect_other_label"] = std::string(label(switch_to));
  params["dialect_switch_href"] = std::move(href);
  // Never set when the standard dialect rendered the page, whatever signs it shows.
  params["dialect_suggest"] = rendered == micron::MicronDialect::kMeshlark && shows_standard_signs;
}

}  // namespace meshlark::browse
