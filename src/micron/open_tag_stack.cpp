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
