// The one page template, TEMPLATE, and the helpers every view uses to fill it.
//
// The template is made of files under src/web/assets/, compiled in:
//   shell.mustache          the document: head, top bar, content column, toast,
//                           common script; the content column holds the view
//   views/<mode>.mustache   one body per view ("welcome", "page", "error",
//                           "nodes", "bookmarks", "about", "messages",
//                           "compose"); a mode without a file renders an empty
//                           content column inside the full shell
//   css/*.css               concatenated into the one style sheet in the head,
//                           css/shell.css first, then the others by name
//   js/common.js            the common client script at the end of the body
// Adding a view is adding views/<mode>.mustache (and css/<name>.css for its
// rules); nothing in C++ has to change.
//
// Rendering rules (kainjow mustache):
// - `{{name}}` inserts a value HTML-escaped: & < > " ' become &amp; &lt; &gt;
//   &quot; &#x27;. That is the only way view files insert values.
// - Raw insertions: the page view's `{{{page_html}}}` and the nodes view's row lists (the
//   Micron renderer and browse/node_rows.cpp escape every value). Inside the shell's script, the
//   prepared literals `{{{current_addr_js}}}` and `{{{current_label_js}}}` are
//   inserted raw; the style sheet and the common script (compiled-in files,
//   never request data) are too.
// - Inline code is fixed text: every <script> element of a view and every
//   event handler (onclick="…") is allowed by its hash in the page's
//   Content-Security-Policy (web/content_security_policy.h), worked out from
//   the files, so a template tag inside either is refused. A value a handler
//   needs is prepared in C++ with script_string()/script_json(), passed as
//   its own parameter, conventionally named `<name>_js`, and placed in a data
//   attribute, escaped: `data-addr="{{addr_js}}"
//   onclick="deleteBm(JSON.parse(this.dataset.addr), this)"`; the browser
//   un-escapes it back to the literal. The shell's own script is the one
//   exception: it holds the page's address as `{{{current_addr_js}}}`, and
//   its hash is worked out at each render.
// - URLs are built in C++ (page_href(), query_encode()), never from raw text
//   in a view file.
// - Parameters are a JSON object. Values convert as follows: strings stay
//   strings, except the empty string, which becomes false; numbers become
//   their decimal text (0 too: "0"); null becomes false; arrays become lists;
//   objects become maps. So `{{#title}}…{{/title}}` means "title is not
//   empty", `{{^nodes}}…{{/nodes}}` means "no nodes", and a parameter a
//   render does not pass reads as empty text, false or an empty list. Since
//   the template has no comparisons, views test booleans computed in C++
//   (e.g. `inbound`, `has_unread`).
// - Set by every render, besides the caller's parameters: `mode`,
//   `mode_<mode>` = true (e.g. `{{#mode_page}}` for the bookmark star),
//   `unread_count` and `has_unread` (inject_globals), `support_url`,
//   `current_addr_js`, `current_label_js`. Names beginning with `view` and
//   `asset_` are reserved.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/exchange.h"
#include "web/view_globals.h"

namespace meshlark::web {

using Params = nlohmann::ordered_json;

// The external support page behind "☕ Donate" and the about view's button.
inline constexpr const char* SUPPORT_URL = "https://reticulum.network/manual/support.html";

// A rendered page: the HTML document and the Content-Security-Policy that
// allows exactly its inline code.
struct Document {
  std::string html;
  std::string policy;
};

// The whole document for `mode`, with inject_globals applied. Thread-safe;
// takes the message lock briefly (for the unread count) and no other lock, so
// never call it while holding the message lock.
Document render_document(const ViewGlobals& globals, const std::string& mode, Params params);
// render_document without the process state: `params` must already hold
// whatever inject_globals would add (tests pass `unread_count` themselves).
Document render_template_document(const std::string& mode, Params params);

// The HTML of render_document / render_template_document.
std::string render_view(const ViewGlobals& globals, const std::string& mode, Params params);
std::string render_template(const std::string& mode, Params params);

// Adds the values every render carries: `unread_count` (the message store's
// unread count) and `has_unread`.
void inject_globals(const ViewGlobals& globals, Params& params);

// Answers 200 text/html; charset=utf-8 with the document, its policy and the
// other document headers (web/content_security_policy.h).
void reply_document(Response& response, Document document);
// Renders the view with render_document and answers it with reply_document.
void reply_view(Response& response, const ViewGlobals& globals, const std::string& mode, Params params);

// The `timestamp_fmt` filter: a Unix time (a JSON number, or text holding a
// number) as local "YYYY-MM-DD HH:MM"; anything that is no number or lies out
// of range comes back as its own text.
std::string timestamp_fmt(const nlohmann::ordered_json& value);
std::string timestamp_fmt(double seconds);

// `text` as a JSON string literal safe inside a <script> element and, once
// HTML-escaped, inside an attribute: quotes included, non-ASCII as \u escapes,
// and < > & ' as \u003c \u003e \u0026 \u0027. Invalid UTF-8 becomes U+FFFD.
std::string script_string(std::string_view text);
// The same encoding for any JSON value.
std::string script_json(const nlohmann::ordered_json& value);

// "/page/" + `address`, each byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded,
// so that the server's route receives the address unchanged.
std::string page_href(std::string_view address);
// `text` percent-encoded as a query value (every byte outside A-Z a-z 0-9 - . _ ~).
std::string query_encode(std::string_view text);

}  // namespace meshlark::web
