#include "base/console.h"

#include <string>

namespace meshlark::base {

void Console::line(std::string_view text) {
  std::string whole(text);
  whole.push_back('\n');
  std::lock_guard lock(mutex_);
  out_.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  out_.flush();
}

void Console::say(std::string_view message) {
  std::string whole = "[Meshlark] ";
  whole.append(message);
  line(whole);
}

void Console::log(std::string_view message) {
  if (verbose_) say(message);
}

}  // namespace meshlark::base
