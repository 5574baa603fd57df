// Which Micron dialect renders a page view, and what the view says about it.
//
// The settings record's "micron_dialect" chooses: "meshlark" (Meshlark's own
// dialect, the default) or "standard" (standard Micron, as Nomad Network
// nodes write it). The query parameter ?micron=meshlark or ?micron=standard
// on /page/... and /go renders that one view in the dialect it names. The
// page view shows the dialect that rendered it and a link that renders the
// same view in the other one; when Meshlark's dialect rendered a page that
// shows signs of standard Micron, it says so beside that link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_file.h"
#include "micron/dialect.h"
#include "web/exchange.h"
#include "web/template.h"

namespace meshlark::browse {

inline constexpr const char* kMicronDialectSetting = "micron_dialect";
inline constexpr const char* kMicronDialectQuery = "micron";
inline constexpr const char* kMicronDialectError = R"(micron_dialect must be "meshlark" or "standard")";

// The dialect a settings record chooses: Meshlark's when the key is missing
// or holds anything but one of the two names.
micron::MicronDialect dialect_setting(const base::Json& settings);

// The dialect the request's ?micron= names, when it names one.
std::optional<micron::MicronDialect> dialect_query(const web::Request& request);

// The page view's parameters about the dialect: `dialect_label` (the dialect
// that rendered the page), `dialect_other_label` and `dialect_switch_href`
// (the same view, `view_url`, in the other dialect), and `dialect_suggest`
// (Meshlark's dialect rendered a page with signs of standard Micron).
// `view_url` has no query or ends with one ("/go?addr=...").
void add_dialect_params(web::Params& params, micron::MicronDialect rendered, std::string_view view_url,
                        bool shows_standard_signs);

}  // namespace meshlark::browse
