// Nodes and peers heard in earlier runs, as nodes.json and peers.json keep
// them: the table the "Heard before" lists read, and the files' format.
//
// File format: a JSON array, newest last heard first, of objects
//   {"hash": "<lower-case hex>", "name": "<text, may be empty>",
//    "first_heard": <Unix seconds>, "last_heard": <Unix seconds>, "hops": <0..255>}
// ("hops" only when it was known).
// An entry without a hash text or with times that are not numbers is
// skipped when read; the rest of the file still counts.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "browse/sighting_table.h"

namespace meshlark::browse {

struct RememberedSighting {
  std::string hash;  // lower-case hex
  std::string name;  // may be empty
  LocalTime first_heard;
  LocalTime last_heard;
  std::optional<int> hops = std::nullopt;  // at the last announce heard, when a path was known
};

// What was remembered at start-up; the session's own table stays apart.
class RememberedSightings {
 public:
  // Replaces the records (read from the file at start-up).
  void replace(std::vector<RememberedSighting> records);
  // Copies of every record, newest last heard first.
  std::vector<RememberedSighting> all() const;
  // Copies of the records not heard again this session (no record of
  // `session` has their hash) and last heard at or after `cutoff`, newest
  // last heard first.
  std::vector<RememberedSighting> heard_before(const std::vector<SightingRecord>& session, LocalTime cutoff) const;

 private:
  mutable std::mutex lock_;                  // guards records_
  std::vector<RememberedSighting> records_;  // newest last heard first
};

// What the file keeps after this session: the session's records over the
// remembered ones (first heard the earlier of the two, last heard, a
// non-empty name and known hops from the session), without those last heard before
// `cutoff`, at most `capacity` of them, newest last heard first.
std::vector<RememberedSighting> merge_sightings(const std::vector<RememberedSighting>& remembered,
                                                const std::vector<SightingRecord>& session, LocalTime cutoff,
                                                std::size_t capacity);

// The file's text (base::format_json's layout), written entry by entry: a
// full table would otherwise take a JSON value several times its size.
std::string sightings_text(const std::vector<RememberedSighting>& records);
// The usable entries of a file's array, newest last heard first.
std::vector<RememberedSighting> sightings_from_json(const base::Json& array);

// Unix seconds and back, for the files.
double unix_seconds(LocalTime when);
LocalTime from_unix_seconds(double seconds);

}  // namespace meshlark::browse
