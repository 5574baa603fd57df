#include "messaging/times.h"

#include <chrono>

#include "base/json_file.h"

namespace meshlark::messaging {

std::string time_text(double seconds) { return base::format_double(seconds); }

double now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()) / 1e6;
}

}  // namespace meshlark::messaging
