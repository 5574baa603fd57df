#include "rns/destination.h"

#include <stdexcept>

#include "rns/hash.h"

namespace meshlark::rns {

std::string full_name(std::string_view app_name, const std::vector<std::string>& aspects) {
  auto check = [](std::string_view part) {
    if (part.empty() || part.find('.') != std::string_view::npos) {
      throw std::invalid_argument("destination name parts must be non-empty and hold no dots: \"" + std::string(part) +
                                  "\"");
    }
  };
  check(app_name);
  std::string name(app_name);
  for (const std::string& aspect : aspects) {
    check(aspect);
    name += '.';
    name += aspect;
  }
  return name;
}

bool split_name(std::string_view full, std::string& app_name, std::vector<std::string>& aspects) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = full.find('.', start);
    std::string_view part = full.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  app_name = parts.front();
  aspects.assign(parts.begin() + 1, parts.end());
  return true;
}

Bytes destination_hash(ByteView name_hash, ByteView identity_hash) {
  return truncated_hash(concat(name_hash, identity_hash));
}

Destination::Destination(IdentityRef identity, Direction direction, DestinationType type, std::string app_name,
                         std::vector<std::string> aspects)
    : identity_(std::move(identity)),
      direction_(direction),
      type_(type),
      name_(full_name(app_name, aspects)),
      name_hash_(rns::name_hash(name_)) {
  if (type_ == DestinationType::single && !identity_) {
    throw std::invalid_argument("a SINGLE destination needs an identity");
  }
  if ((type_ == DestinationType::plain || type_ == DestinationType::group) && identity_) {
    throw std::invalid_argument("PLAIN and GROUP destinations hold no identity");
  }
  if (type_ == DestinationType::link) throw std::invalid_argument("links are not named destinations");
  hash_ = identity_ ? destination_hash(name_hash_, identity_->hash()) : destination_hash(name_hash_, {});
}

}  // namespace meshlark::rns
