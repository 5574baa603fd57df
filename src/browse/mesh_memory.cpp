/*
 * Carries the tables of nodes, peers and identities from one run to the next as JSON files. load
 * and restore_identities drop what is too old, hand the rest on and note each table's change
 * counter. From then on tick and flush go through write_due, which compares the counters with
 * those noted and rewrites the files that are behind. A counter is noted as written only when
 * write_file succeeds, so a failed write stays due.
 */
#include "browse/mesh_memory.h"

#include <cmath>
#include <exception>

#include "base/hex.h"
#include "base/settings_store.h"
#include "base/unicode_text.h"

namespace meshlark::browse {
namespace {

constexpr std::size_t kPublicKeySize = 64;

std::optional<double> finite_seconds(const base::Json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_number()) return std::nullopt;
  const double seconds = found->get<double>();
  // Negative times pass; the bound of 1e11 seconds is roughly 3,170 years either side of zero.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e11) return std::nullopt;
  return seconds;
}

// A missing field, one that is not text and one that does not decode all give nothing, so callers
// that must tell them apart look at the entry first.
std::optional<mesh::Bytes> hex_field(const base::Json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  auto bytes = base::hex_decode(found->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return mesh::Bytes(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<std::int64_t> parse_forget_after_days(const base::Json& value) {
  return base::parse_whole_number(value, 0, 1'000'000);  // a million days: beyond any clock's reach
}

std::int64_t forget_after_days_setting(const base::Json& settings) {
  if (!settings.is_object()) return kDefaultForgetAfterDays;
  auto found = settings.find(kForgetAfterDaysSetting);
  if (found == settings.end()) return kDefaultForgetAfterDays;
  return parse_forget_after_days(*found).value_or(kDefaultForgetAfterDays);
}

// Each day counts as 24 hours, so 30 days reach back exactly 720 hours. With 0 the cutoff is `now`
// itself, and everything heard before it is dropped.
LocalTime forget_cutoff(std::int64_t days, LocalTime now) { return now - std::chrono::hours(24) * days; }

std::string identities_text(const std::vector<mesh::RememberedIdentity>& identities) {
  if (identities.empty()) return "[]";
  std::string out = "[\n";
  // A rough size per entry to save regrowing the string; long app data simply makes it grow.
  out.reserve(identities.size() * 320);
  for (std::size_t i = 0; i < identities.size(); ++i) {
    const mesh::RememberedIdentity& identity = identities[i];
    // Hex needs no escaping.
    out += "  {\n    \"destination\": \"";
    out += base::hexrep(identity.destination_hash);
    out += "\",\n    \"public_key\": \"";
    out += base::hexrep(identity.public_key);
    out += "\",\n    \"app_data\": ";
    if (identity.app_data) {
      out += '"';
      out += base::hexrep(*identity.app_data);
      out += '"';
    } else {
      out += "null";
    }
    out += ",\n    \"last_heard\": ";
    out += base::format_double(identity.last_heard);
    // JSON allows no comma after the last entry: of two, the first ends with one (1 < 2) and the
    // second does not (2 < 2 fails).
    out += i + 1 < identities.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

std::vector<mesh::RememberedIdentity> identities_from_json(const base::Json& array) {
  std::vector<mesh::RememberedIdentity> identities;
  if (!array.is_array()) return identities;
  for (const auto& entry : array) {
    // A bad entry is skipped by itself, so one damaged record does not cost the others.
    if (!entry.is_object()) continue;
    auto destination = hex_field(entry, "destination");
    auto public_key = hex_field(entry, "public_key");
    auto last_heard = finite_seconds(entry, "last_heard");
    if (!destination || destination->empty() || !public_key || public_key->size() != kPublicKeySize || !last_heard) {
      continue;
    }
    std::optional<mesh::Bytes> app_data;
    auto stored = entry.find("app_data");
    // Missing and null both mean no app data, but a value that is present and does not decode
    // drops the whole entry.
    if (stored != entry.end() && !stored->is_null()) {
      app_data = hex_field(entry, "app_data");
      if (!app_data) continue;
    }
    identities.push_back({std::move(*destination), std::move(*public_key), std::move(app_data), *last_heard});
  }
  return identities;
}

std::string age_text(LocalTime then, LocalTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  // A `then` later than `now` gives a negative count and also reads as "just now".
  if (seconds < 60) return "just now";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
  // Hours run up to 47, so the days text starts at 2 and its plural fits. Divisions round down:
  // 90,000 seconds is "25 h ago".
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " days ago";
}

MeshMemory::MeshMemory(Context& state) : state_(state) {}

std::vector<RememberedSighting> MeshMemory::load_sightings(const std::filesystem::path& file, LocalTime cutoff) {
  auto loaded = base::load_json_file(file, base::Json::value_t::array, &state_.console);
  if (loaded.status != base::JsonFileLoad::Status::kLoaded) return {};
  auto records = sightings_from_json(loaded.value);
  std::erase_if(records, [cutoff](const RememberedSighting& record) { return record.last_heard < cutoff; });
  // Cut after the age filter, so that outdated records take no places from those still wanted; the
  // records that come first in the file are kept.
  if (records.size() > SightingTable::kDefaultCapacity) records.resize(SightingTable::kDefaultCapacity);
  return records;
}

void MeshMemory::load(LocalTime now) {
  const LocalTime cutoff = forget_cutoff(forget_after_days_setting(state_.settings.load_settings()), now);
  state_.remembered_nodes.replace(load_sightings(nodes_file(), cutoff));
  state_.remembered_peers.replace(load_sightings(peers_file(), cutoff));
  // The counters as they stand become the baseline, so a table that hears nothing new causes no
  // write.
  nodes_.changes = state_.discovered_nodes.changes();
  peers_.changes = state_.discovered_peers.changes();
  // Counting the intervals from start-up holds back the first write by tick for a full interval.
  nodes_.at = peers_.at = identities_.at = now;
}

void MeshMemory::restore_identities(mesh::Reticulum& reticulum, LocalTime now) {
  const LocalTime cutoff = forget_cutoff(forget_after_days_setting(state_.settings.load_settings()), now);
  auto loaded = base::load_json_file(identities_file(), base::Json::value_t::array, &state_.console);
  if (loaded.status == base::JsonFileLoad::Status::kLoaded) {
    auto identities = identities_from_json(loaded.value);
    // Identities carry their time as Unix seconds in a double, so the cutoff is converted once for
    // the comparison.
    const double oldest = unix_seconds(cutoff);
    std::erase_if(identities,
                  [oldest](const mesh::RememberedIdentity& identity) { return identity.last_heard < oldest; });
    try {
      const std::size_t restored = reticulum.restore_known_identities(identities);
      state_.console.log("Remembered " + std::to_string(restored) + " known destinations");
    } catch (const std::exception& error) {
      state_.console.say(std::string("Error restoring known destinations: ") + error.what());
    }
  }
  // What was just put back is what the file holds: nothing to write yet.
  identities_.changes = reticulum.known_identities_changes();
  identities_.at = now;
}

void MeshMemory::tick(LocalTime now) { write_due(now, false); }

void MeshMemory::flush(LocalTime now) { write_due(now, true); }

void MeshMemory::write_due(LocalTime now, bool at_exit) {
  auto due = [&](const Written& written, std::uint64_t changes, std::chrono::seconds interval) {
    // Leaving lifts the wait but not the need for a change. With the 5-second interval, a table
    // last tried at 12:00:00 waits at 12:00:04 and is written at 12:00:05.
    return changes != written.changes && (at_exit || now - written.at >= interval);
  };
  const bool nodes_due = due(nodes_, state_.discovered_nodes.changes(), kSightingsInterval);
  const bool peers_due = due(peers_, state_.discovered_peers.changes(), kSightingsInterval);
  // The local pointer keeps the stack alive until the writes below are done. While no stack is
  // published it is null and the identities are not due.
  auto reticulum = state_.reticulum.load();
  const bool identities_due = reticulum && due(identities_, reticulum->known_identities_changes(), kIdentitiesInterval);
  // Returning here spares the idle loop a read of the settings on each quiet tick.
  if (!nodes_due && !peers_due && !identities_due) return;

  LocalTime cutoff;
  try {
    // Read anew for each round of writes, so a changed forget_after_days takes effect without a
    // restart.
    cutoff = forget_cutoff(forget_after_days_setting(state_.settings.load_settings()), now);
    base::ensure_data_dir(state_.paths);
  } catch (const std::exception& error) {
    state_.console.log(std::string("Cannot keep the mesh memory: ") + error.what());
    // The times are left as they were, so the next tick tries again at once.
    return;
  }
  if (nodes_due) write_sightings(nodes_file(), state_.remembered_nodes, state_.discovered_nodes, cutoff, nodes_);
  if (peers_due) write_sightings(peers_file(), state_.remembered_peers, state_.discovered_peers, cutoff, peers_);
  if (identities_due) write_identities(*reticulum, cutoff, identities_);
  // The time moves on even when the write failed, while the counter does not. A failed file is
  // therefore tried again one interval later, not on each tick: identities that fail at 10:00:00
  // are next due at 10:00:30.
  nodes_.at = nodes_due ? now : nodes_.at;
  peers_.at = peers_due ? now : peers_.at;
  identities_.at = identities_due ? now : identities_.at;
}

void MeshMemory::write_sightings(const std::filesystem::path& file, const RememberedSightings& remembered,
                                 const SightingTable& session, LocalTime cutoff, Written& written) {
  // The counter is read before the copy: an announce between the two is
  // written now and again next time, never lost.
  const std::uint64_t changes = session.changes();
  // The file is replaced whole, so the session's table alone would lose the nodes or peers of
  // earlier runs that have not been heard again yet.
  const auto merged =
      merge_sightings(remembered.all(), session.snapshot_newest_first(), cutoff, SightingTable::kDefaultCapacity);
  if (write_file(file, sightings_text(merged), written)) written.changes = changes;
}

void MeshMemory::write_identities(mesh::Reticulum& reticulum, LocalTime cutoff, Written& written) {
  try {
    // Read before the copy for the same reason as in write_sightings: a change in between leaves
    // the file due again.
    const std::uint64_t changes = reticulum.known_identities_changes();
    auto identities = reticulum.known_identities();
    const double oldest = unix_seconds(cutoff);
    // This trims the copy bound for the file; the stack's own table is untouched.
    std::erase_if(identities,
                  [oldest](const mesh::RememberedIdentity& identity) { return identity.last_heard < oldest; });
    if (write_file(identities_file(), identities_text(identities), written)) written.changes = changes;
  } catch (const std::exception& error) {
    state_.console.log(std::string("Cannot read the known destinations: ") + error.what());
  }
}

bool MeshMemory::write_file(const std::filesystem::path& file, const std::string& text, Written& written) {
  try {
    base::write_text_file(file, text, base::FileAccess::kOwnerOnly);
    // Cleared on success, so a failure after a recovery is said again: of fail, fail, success,
    // fail, the first and last are said and the second is logged.
    written.failed = false;
    return true;
  } catch (const std::exception& error) {
    const std::string line = "Cannot write " + file.filename().string() + ": " + error.what();
    // Said once; a disk that stays full would otherwise fill the console.
    if (!written.failed) {
      state_.console.say(line);
    } else {
      state_.console.log(line);
    }
    written.failed = true;
    return false;
  }
}

}  // namespace meshlark::browse
