// The stack's log: levels and a sink, owned by each stack instance (no global
// log state). The default sink writes "[rns] <level> <text>" lines to stderr.
#pragma once

#include <functional>
#include <string>

namespace meshlark::rns {

enum class LogLevel { error = 0, warning = 1, notice = 2, info = 3, debug = 4 };
const char* level_name(LogLevel level);

using LogSink = std::function<void(LogLevel, const std::string&)>;

class Logger {
 public:
  explicit Logger(LogSink sink = {}, LogLevel level = LogLevel::notice);
  bool enabled(LogLevel level) const { return level <= level_; }
  void log(LogLevel level, const std::string& text) const;
  void error(const std::string& text) const { log(LogLevel::error, text); }
  void warning(const std::string& text) const { log(LogLevel::warning, text); }
  void notice(const std::string& text) const { log(LogLevel::notice, text); }
  void info(const std::string& text) const { log(LogLevel::info, text); }
  void debug(const std::string& text) const { log(LogLevel::debug, text); }

 private:
  LogSink sink_;
  LogLevel level_;
};

}  // namespace meshlark::rns
