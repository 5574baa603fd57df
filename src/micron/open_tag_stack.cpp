#include "micron/open_tag_stack.h"


namespace meshlark::micron {

std::string_view closing_tag_text(ClosingTag tag) {
  switch (tag) {
    case ClosingTag::kStrong: return "</strong>";
    case ClosingTag::kUnderline: return "</u>";
    case ClosingTag::kSpan: return "</span>";
  }
  return {};
}

void OpenTagStack::clear() {
  pushes_.clear();
  pushed_.fill(0);
  removed_.fill(0);
}

void OpenTagStack::push(ClosingTag tag) {
  pushes_.push_back(tag);
  ++pushed_[index(tag)];
}

bool OpenTagStack::remove_oldest(ClosingTag tag) {
  if (!contains(tag)) return false;
  ++removed_[index(tag)];
  return true;
}

void OpenTagStack::close_all(std::string& out) {
  // Walking from the newest push, the first live(kind) pushes of each kind met
  // are the live entries; older ones of that kind have been removed.
  std::array<std::size_t, kKinds> owed{live(ClosingTag::kStrong), live(ClosingTag::kUnderline),
                                       live(ClosingTag::kSpan)};
  std::size_t remaining = owed[0] + owed[1] + owed[2];
  for (auto it = pushes_.rbegin(); remaining > 0 && it != pushes_.rend(); ++it) {
    std::size_t& kind_owed = owed[index(*it)];
    if (kind_owed == 0) continue;
    --kind_owed;
    --remaining;
    out.append(closing_tag_text(*it));
  }
  clear();
}

std::vector<ClosingTag> OpenTagStack::entries() const {
  std::array<std::size_t, kKinds> skip = removed_;
  std::vector<ClosingTag> result;
  for (ClosingTag tag : pushes_) {
    if (skip[index(tag)] > 0) {
      --skip[index(tag)];
      continue;
    }
    result.push_back(tag);
  }
  return result;
}

}  // namespace meshlark::micron
