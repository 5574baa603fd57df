/*
 * Keeps records of what was heard in earlier runs and converts them to and from JSON text. Records
 * read by sightings_from_json can be held in RememberedSightings, combined with the session's by
 * merge_sightings and written out by sightings_text. The order newest last heard first runs
 * through all of this, and heard_before depends on it to stop early. The mutex guards only the
 * held list; the free functions work on their arguments alone.
 */
#include "browse/remembered_sightings.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace meshlark::browse {
namespace {

// Stable, so records with the same last_heard keep the order they came in.
void sort_newest_first(std::vector<RememberedSighting>& records) {
  std::stable_sort(records.begin(), records.end(), [](const RememberedSighting& a, const RememberedSighting& b) {
    return a.last_heard > b.last_heard;
  });
}

}  // namespace

double unix_seconds(LocalTime when) { return std::chrono::duration<double>(when.time_since_epoch()).count(); }

LocalTime from_unix_seconds(double seconds) {
  return LocalTime(std::chrono::duration_cast<LocalTime::duration>(std::chrono::duration<double>(seconds)));
}

void RememberedSightings::replace(std::vector<RememberedSighting> records) {
  // Sorted before the lock is taken, since the vector is still private to this call; readers wait
  // only for the move.
  sort_newest_first(records);
  std::lock_guard lock(lock_);
  records_ = std::move(records);
}

std::vector<RememberedSighting> RememberedSightings::all() const {
  std::lock_guard lock(lock_);
  return records_;
}

std::vector<RememberedSighting> RememberedSightings::heard_before(const std::vector<SightingRecord>& session,
                                                                  LocalTime cutoff) const {
  // The views point into the session's strings, so the session must not change during the call.
  // The set is built before locking to keep the lock short.
  std::unordered_set<std::string_view> heard;
  heard.reserve(session.size());
  for (const auto& record : session) heard.insert(record.hash);
  std::vector<RememberedSighting> out;
  std::lock_guard lock(lock_);
  for (const auto& record : records_) {
    if (record.last_heard < cutoff) break;  // newest first: the rest are older still
    if (heard.count(record.hash) == 0) out.push_back(record);
  }
  return out;
}

std::vector<RememberedSighting> merge_sightings(const std::vector<RememberedSighting>& remembered,
                                                const std::vector<SightingRecord>& session, LocalTime cutoff,
                                                std::size_t capacity) {
  std::vector<RememberedSighting> merged;
  merged.reserve(remembered.size() + session.size());
  // Maps a hash to its position in merged. The keys view the strings of the remembered list, not
  // those of merged, so they do not depend on where merged keeps its elements.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(remembered.size() + session.size());
  for (const auto& record : remembered) {
    // The first record of a hash wins; in a list sorted newest first that is the latest one.
    if (index.emplace(record.hash, merged.size()).second) merged.push_back(record);
  }
  for (const auto& record : session) {
    // Hashes new in the session are not added to the index, so the session must hold each hash
    // once.
    auto found = index.find(record.hash);
    if (found == index.end()) {
      merged.push_back({record.hash, record.name, record.first_seen, record.last_seen, record.hops});
      continue;
    }
    RememberedSighting& kept = merged[found->second];
    // The span only widens: remembered 100 to 200 and session 150 to 300 give 100 to 300. An empty
    // name or unknown hops leave the remembered value in place.
    kept.first_heard = std::min(kept.first_heard, record.first_seen);
    kept.last_heard = std::max(kept.last_heard, record.last_seen);
    if (!record.name.empty()) kept.name = record.name;
    if (record.hops) kept.hops = record.hops;
  }
  // Must follow the merge, or an old record heard again this session would lose its first_heard
  // and name. The sort then has to precede the resize, so that the oldest are cut.
  std::erase_if(merged, [cutoff](const RememberedSighting& record) { return record.last_heard < cutoff; });
  sort_newest_first(merged);
  if (merged.size() > capacity) merged.resize(capacity);
  return merged;
}

static void append_json_string(std::string& out, const std::string& text) {
  // The formatter adds the quotes and escapes, so names may hold any quote or line break.
  out += base::format_json(base::Json(text));
}

std::string sightings_text(const std::vector<RememberedSighting>& records) {
  if (records.empty()) return "[]";
  std::string out = "[\n";
  // An estimate of 160 bytes an entry to save regrowth; longer entries still fit.
  out.reserve(records.size() * 160);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RememberedSighting& record = records[i];
    out += "  {\n    \"hash\": ";
    append_json_string(out, record.hash);
    out += ",\n    \"name\": ";
    append_json_string(out, record.name);
    out += ",\n    \"first_heard\": ";
    out += base::format_double(unix_seconds(record.first_heard));
    out += ",\n    \"last_heard\": ";
    out += base::format_double(unix_seconds(record.last_heard));
    if (record.hops) {
      out += ",\n    \"hops\": ";
      out += std::to_string(*record.hops);
    }
    // The comma goes between entries only: with two records, the first ends in one and the second
    // does not.
    out += i + 1 < records.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

std::vector<RememberedSighting> sightings_from_json(const base::Json& array) {
  std::vector<RememberedSighting> records;
  if (!array.is_array()) return records;
  auto time_of = [](const base::Json& entry, const char* key) -> std::optional<double> {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_number()) return std::nullopt;
    double seconds = found->get<double>();
    // Far outside any clock's range: not a time this program wrote.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e11) return std::nullopt;
    return seconds;
  };
  std::unordered_set<std::string> seen;
  for (const auto& entry : array) {
    if (!entry.is_object()) continue;
    auto hash = entry.find("hash");
    if (hash == entry.end() || !hash->is_string() || hash->get_ref<const std::string&>().empty()) continue;
    auto first = time_of(entry, "first_heard");
    auto last = time_of(entry, "last_heard");
    if (!first || !last) continue;
    // Checked after the times, so an entry with bad times does not block a later good one of the
    // same hash. Among good ones the first in the file wins, even if another was heard later.
    if (!seen.insert(hash->get<std::string>()).second) continue;
    auto name = entry.find("name");
    std::optional<int> hops;
    if (auto found = entry.find("hops"); found != entry.end() && found->is_number_integer()) {
      const auto value = found->get<std::int64_t>();
      // A count outside the range, such as 300, is dropped and the entry is kept with hops
      // unknown.
      if (value >= 0 && value <= 255) hops = static_cast<int>(value);
    }
    records.push_back({hash->get<std::string>(),
                       name != entry.end() && name->is_string() ? name->get<std::string>() : std::string(),
                       from_unix_seconds(*first), from_unix_seconds(*last), hops});
  }
  // The file's own order is not relied on.
  sort_newest_first(records);
  return records;
}

}  // namespace meshlark::browse
