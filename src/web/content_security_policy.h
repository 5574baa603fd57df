// What a rendered document may run and who may frame it: its
// Content-Security-Policy and the other headers every HTML response carries.
//
// The views run only the inline code of the template's own files: each
// <script> element's contents and each event-handler attribute is allowed by
// its SHA-256 hash, worked out from the files themselves (and, for the shell's
// script, which holds the page's address, from each render). Nothing else
// runs, so markup that slipped through a rendering fault stays inert. Styles:
// the one <style> element by its hash; style attributes (the colours of
// rendered pages) are allowed inline, see content_security_policy().
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/exchange.h"

namespace meshlark::web {

// "'sha256-<base64 of the SHA-256 of text>'", the source expression that
// allows an inline script, handler or style of exactly this text.
std::string hash_source(std::string_view text);

// The inline code of a template file, each piece exactly as the browser
// hashes it: the contents of its <script> elements, and the values of its
// event-handler attributes (onclick="…"). Throws std::logic_error for what
// no hash worked out ahead of a render could allow: a template tag inside
// either, a <script> element with attributes, a handler that is not written
// in double quotes or holds a character reference.
struct InlineCode {
  std::vector<std::string> scripts;
  std::vector<std::string> handlers;
};
InlineCode inline_code_of(std::string_view markup);

// The hash sources one document's inline code needs.
struct InlineSources {
  std::vector<std::string> scripts;   // <script> element contents
  std::vector<std::string> handlers;  // event-handler attribute values
  std::vector<std::string> styles;    // <style> element contents
};

// The policy of a document with that inline code: everything from this
// origin only (default-src 'self'); scripts only by hash (handlers with
// 'unsafe-hashes'), never eval; <style> elements only by hash; style
// attributes inline ('unsafe-inline' for style-src-attr: rendered Micron
// colours are style attributes written by the renderer, with values it has
// checked; a browser without the -elem/-attr directives falls back to
// style-src, which allows inline styles so pages still look right); no
// plugins, no <base>, forms only to this origin, and no framing at all.
std::string content_security_policy(const InlineSources& sources);

// The policy of an HTML response that is not a render of the page template:
// no script and no style at all, no framing.
std::string content_security_policy_without_inline_code();

// Sets the headers of an HTML document: Content-Security-Policy `policy`,
// X-Frame-Options DENY, X-Content-Type-Options nosniff, Referrer-Policy
// no-referrer.
std::vector<std::pair<std::string, std::string>> document_headers(const std::string& policy);
void add_document_headers(Response& response, const std::string& policy);

}  // namespace meshlark::web
