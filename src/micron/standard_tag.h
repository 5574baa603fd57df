// Builds a tag of the standard renderer's output straight into the writer's
// buffer (tags are many and short, so no call per piece).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "micron/html_writer.h"
#include "micron/standard_style.h"

namespace meshlark::micron {

class TagBuilder {
 public:
  explicit TagBuilder(HtmlWriter& out) : out_(out) { open(); }
  ~TagBuilder() { out_.commit(static_cast<std::size_t>(at_ - start_)); }
  TagBuilder(const TagBuilder&) = delete;
  TagBuilder& operator=(const TagBuilder&) = delete;

  // Markup of the renderer's own, or text that needs no escaping.
  void add(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(end_ - at_)) {
      spill(text);
      return;
    }
    if (!text.empty()) std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void add(char c) {
    if (at_ == end_)
      spill(std::string_view(&c, 1));
    else
      *at_++ = c;
  }
  void add_escaped(std::string_view text) {
    close();
    out_.append_escaped(text);
    open();
  }
  // "#rrggbb", or `unset` when the colour is not set.
  void add_color(Color color, std::string_view unset) {
    if (!color.is_set) {
      add(unset);
      return;
    }
    const auto hex = hex_text(color);
    add(std::string_view(hex.data(), hex.size()));
  }
  // Where the next byte goes in the whole output.
  std::size_t position() const { return out_.size() + static_cast<std::size_t>(at_ - start_); }

  void add_number(std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    add(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  }

 private:
  static constexpr std::size_t kCapacity = 256;

  void open() {
    start_ = at_ = out_.reserve(kCapacity);
    end_ = start_ + kCapacity;
  }
  void close() { out_.commit(static_cast<std::size_t>(at_ - start_)); }
  void spill(std::string_view text) {
    close();
    out_.append(text);
    open();
  }

  HtmlWriter& out_;
  char* start_ = nullptr;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// Appends a literal of the renderer's own: a copy of known length, no call.
template <std::size_t N>
void put_literal(HtmlWriter& out, const char (&text)[N]) {
  char* at = out.reserve(N - 1);
  std::memcpy(at, text, N - 1);
  out.commit(N - 1);
}

}  // namespace meshlark::micron
