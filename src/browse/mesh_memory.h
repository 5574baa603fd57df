// What Meshlark remembers of the mesh between runs, in the data directory:
//   nodes.json                 the nodes heard (remembered_sightings.h)
//   peers.json                 the LXMF peers heard (the same format)
//   known_destinations.json    the stack's known identities and their last
//                              app data, so that a peer heard in an earlier
//                              run can be written to before it announces again
// Each file is written whole and atomically, readable by its owner only, and
// bounded as its table is (the node and peer tables' capacity; the stack's
// own bound for identities). Entries last heard longer ago than the setting
// `forget_after_days` (default 30) are dropped when read and when written.
// A file that cannot be used is set aside as "<name>.corrupt-<time>" with a
// console line (base::load_json_file); start-up goes on without it.
//
// Identities file format: a JSON array of objects
//   {"destination": "<hex>", "public_key": "<128 hex digits>",
//    "app_data": "<hex>" or null, "last_heard": <Unix seconds>}
//
// Writes: tick() runs from the program's one idle loop; a file is written
// when its table changed and its interval has passed since its last write
// (kSightingsInterval for nodes and peers, kIdentitiesInterval for the
// larger identities file); flush() at exit writes whatever changed. Tables
// are copied under their own locks and written after those are released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "browse/context.h"
#include "browse/remembered_sightings.h"
#include "mesh/reticulum.h"

namespace meshlark::browse {

inline constexpr const char* kForgetAfterDaysSetting = "forget_after_days";
inline constexpr std::int64_t kDefaultForgetAfterDays = 30;
inline constexpr const char* kForgetAfterDaysError = "forget_after_days must be a whole number of days, 0 or more";

// A setting's value as a number of days: a whole JSON number of 0 or more, or
// text holding one (what a form field sends); nothing for anything else.
std::optional<std::int64_t> parse_forget_after_days(const base::Json& value);
// The settings record's number of days; the default when the key is missing
// or unusable.
std::int64_t forget_after_days_setting(const base::Json& settings);
// The earliest last-heard time still remembered at `now`.
LocalTime forget_cutoff(std::int64_t days, LocalTime now);

// The identities file's text, written entry by entry (see sightings_text).
std::string identities_text(const std::vector<mesh::RememberedIdentity>& identities);
// The usable entries of an identities file's array (hex that decodes, a key
// of 64 bytes, a numeric time).
std::vector<mesh::RememberedIdentity> identities_from_json(const base::Json& array);

// "just now", "3 min ago", "5 h ago", "12 days ago": how long before `now`
// `then` was.
std::string age_text(LocalTime then, LocalTime now);

class MeshMemory {
 public:
  static constexpr std::chrono::seconds kSightingsInterval{5};
  static constexpr std::chrono::seconds kIdentitiesInterval{30};

  // Reads and writes in state.paths.data_dir; fills state.remembered_nodes
  // and state.remembered_peers.
  explicit MeshMemory(Context& state);

  // Start-up, before announces arrive: reads nodes.json and peers.json.
  void load(LocalTime now);
  // Once the stack runs and before messaging asks it for an identity: puts
  // back the identities of known_destinations.json.
  void restore_identities(mesh::Reticulum& reticulum, LocalTime now);
  // Writes each file whose table changed once its interval has passed.
  void tick(LocalTime now);
  // Writes each file whose table changed, now (at exit).
  void flush(LocalTime now);

  std::filesystem::path nodes_file() const { return state_.paths.data_dir / "nodes.json"; }
  std::filesystem::path peers_file() const { return state_.paths.data_dir / "peers.json"; }
  std::filesystem::path identities_file() const { return state_.paths.data_dir / "known_destinations.json"; }

 private:
  struct Written {
    std::uint64_t changes = 0;  // the table's change counter at the last write (or load)
    LocalTime at{};             // when it was written
    bool failed = false;        // the last write failed (said once on the console)
  };
  void write_due(LocalTime now, bool at_exit);
  std::vector<RememberedSighting> load_sightings(const std::filesystem::path& file, LocalTime cutoff);
  void write_sightings(const std::filesystem::path& file, const RememberedSightings& remembered,
                       const SightingTable& session, LocalTime cutoff, Written& written);
  void write_identities(mesh::Reticulum& reticulum, LocalTime cutoff, Written& written);
  bool write_file(const std::filesystem::path& file, const std::string& text, Written& written);

  Context& state_;
  // Only the idle loop's thread (and start-up before it) touches these.
  Written nodes_;
  Written peers_;
  Written identities_;
};

}  // namespace meshlark::browse
