// Where the links, images and partials of a standard Micron page lead. Every
// target is one of Meshlark's own routes or an anchor in the page itself:
//   hash:/page/x.mu   -> /page/<hash>/x.mu      (the node's request path "/page/x.mu")
//   hash:/file/a.zip  -> /file/<hash>/a.zip     (request path "/file/a.zip")
//   :/page/x.mu       -> the same on the node the page came from
//   hash              -> /page/<hash>/index.mu
//   lxmf@hash         -> /messages/compose?to=<hash>
//   #name, #          -> an anchor of the page, the next section
//   p:id[:id...]      -> reloads the partials with those ids
// Anything else (web and lxmf:// addresses, malformed ones, other request
// paths) leads nowhere and is shown as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace meshlark::micron {

// A destination hash is 32 hexadecimal digits.
inline constexpr std::size_t kHashDigits = 32;
bool is_destination_hash(std::string_view text);

// The request path a bare node hash means.
inline constexpr std::string_view kNodeIndexPath = "/page/index.mu";

// A node and a request path on it.
struct NodeAddress {
  std::string_view hash;  // 32 hexadecimal digits as written (routes write them in lower case)
  std::string_view path;  // as written
};

// Reads "hash:path", ":path" (the node `node_hash`, when that is a
// destination hash) or a bare hash (its index page). An empty path means the
// index page. Nothing for anything else.
std::optional<NodeAddress> parse_node_address(std::string_view url, std::string_view node_hash);

enum class LinkKind {
  kPage,      // /page/<hash>/<rest>
  kFile,      // /file/<hash>/<rest>
  kCompose,   // /messages/compose?to=<hash>
  kAnchor,    // name: an anchor of this page
  kNextSection,
  kPartials,  // name: the partial ids, separated by ":"
  kInert,     // leads nowhere
};

struct LinkTarget {
  LinkKind kind = LinkKind::kInert;
  std::string_view hash;    // kPage, kFile, kCompose
  std::string_view rest;    // kPage, kFile: the request path after "/page/" or "/file/"
  std::string_view anchor;  // kPage, kFile: an anchor of the page it leads to
  std::string_view name;    // kAnchor, kPartials
};

// The target of a link to `url`; `fields` is the link's field list, whose
// request variable "anchor=<name>" adds that anchor to a page or file URL.
// The views point into the arguments.
LinkTarget resolve_link(std::string_view url, std::string_view fields, std::string_view node_hash);

// Appends the URL of a page, file or compose target: only characters that
// need no HTML escaping.
void append_href(std::string& out, const LinkTarget& target);

// The route an image at `url` is fetched through: /media/<hash>/<path> for
// the node's "/<path>"; nothing when it cannot be expressed.
std::optional<std::string> media_route(std::string_view url, std::string_view node_hash);

// The id an anchor of the page gets in the document ("mu-" and the name), and
// the id of the n-th section a next-section link leads to.
std::string anchor_id(std::string_view name);
std::string section_id(std::size_t n);

// Appends `text` percent-encoded: every byte but A-Z, a-z, 0-9, "-", ".",
// "_", "~" and, when `keep_slash`, "/".
void append_percent_encoded(std::string& out, std::string_view text, bool keep_slash);

}  // namespace meshlark::micron
