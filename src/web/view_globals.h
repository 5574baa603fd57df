// What every view of the shell shows beside its own parameters (today the
// unread count in the navigation). The composition root fills it in; the
// template engine asks for it at every render, on the request's thread.
#pragma once

#include <cstddef>
#include <functional>

namespace meshlark::web {

struct ViewGlobals {
  // Messages not yet read; null counts as none.
  std::function<std::size_t()> unread_count;
};

}  // namespace meshlark::web
