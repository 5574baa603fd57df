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

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Reads "hash:path", ":path" (the node `node_hash`; it must be a destination
// hash or empty, for a node without one) or a bare hash (its index page). An
// empty path means the index page. Nothing for anything else.
std::optional<NodeAddress> parse_node_address(std::string_view url, std::string_view node_hash);

enum class LinkKind {
  kPage,     // /page/<hash>/<rest>
  kFile,     // /file/<hash>/<rest>
  kCompose,  // /messages/compose?to=<hash>
  kAnchor,   // name: an anchor of this page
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
// request variable "anchor=<name>" adds that anchor to a page or file URL;
// `node_hash` as for parse_node_address. The views point into the arguments.
LinkTarget resolve_link(std::string_view url, std::string_view fields, std::string_view node_hash);

// The greatest length of the URL of a page, file or compose target.
inline std::size_t href_length_bound(const LinkTarget& target) {
  constexpr std::size_t kLongestPrefix = sizeof "/messages/compose?to=" - 1;
  constexpr std::size_t kEncoded = 3;  // "%XX" for one byte
  return kLongestPrefix + kHashDigits + 1 + kEncoded * target.rest.size() + sizeof "#mu-" +
         kEncoded * target.anchor.size();
}

// Writes what write_href gives to `at`, which has room for
// href_length_bound(target) bytes; returns the end.
char* write_href_to(const LinkTarget& target, char* at);

// Hands the URL of a page, file or compose target to `put` in pieces
// (std::string_view each): only characters that need no HTML escaping.
template <class Put>
void write_href(const LinkTarget& target, Put&& put);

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

// ---- implementation of write_href

namespace links_detail {

// Bytes that stay as they are in a URL: 1 for the unreserved ones, 2 for "/"
// (kept in paths only).
constexpr std::array<std::uint8_t, 256> make_kept() {
  std::array<std::uint8_t, 256> kept{};
  for (int c = 0; c < 256; ++c) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    kept[static_cast<std::size_t>(c)] = unreserved ? 1 : c == '/' ? 2 : 0;
  }
  return kept;
}
inline constexpr std::array<std::uint8_t, 256> kKept = make_kept();

constexpr bool keeps(unsigned char c, bool keep_slash) {
  const std::uint8_t kept = kKept[c];
  return kept == 1 || (keep_slash && kept == 2);
}

template <class Put>
void put_percent_encoded(std::string_view text, bool keep_slash, Put& put) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (keeps(byte, keep_slash)) continue;
    if (i > run) put(text.substr(run, i - run));
    const char escape[3] = {'%', kDigits[byte >> 4], kDigits[byte & 0xF]};
    put(std::string_view(escape, 3));
    run = i + 1;
  }
  if (run < text.size()) put(text.substr(run));
}

// A destination hash in lower case (it holds hexadecimal digits only, so
// setting bit 5 lowers A-F and keeps the rest).
template <class Put>
void put_lower_hash(std::string_view hash, Put& put) {
  char lower[kHashDigits];
  const std::size_t n = hash.size() < kHashDigits ? hash.size() : kHashDigits;
#if defined(__SSE2__)
  if (n == kHashDigits) {  // always, for a destination hash: two blocks
    const __m128i bit5 = _mm_set1_epi8(0x20);
    for (std::size_t half = 0; half < kHashDigits; half += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hash.data() + half));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lower + half), _mm_or_si128(block, bit5));
    }
    put(std::string_view(lower, n));
    return;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(hash[i] | 0x20);
  put(std::string_view(lower, n));
}

}  // namespace links_detail

template <class Put>
void write_href(const LinkTarget& target, Put&& put) {
  switch (target.kind) {
    case LinkKind::kCompose:
      put(std::string_view("/messages/compose?to="));
      links_detail::put_lower_hash(target.hash, put);
      return;
    case LinkKind::kPage:
    case LinkKind::kFile:
      put(target.kind == LinkKind::kFile ? std::string_view("/file/") : std::string_view("/page/"));
      links_detail::put_lower_hash(target.hash, put);
      put(std::string_view("/"));
      links_detail::put_percent_encoded(target.rest, true, put);
      if (!target.anchor.empty()) {
        put(std::string_view("#mu-"));
        links_detail::put_percent_encoded(target.anchor, false, put);
      }
      return;
    default: return;
  }
}

}  // namespace meshlark::micron
