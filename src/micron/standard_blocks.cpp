#include "micron/standard_blocks.h"

#include <charconv>
#include <cmath>

#include "base/unicode_text.h"

namespace meshlark::micron {
namespace {

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A refresh interval: a decimal number of seconds.
std::optional<double> read_seconds(std::string_view text) {
  text = trim_ascii(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<ImageCode> parse_image(std::string_view rest) {
  const std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  const std::string_view data = rest.substr(0, close);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t tick = data.find('`', start);
    parts.push_back(data.substr(start, tick == std::string_view::npos ? tick : tick - start));
    if (tick == std::string_view::npos) break;
    start = tick + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  ImageCode image;
  image.alt = base::trim(parts.front());
  image.url = base::trim(parts.back());
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    const std::size_t equals = parts[i].find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = base::trim(parts[i].substr(0, equals));
    const std::string_view value = base::trim(parts[i].substr(equals + 1));
    if (key == "w") {
      image.width = value;
    } else if (key == "h") {
      image.height = value;
    } else if (key == "a") {
      if (value == "c" || value == "center")
        image.align = Align::kCenter;
      else if (value == "l" || value == "left")
        image.align = Align::kLeft;
      else if (value == "r" || value == "right")
        image.align = Align::kRight;
    }
  }
  return image;
}

std::optional<PartialCode> parse_partial(std::string_view rest) {
  const std::size_t close = rest.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view data = rest.substr(0, close);
  std::string_view parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t tick = data.find('`', start);
    if (count == 3) return std::nullopt;  // too many parts
    parts[count++] = data.substr(start, tick == std::string_view::npos ? tick : tick - start);
    if (tick == std::string_view::npos) break;
    start = tick + 1;
  }
  PartialCode partial;
  partial.url = parts[0];
  if (count >= 2) {
    partial.refresh = read_seconds(parts[1]);
    if (!partial.refresh) return std::nullopt;  // an interval that is no number
    if (*partial.refresh < 1) partial.refresh.reset();
  }
  if (count == 3) partial.fields = parts[2];
  if (partial.url.empty()) return std::nullopt;
  for (std::size_t at = 0; at <= partial.fields.size();) {
    const std::size_t bar = partial.fields.find('|', at);
    const std::string_view field = partial.fields.substr(at, bar == std::string_view::npos ? bar : bar - at);
    if (field.starts_with("pid=")) {
      const std::string_view id = field.substr(4);
      partial.pid = id.substr(0, id.find('='));
    }
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  return partial;
}

}  // namespace meshlark::micron
