// The closing tags a rendered Micron line still owes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace meshlark::micron {

enum class ClosingTag : std::uint8_t { kStrong, kUnderline, kSpan };

// "</strong>", "</u>" or "</span>".
std::string_view closing_tag_text(ClosingTag tag);

// An ordered list of owed closing tags, oldest first, in which a closing code
// removes the *oldest* entry of its kind while the newer ones keep their
// places. Every operation but close_all takes constant time, so a line of many
// thousands of opening and closing codes renders in linear time.
//
// How: entries of one kind are only ever removed oldest first, so the live
// entries of a kind are always its most recent pushes. It is enough to log
// every push and count the removals per kind.
class OpenTagStack {
 public:
  void clear();
  void push(ClosingTag tag);
  bool contains(ClosingTag tag) const { return live(tag) > 0; }
  // Removes the oldest entry of `tag`; false when there is none.
  bool remove_oldest(ClosingTag tag);
  // Appends every entry's text, newest first, and empties the stack.
  void close_all(std::string& out) {
    close_all([&out](ClosingTag tag) { out.append(closing_tag_text(tag)); });
  }
  // Calls `emit` with every entry, newest first, and empties the stack.
  template <typename Emit>
  void close_all(Emit&& emit) {
    // Walking from the newest push, the first live(kind) pushes of each kind
    // met are the live entries; older ones of that kind have been removed.
    std::array<std::size_t, kKinds> owed{live(ClosingTag::kStrong), live(ClosingTag::kUnderline),
                                         live(ClosingTag::kSpan)};
    std::size_t remaining = owed[0] + owed[1] + owed[2];
    for (auto it = pushes_.rbegin(); remaining > 0 && it != pushes_.rend(); ++it) {
      std::size_t& kind_owed = owed[index(*it)];
      if (kind_owed == 0) continue;
      --kind_owed;
      --remaining;
      emit(*it);
    }
    clear();
  }
  // The entries, oldest first.
  std::vector<ClosingTag> entries() const;

 private:
  static constexpr std::size_t kKinds = 3;
  static std::size_t index(ClosingTag tag) { return static_cast<std::size_t>(tag); }
  std::size_t live(ClosingTag tag) const { return pushed_[index(tag)] - removed_[index(tag)]; }

  std::vector<ClosingTag> pushes_;  // every push since clear(), oldest first
  std::array<std::size_t, kKinds> pushed_{};
  std::array<std::size_t, kKinds> removed_{};
};

}  // namespace meshlark::micron
