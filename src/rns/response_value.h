// A request's response as a reader sees it. Responses carry any MessagePack
// value; a reader tells bytes and text apart and shows anything else by its
// text form (response_value() in request_codec.h makes one).
#pragma once

#include <string>

namespace meshlark::rns {

struct ResponseValue {
  enum class Kind { nothing, bytes, text, other };
  Kind kind = Kind::nothing;
  // Raw bytes for Kind::bytes, UTF-8 for Kind::text, the text form for Kind::other.
  std::string data;
};

}  // namespace meshlark::rns
