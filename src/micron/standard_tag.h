// Builds a tag of the standard renderer's output in a buffer on the stack and
// hands it to the writer in one piece (tags are many and short).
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
  explicit TagBuilder(HtmlWriter& out) : out_(out) {}
  ~TagBuilder() { flush(); }
  TagBuilder(const TagBuilder&) = delete;
  TagBuilder& operator=(const TagBuilder&) = delete;

  // Markup of the renderer's own, or text that needs no escaping.
  void add(std::string_view text) {
    if (text.empty()) return;  // an empty view may hold no address at all
    if (size_ + text.size() > kCapacity) {
      flush();
      if (text.size() > kCapacity) {
        out_.append(text);
        return;
      }
    }
    std::memcpy(buffer_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void add(char c) {
    if (size_ == kCapacity) flush();
    buffer_[size_++] = c;
  }
  void add_escaped(std::string_view text) {
    flush();
    out_.append_escaped(text);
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
  void add_number(std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    add(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  }
  void flush() {
    if (size_ == 0) return;
    out_.append(std::string_view(buffer_, size_));
    size_ = 0;
  }

 private:
  static constexpr std::size_t kCapacity = 224;
  HtmlWriter& out_;
  std::size_t size_ = 0;
  char buffer_[kCapacity];
};

}  // namespace meshlark::micron
