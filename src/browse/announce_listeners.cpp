/*
 * Turns each announce the mesh stack delivers into one entry for a sighting table. Registration
 * builds one handler per table; a handler decodes an announce into plain values and passes them on
 * in a single record call. Handlers keep a reference to their table, so the state given at
 * registration must outlive them.
 */
#include "browse/announce_listeners.h"

#include <exception>

#include "base/hex.h"
#include "browse/node_names.h"

namespace meshlark::browse {

SightingAnnounceHandler::SightingAnnounceHandler(std::string aspect_filter, SightingTable& table, Clock now,
                                                 ErrorLog log, HopsLookup hops)
    : aspect_filter_(std::move(aspect_filter)),
      table_(table),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      log_(std::move(log)),
      hops_(std::move(hops)) {}

void SightingAnnounceHandler::received_announce(const mesh::Bytes& destination_hash, mesh::IdentityPtr,
                                                const std::optional<mesh::Bytes>& app_data) {
  try {
    // Everything but the table update happens before the table's lock is taken.
    std::string hash = base::hexrep(destination_hash);
    std::string name = _decode_node_name(app_data);
    LocalTime heard = now_();
    // The stack calls announce handlers holding no lock of its own.
    std::optional<int> hops = hops_ ? hops_(destination_hash) : std::nullopt;
    table_.record(hash, name, heard, hops);
  } catch (const std::exception& error) {
    // An empty std::function throws when called, and a throw from inside a catch block would
    // escape into the stack, hence the test first.
    if (log_) log_("Error handling " + aspect_filter_ + " announce: " + error.what());
  } catch (...) {
    if (log_) log_("Error handling " + aspect_filter_ + " announce");
  }
}

void register_announce_listeners(mesh::Reticulum& reticulum, Context& state) {
  // Captures the console itself, not `state`, as both handlers keep their own copy of this lambda
  // after the function returns.
  auto log = [&console = state.console](std::string_view line) { console.log(line); };
  // The stack outlives its handlers (it holds them).
  auto hops = [&reticulum](const mesh::Bytes& hash) { return reticulum.hops_to(hash); };
  // The empty Clock makes the constructor fall back to the system clock.
  reticulum.register_announce_handler(
      std::make_shared<NodeAnnounceHandler>(state.discovered_nodes, Clock{}, log, hops));
  reticulum.register_announce_handler(
      std::make_shared<LXMFAnnounceHandler>(state.discovered_peers, Clock{}, log, hops));
}

}  // namespace meshlark::browse
