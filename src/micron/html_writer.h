// An output buffer for the renderer: appends without a library call for each
// short piece, growing a std::string in steps and trimming it at the end.
//
// The string's memory is reserved up front (the size hint), but it is
// resized (which fills with zeros) only a step at a time, just ahead of the
// writing: the zeros are written while that part is in the cache, not over
// the whole buffer before the first byte of output.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/byte_scan.h"
#include "base/html_escape.h"

namespace meshlark::micron {

class HtmlWriter {
 public:
  // Writes after the current contents of `out`; `expected` is a size hint.
  HtmlWriter(std::string& out, std::size_t expected) : out_(out), length_(out.size()) {
    out_.reserve(length_ + expected + kSlack);
    grow(0);
  }
  ~HtmlWriter() { out_.resize(length_); }
  HtmlWriter(const HtmlWriter&) = delete;
  HtmlWriter& operator=(const HtmlWriter&) = delete;

  void append(std::string_view text) {
    if (text.empty()) return;  // an empty view may hold no address at all
    make_room(text.size());
    std::memcpy(out_.data() + length_, text.data(), text.size());
    length_ += text.size();
  }

  void push_back(char c) {
    make_room(1);
    out_[length_++] = c;
  }

  // The character reference of an escaped character (see html_entity).
  void append_entity(char c) {
    make_room(kLongestEntity);
    char* at = out_.data() + length_;
    switch (c) {
      case '&':
        std::memcpy(at, "&amp;", 5);
        length_ += 5;
        break;
      case '<':
        std::memcpy(at, "&lt;", 4);
        length_ += 4;
        break;
      case '>':
        std::memcpy(at, "&gt;", 4);
        length_ += 4;
        break;
      case '"':
        std::memcpy(at, "&quot;", 6);
        length_ += 6;
        break;
      case '\'':
        std::memcpy(at, "&#x27;", 6);
        length_ += 6;
        break;
      default: *at = c; ++length_;
    }
  }

  // Bytes written so far, counted from the start of the output string.
  std::size_t size() const { return length_; }

  // Room for `n` more bytes: write up to `n` bytes from the pointer returned,
  // then commit how many were written. Nothing else may be appended between.
  char* reserve(std::size_t n) {
    make_room(n);
    return out_.data() + length_;
  }
  void commit(std::size_t n) { length_ += n; }

  void append_escaped(std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; (i = base::find_first_of_bytes<'&', '<', '>', '"', '\''>(text, i)) < text.size(); ++i) {
      append(text.substr(run, i - run));
      append_entity(text[i]);
      run = i + 1;
    }
    append(text.substr(run));
  }

 private:
  static constexpr std::size_t kLongestEntity = 6;
  static constexpr std::size_t kSlack = 256;
  static constexpr std::size_t kStep = 64 * 1024;  // zero-filled at a time, well within L2

  void make_room(std::size_t n) {
    if (out_.size() - length_ < n) [[unlikely]]
      grow(n);
  }
  // A step further, within the memory the string holds; past it, resize
  // doubles the capacity as it always does.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t step = std::min(out_.size() + kStep, std::max(out_.capacity(), out_.size() * 2));
    out_.resize(std::max(step, length_ + n + kSlack));
  }

  std::string& out_;
  std::size_t length_;
};

}  // namespace meshlark::micron
