#include "micron/standard_links.h"

namespace meshlark::micron {
namespace {

constexpr std::string_view kPagePrefix = "/page/";
constexpr std::string_view kFilePrefix = "/file/";
constexpr std::string_view kAnchorVariable = "anchor=";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower_hash(std::string_view hash) {
  std::string lower(hash);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A path below a route prefix is usable when it is not empty and none of its
// segments is "." or "..", which browsers would resolve away.
bool is_usable_route_path(std::string_view rest) {
  if (rest.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view segment = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string route(std::string_view prefix, std::string_view hash, std::string_view rest) {
  std::string href(prefix);
  href += hash;
  href += '/';
  append_percent_encoded(href, rest, true);
  return href;
}

// The anchor named by the request variable "anchor=<name>" among `fields`
// ("|"-separated), when there is one that splits into exactly two parts.
std::string_view anchor_variable(std::string_view fields) {
  std::size_t start = 0;
  while (start <= fields.size()) {
    const std::size_t bar = fields.find('|', start);
    const std::string_view field = fields.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (field.starts_with(kAnchorVariable) && field.find('=', kAnchorVariable.size()) == std::string_view::npos) {
      return field.substr(kAnchorVariable.size());
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return {};
}

LinkTarget node_link(std::string_view url, std::string_view fields, std::string_view node_hash) {
  const std::optional<NodeAddress> address = parse_node_address(url, node_hash);
  if (!address) return {};
  LinkTarget target;
  std::string_view rest;
  if (address->path.starts_with(kFilePrefix)) {
    target.kind = LinkKind::kFile;
    rest = address->path.substr(kFilePrefix.size());
  } else if (address->path.starts_with(kPagePrefix)) {
    target.kind = LinkKind::kPage;
    rest = address->path.substr(kPagePrefix.size());
  } else {
    return {};
  }
  if (!is_usable_route_path(rest)) return {};
  target.href = route(target.kind == LinkKind::kFile ? kFilePrefix : kPagePrefix, address->hash, rest);
  if (const std::string_view anchor = anchor_variable(fields); !anchor.empty()) {
    target.href += '#';
    append_percent_encoded(target.href, anchor_id(anchor), false);
  }
  return target;
}

}  // namespace

bool is_destination_hash(std::string_view text) {
  if (text.size() != kHashDigits) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::optional<NodeAddress> parse_node_address(std::string_view url, std::string_view node_hash) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) {
    if (!is_destination_hash(url)) return std::nullopt;
    return NodeAddress{lower_hash(url), kNodeIndexPath};
  }
  if (url.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  std::string_view hash = url.substr(0, colon);
  std::string_view path = url.substr(colon + 1);
  if (path.empty()) path = kNodeIndexPath;
  if (hash.empty()) {
    if (node_hash.empty()) return std::nullopt;
    hash = node_hash;
  } else if (!is_destination_hash(hash)) {
    return std::nullopt;
  }
  return NodeAddress{lower_hash(hash), path};
}

LinkTarget resolve_link(std::string_view url, std::string_view fields, std::string_view node_hash) {
  if (url.starts_with('#')) {
    const std::string_view name = url.substr(1);
    return {name.empty() ? LinkKind::kNextSection : LinkKind::kAnchor, {}, name};
  }
  if (url.starts_with("rrc://")) return {};
  const std::size_t at = url.find('@');
  if (at != std::string_view::npos && url.find('@', at + 1) == std::string_view::npos) {
    const std::string_view type = url.substr(0, at);
    const std::string_view rest = url.substr(at + 1);
    if (type == "nnn" || type == "nomadnetwork.node") return node_link(rest, fields, node_hash);
    if ((type == "lxmf" || type == "lxmf.delivery") && is_destination_hash(rest)) {
      return {LinkKind::kCompose, "/messages/compose?to=" + lower_hash(rest), {}};
    }
    return {};
  }
  if (url.starts_with("p:")) return {LinkKind::kPartials, {}, url.substr(2)};
  // With several "@", what precedes the first one is taken as the address.
  return node_link(url.substr(0, at), fields, node_hash);
}

std::optional<std::string> media_route(std::string_view url, std::string_view node_hash) {
  const std::optional<NodeAddress> address = parse_node_address(url, node_hash);
  if (!address || !address->path.starts_with('/')) return std::nullopt;
  const std::string_view rest = address->path.substr(1);
  if (!is_usable_route_path(rest)) return std::nullopt;
  return route("/media/", address->hash, rest);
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
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    }
  }
}

}  // namespace meshlark::micron
