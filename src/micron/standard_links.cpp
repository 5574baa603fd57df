/*
 * Turns the addresses in a page's links and images into routes, and those into URL text.
 * resolve_link sorts an address by its form into a LinkTarget; forms that name a node go through
 * node_link, which has parse_node_address split hash from path and then takes only /page/ and
 * /file/ paths without dot segments. write_href_to later writes a page, file or compose target
 * into the caller's buffer, with the hash in lower case and the rest percent-encoded. An address
 * that fails a check leaves the target kInert.
 */
#include "micron/standard_links.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "micron/standard_text.h"

namespace meshlark::micron {
namespace {

constexpr std::string_view kPagePrefix = "/page/";
constexpr std::string_view kFilePrefix = "/file/";
constexpr std::string_view kAnchorVariable = "anchor=";

// A path below a route prefix is usable when it is not empty and none of its
// segments is "." or "..", which browsers would resolve away.
bool is_usable_route_path(std::string_view rest) {
  if (rest.empty()) return false;
  // A "." or ".." segment starts the path or follows a "/": most paths have
  // neither.
  if (rest.front() != '.') {
    // A hit only means that some segment begins with ".". The exact check below then decides:
    // "a/.x" passes there and "a/../b" does not.
    bool dot_segment = false;
    for (std::size_t slash = find_char(rest, '/'); slash != std::string_view::npos && !dot_segment;
         slash = find_char(rest, '/', slash + 1)) {
      dot_segment = slash + 1 < rest.size() && rest[slash + 1] == '.';
    }
    if (!dot_segment) return true;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = find_char(rest, '/', start);
    const std::string_view segment = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The anchor named by the request variable "anchor=<name>" among `fields`
// ("|"-separated): the last one that splits into exactly two parts.
std::string_view anchor_variable(std::string_view fields) {
  std::string_view anchor;
  std::size_t start = 0;
  while (start <= fields.size()) {
    const std::size_t bar = find_char(fields, '|', start);
    const std::string_view field = fields.substr(start, bar == std::string_view::npos ? bar : bar - start);
    // A second "=" rules the variable out, so "anchor=x|anchor=a=b" gives "x". Without a match the
    // result is empty, which writes no fragment.
    if (field.starts_with(kAnchorVariable) && find_char(field, '=', kAnchorVariable.size()) == std::string_view::npos) {
      anchor = field.substr(kAnchorVariable.size());
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return anchor;
}

// Fills `target` (left inert when the address leads nowhere); written in
// place, the target being a large value and links many.
void node_link(std::string_view url, std::string_view fields, std::string_view node_hash, LinkTarget& target) {
  const std::optional<NodeAddress> address = parse_node_address(url, node_hash);
  if (!address) return;
  LinkKind kind;
  std::string_view rest;
  if (address->path.starts_with(kFilePrefix)) {
    kind = LinkKind::kFile;
    rest = address->path.substr(kFilePrefix.size());
  } else if (address->path.starts_with(kPagePrefix)) {
    kind = LinkKind::kPage;
    rest = address->path.substr(kPagePrefix.size());
  } else {
    return;
  }
  // Checked before the first assignment, so that a refused path leaves the whole target inert and
  // not half filled.
  if (!is_usable_route_path(rest)) return;
  target.kind = kind;
  target.rest = rest;
  target.hash = address->hash;
  if (!fields.empty()) target.anchor = anchor_variable(fields);
}

// Bytes kept as they are in a URL path: unreserved characters and "/".
constexpr std::array<bool, 256> make_path_safe() {
  std::array<bool, 256> safe{};
  for (int c = 0; c < 256; ++c) {
    // "/" is false in this table; append_percent_encoded lets it through by its own `keep_slash`
    // test.
    safe[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                        c == '-' || c == '.' || c == '_' || c == '~';
  }
  return safe;
}
constexpr std::array<bool, 256> kUnreserved = make_path_safe();

#if !defined(__SSE2__)
constexpr std::array<bool, 256> make_hex_digits() {
  std::array<bool, 256> hex{};
  for (int c = 0; c < 256; ++c) {
    hex[static_cast<std::size_t>(c)] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  return hex;
}
constexpr std::array<bool, 256> kHexDigit = make_hex_digits();
#endif

}  // namespace

bool is_destination_hash(std::string_view text) {
  if (text.size() != kHashDigits) return false;
#if defined(__SSE2__)
  // Each half: every byte a digit, or a letter a-f once bit 5 is set.
  const auto in_range = [](__m128i x, char low, char high) {
    // Clamping a byte to the range leaves it unchanged exactly when it was inside, so the
    // comparison marks those bytes with 0xFF. For 'a' to 'f', a 'g' is clamped to 'f' and no
    // longer equals itself.
    return _mm_cmpeq_epi8(_mm_max_epu8(_mm_min_epu8(x, _mm_set1_epi8(high)), _mm_set1_epi8(low)), x);
  };
  for (std::size_t half = 0; half < kHashDigits; half += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + half));
    // Only the letter test uses this block. Digits are tested on the raw bytes, since setting bit
    // 5 would turn the control byte 0x10 into 0x30, which is "0".
    const __m128i lower = _mm_or_si128(block, _mm_set1_epi8(0x20));
    const __m128i hex = _mm_or_si128(in_range(block, '0', '9'), in_range(lower, 'a', 'f'));
    // The mask has one bit for each of the 16 bytes, so any other value means at least one is not
    // a hexadecimal digit.
    if (_mm_movemask_epi8(hex) != 0xFFFF) return false;
  }
  return true;
#else
  bool hex = true;
  for (char c : text) hex &= kHexDigit[static_cast<unsigned char>(c)];
  return hex;
#endif
}

std::optional<NodeAddress> parse_node_address(std::string_view url, std::string_view node_hash) {
  const std::size_t colon = find_char(url, ':');
  if (colon == std::string_view::npos) {
    if (!is_destination_hash(url)) return std::nullopt;
    return NodeAddress{url, kNodeIndexPath};
  }
  // A second colon anywhere refuses the address, even inside the path: ":/page/a:b" gives nothing.
  if (find_char(url, ':', colon + 1) != std::string_view::npos) return std::nullopt;
  std::string_view hash = url.substr(0, colon);
  std::string_view path = url.substr(colon + 1);
  if (path.empty()) path = kNodeIndexPath;
  if (hash.empty()) {
    // `node_hash` is used as it is, without a digit check, so the caller has to pass a real
    // destination hash or an empty string.
    if (node_hash.empty()) return std::nullopt;
    hash = node_hash;
  } else if (!is_destination_hash(hash)) {
    return std::nullopt;
  }
  return NodeAddress{hash, path};
}

LinkTarget resolve_link(std::string_view url, std::string_view fields, std::string_view node_hash) {
  // Tested first, so that "#a@b" is an anchor name and not a typed address.
  if (url.starts_with('#')) {
    LinkTarget target;
    target.name = url.substr(1);
    target.kind = target.name.empty() ? LinkKind::kNextSection : LinkKind::kAnchor;
    return target;
  }
  if (url.starts_with("rrc://")) return {};
  const std::size_t at = find_char(url, '@');
  // Exactly one "@" separates a type from its address. With an unknown type, or a compose type
  // whose hash does not hold up, the link is inert and the forms below are not tried.
  if (at != std::string_view::npos && find_char(url, '@', at + 1) == std::string_view::npos) {
    const std::string_view type = url.substr(0, at);
    const std::string_view rest = url.substr(at + 1);
    if (type == "nnn" || type == "nomadnetwork.node") {
      LinkTarget target;
      node_link(rest, fields, node_hash, target);
      return target;
    }
    if ((type == "lxmf" || type == "lxmf.delivery") && is_destination_hash(rest)) {
      LinkTarget target;
      target.kind = LinkKind::kCompose;
      target.hash = rest;
      return target;
    }
    return {};
  }
  // Comes after the "@" test, so "p:a@b" has already been taken as the unknown type "p:a" and is
  // inert.
  if (url.starts_with("p:")) {
    LinkTarget target;
    target.kind = LinkKind::kPartials;
    target.name = url.substr(2);
    return target;
  }
  // With several "@", what precedes the first one is taken as the address.
  LinkTarget target;
  // Without an "@", `at` is npos and substr takes the whole URL.
  node_link(url.substr(0, at), fields, node_hash, target);
  return target;
}

std::optional<std::string> media_route(std::string_view url, std::string_view node_hash) {
  const std::optional<NodeAddress> address = parse_node_address(url, node_hash);
  // The leading slash is required because it is cut off here and written again after the hash. The
  // rest of the path stays whole: ":/file/a.png" becomes /media/<hash>/file/a.png.
  if (!address || !address->path.starts_with('/')) return std::nullopt;
  const std::string_view rest = address->path.substr(1);
  if (!is_usable_route_path(rest)) return std::nullopt;
  std::string route = "/media/";
  // A named object, because the helpers take `put` by non-const reference, which a temporary
  // cannot bind to.
  const auto put = [&](std::string_view piece) { route += piece; };
  links_detail::put_lower_hash(address->hash, put);
  route += '/';
  links_detail::put_percent_encoded(rest, true, put);
  return route;
}

namespace {

// put_percent_encoded, a byte at a time into a buffer.
char* put_encoded(char* at, std::string_view text, bool keep_slash) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (links_detail::keeps(byte, keep_slash)) {
      *at++ = c;
    } else {
      // One byte grows to three at most, which is the factor href_length_bound reserves. The two
      // bytes C3 A9 become "%C3%A9".
      at[0] = '%';
      at[1] = kDigits[byte >> 4];
      at[2] = kDigits[byte & 0xF];
      at += 3;
    }
  }
  return at;
}

// N counts the literal's closing NUL, so N - 1 bytes are copied and the buffer gets no terminator.
template <std::size_t N>
char* copy_literal(char* at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  return at + N - 1;
}

}  // namespace

// Has to give the same bytes as write_href in the header, so a change to one needs the same change
// in the other. Kinds without a URL write nothing and return `at` unchanged.
char* write_href_to(const LinkTarget& target, char* at) {
  const auto put_hash = [&at](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  switch (target.kind) {
    case LinkKind::kCompose:
      at = copy_literal(at, "/messages/compose?to=");
      links_detail::put_lower_hash(target.hash, put_hash);
      return at;
    case LinkKind::kPage:
    case LinkKind::kFile:
      at = target.kind == LinkKind::kFile ? copy_literal(at, "/file/") : copy_literal(at, "/page/");
      links_detail::put_lower_hash(target.hash, put_hash);
      *at++ = '/';
      at = put_encoded(at, target.rest, true);
      if (!target.anchor.empty()) {
        // The prefix matches what anchor_id puts before a name, so the fragment finds its element.
        // Here a "/" is encoded as "%2F", while in the path above it stays a separator.
        at = copy_literal(at, "#mu-");
        at = put_encoded(at, target.anchor, false);
      }
      return at;
    default: return at;
  }
}

std::string anchor_id(std::string_view name) {
  std::string id = "mu-";
  id += name;
  return id;
}

// A "." cannot occur in an anchor name, so section ids never meet anchor ids.
std::string section_id(std::size_t n) { return "mu.s" + std::to_string(n); }

void append_percent_encoded(std::string& out, std::string_view text, bool keep_slash) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  // Start of the bytes not yet copied. Kept bytes are appended in runs: "a b" appends "a", then
  // "%20", then "b" after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kUnreserved[byte] || (keep_slash && byte == '/')) continue;
    out.append(text.substr(run, i - run));
    out += '%';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
    run = i + 1;
  }
  out.append(text.substr(run));
}

}  // namespace meshlark::micron
