/*
 * Builds table rows as HTML by appending straight to the caller's string. Both row functions stop
 * at the smaller of `limit` and the number of records, and share the helpers for the name, hash
 * and visit cells. Names and hashes pass through the HTML escaper, except a hash already known to
 * be plain lower-case hex in a link. The rows with clock times also share one time formatter, so
 * neighbouring sightings rarely need a new zone lookup.
 */
#include "browse/node_rows.h"

#include <charconv>
#include <ctime>

#include "base/html_escape.h"
#include "base/text.h"
#include "browse/mesh_memory.h"
#include "web/template.h"

namespace meshlark::browse {
namespace {

// "%H:%M:%S" in the local zone. Sightings bunch together in time, so the
// local time of the last minute looked up is kept: zone offsets change on
// whole minutes, and localtime_r takes a process-wide lock.
class TimeOfDay {
 public:
  void append(std::string& out, LocalTime when) {
    const std::time_t time = std::chrono::system_clock::to_time_t(when);
    // Rounds down to the whole minute, also for times before 1970: for -1 the remainder is 59, so
    // the minute is -60 and the second 59. A plain `%` would give a negative second and break the
    // digits below.
    const std::time_t minute = time - ((time % 60) + 60) % 60;
    if (!known_ || minute != minute_) {
      std::tm local{};
      // On failure nothing is appended, so the cell stays empty, and the minute kept from before
      // remains valid.
      if (::localtime_r(&minute, &local) == nullptr) return;
      hour_ = local.tm_hour;
      minute_of_hour_ = local.tm_min;
      minute_ = minute;
      known_ = true;
    }
    const int second = static_cast<int>(time - minute);
    // Exactly eight characters with no terminating null, hence the append by size.
    const char text[8] = {digit(hour_ / 10),           digit(hour_ % 10),           ':',
                          digit(minute_of_hour_ / 10), digit(minute_of_hour_ % 10), ':',
                          digit(second / 10),          digit(second % 10)};
    out.append(text, sizeof text);
  }

 private:
  static char digit(int value) { return static_cast<char>('0' + value); }
  bool known_ = false;
  std::time_t minute_ = 0;
  int hour_ = 0;
  int minute_of_hour_ = 0;
};

// Writes no indentation of its own: both callers have already put it after the `<tr>`.
void append_name_cell(std::string& out, const std::string& name) {
  if (name.empty()) {
    out += "<td><span class=\"node-name unknown\">unnamed node</span></td>\n";
    return;
  }
  out += "<td><span class=\"node-name\">";
  base::append_html_escaped(out, name);
  out += "</span></td>\n";
}

void append_hash_cell(std::string& out, const std::string& hash) {
  out += "        <td><span class=\"node-hash\">";
  base::append_html_escaped(out, base::first_chars(hash, 20));
  out += "\u2026</span></td>\n";
}

// True for empty text as well; upper-case digits make it false.
bool is_lower_hex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void append_visit_cell(std::string& out, const std::string& hash) {
  out += "        <td><a class=\"visit-btn\" href=\"";
  // Hex digits need neither URL encoding nor HTML escaping, so they can be appended raw. Widening
  // is_lower_hex would break that.
  if (is_lower_hex(hash)) {
    // What page_href makes of a hash read from the mesh, without its encoder.
    out += "/page/";
    out += hash;
  } else {
    base::append_html_escaped(out, web::page_href(hash));
  }
  out += "\">Visit</a></td>\n";
}

}  // namespace

void append_node_rows(std::string& out, const std::vector<SightingRecord>& nodes, std::size_t limit) {
  TimeOfDay time_of_day;
  const std::size_t count = std::min(limit, nodes.size());
  // 400 bytes a row is only an estimate; longer rows make the string grow as usual.
  out.reserve(out.size() + count * 400);
  for (std::size_t i = 0; i < count; ++i) {
    const SightingRecord& node = nodes[i];
    out += "      <tr>\n        ";
    append_name_cell(out, node.name);
    append_hash_cell(out, node.hash);
    out += "        <td>";
    time_of_day.append(out, node.first_seen);
    out += "</td>\n        <td>";
    time_of_day.append(out, node.last_seen);
    out += "</td>\n        <td><span class=\"node-count\">";
    // Room for any 64-bit integer, which takes at most 20 characters, so the result's error code
    // goes unchecked.
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, node.count);
    out.append(digits, written.ptr);
    out += "</span></td>\n";
    append_visit_cell(out, node.hash);
    out += "      </tr>\n";
  }
}

void append_heard_before_rows(std::string& out, const std::vector<RememberedSighting>& nodes, LocalTime now,
                              std::size_t limit) {
  const std::size_t count = std::min(limit, nodes.size());
  out.reserve(out.size() + count * 360);
  for (std::size_t i = 0; i < count; ++i) {
    const RememberedSighting& node = nodes[i];
    out += "      <tr>\n        ";
    append_name_cell(out, node.name);
    append_hash_cell(out, node.hash);
    out += "        <td>";
    out += age_text(node.last_heard, now);
    out += "</td>\n";
    append_visit_cell(out, node.hash);
    out += "      </tr>\n";
  }
}

}  // namespace meshlark::browse
