#include "rns/log.h"

#include <cstdio>

namespace meshlark::rns {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warning: return "warning";
    case LogLevel::notice: return "notice";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
  }
  return "?";
}

Logger::Logger(LogSink sink, LogLevel level) : sink_(std::move(sink)), level_(level) {
  if (!sink_) {
    sink_ = [](LogLevel lvl, const std::string& text) {
      std::fprintf(stderr, "[rns] %s %s\n", level_name(lvl), text.c_str());
    };
  }
}

void Logger::log(LogLevel level, const std::string& text) const {
  if (enabled(level)) sink_(level, text);
}

}  // namespace meshlark::rns
