#include "app/startup.h"

#include <cstdio>

namespace meshlark::app {

int run(int, char**) {
  std::puts("[Meshlark] start-up is being assembled");
  return 1;
}

}  // namespace meshlark::app
