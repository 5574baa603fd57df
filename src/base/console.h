// Console output: whole lines only, from any thread.
#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

namespace meshlark::base {

class Console {
 public:
  Console(std::ostream& out, bool verbose) : out_(out), verbose_(verbose) {}

  bool verbose() const { return verbose_; }
  // Writes `text` as one line, unprefixed (the banner and its blank lines).
  void line(std::string_view text);
  // Writes "[Meshlark] " + message, always.
  void say(std::string_view message);
  // Writes "[Meshlark] " + message only in verbose mode.
  void log(std::string_view message);

 private:
  std::ostream& out_;
  const bool verbose_;
  std::mutex mutex_;
};

}  // namespace meshlark::base
