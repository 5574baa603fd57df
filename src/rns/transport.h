// Transport for a client attached to a shared instance, or for an own
// instance on real interfaces when no shared instance runs: everything that
// comes in passes through here, and everything the stack sends goes out
// through here.
//
// Own instance (add_interface): the instance is not a transport node; it
// forwards nothing for others. Hop counts grow by one on receipt, as at
// every node. Announces, path requests, and packets to a destination without
// a path go out on every interface; a packet to a destination with a path
// goes out on the interface the path came in on (with a transport header
// through the path's next hop when it is more than one hop away), and a link
// packet on the interface the link's packets come in on.
//
// What it does:
//  - unpacks packets, drops duplicates (packet hashes; announces by their
//    random hash before any signature is checked);
//  - validates announces (signature, destination hash, known public key),
//    remembers identities, app data and ratchets, keeps the path table and
//    calls announce handlers whose aspect filter matches;
//  - sends path requests, re-sends pending ones, and re-requests them after
//    the shared instance comes back;
//  - registers own destinations with the shared instance, announces them and
//    answers path requests for them;
//  - hands other packets to listeners registered by destination hash (link
//    ids, own destinations, proof hashes), and sends packets with the
//    transport header the shared instance needs.
//
// Threading: every method may be called from any thread. Time comes in as an
// argument (Unix seconds). Handlers, listeners and observers are never called
// with the transport's lock held: they are handed to `dispatch`, which the
// stack runs on its callback thread (tests and benchmarks may run them inline).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rns/announce.h"
#include "rns/announce_handler.h"
#include "rns/bytes.h"
#include "rns/constants.h"
#include "rns/destination.h"
#include "rns/destination_stamper.h"
#include "rns/interfaces/interface.h"
#include "rns/known_destinations.h"
#include "rns/log.h"
#include "rns/network_stamp.h"
#include "rns/packet.h"
#include "rns/packet_filter.h"
#include "rns/path_table.h"

namespace meshlark::rns {

// What became of one announce, for observers (the probe, diagnostics).
struct AnnounceEvent {
  enum class Outcome {
    accepted,   // valid and (re)placed the path; handlers were called unless it was a path response
    kept,       // valid, identity and app data remembered, path unchanged (older or longer)
    duplicate,  // random hash already heard for this destination; not checked again
    rejected,   // invalid; see `status` and `key_conflict`
  };
  Outcome outcome = Outcome::rejected;
  AnnounceStatus status = AnnounceStatus::valid;
  bool key_conflict = false;  // valid, but the destination is known with another public key
  bool path_response = false;
  Bytes destination_hash;
  IdentityRef identity;
  std::optional<Bytes> app_data;
  std::optional<Bytes> ratchet;
  std::uint8_t hops = 0;
};
const char* outcome_name(AnnounceEvent::Outcome outcome);

class Transport {
 public:
  using Task = std::function<void()>;
  using Dispatch = std::function<void(Task)>;
  using PacketHandler = std::function<void(const Packet&)>;
  using AnnounceObserver = std::function<void(const AnnounceEvent&)>;

  struct Options {
    double register_delay = REGISTER_DELAY_SECONDS;
    double reannounce_after_attach = REANNOUNCE_AFTER_ATTACH_SECONDS;
    double path_request_interval = PATH_REQUEST_INTERVAL_SECONDS;
    double pending_path_lifetime = PENDING_PATH_LIFETIME_SECONDS;
  };

  struct Stats {
    std::uint64_t packets = 0;
    std::uint64_t malformed = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t announces_accepted = 0;
    std::uint64_t announces_rejected = 0;
    std::uint64_t path_requests_sent = 0;
    std::uint64_t path_requests_answered = 0;
  };

  Transport(const Logger& log, Dispatch dispatch, Options options);
  Transport(const Logger& log, Dispatch dispatch) : Transport(log, std::move(dispatch), Options{}) {}

  // ---- Interface events (from the interface's thread) ----
  // One raw packet as it arrived on the local socket.
  void inbound(ByteView raw, double now);
  // The interface is up and `iface` sends; re-requests pending paths and
  // schedules the registration of own destinations.
  void attached(Interface* iface, double now);
  // The interface went down: paths are forgotten (the shared instance's
  // transport id changes with it), identities and app data are kept.
  void detached();
  // Timers: path expiry, pending path re-requests, scheduled announces.
  void jobs(double now);
  // True when attached, or when running an own instance.
  bool is_attached() const;

  // ---- Own instance ----
  // Switches to the own-instance mode and adds an interface (up or not yet).
  // The interface must outlive the transport's use of it.
  void add_interface(Interface* iface);
  // An interface (re)gained connectivity: pending path requests go out on it.
  void interface_up(Interface* iface, double now);
  // One raw packet as it arrived on `iface` (own instance).
  void inbound_from(Interface* iface, ByteView raw, double now);
  bool own_instance() const;
  // The hardware MTU of the interface the path to `destination` came in on;
  // none when attached or without a path.
  std::optional<std::size_t> path_hw_mtu(const Bytes& destination) const;

  // ---- Paths ----
  bool has_path(const Bytes& destination) const;
  std::optional<PathEntry> path(const Bytes& destination) const;
  // Sends a path request now if attached, and keeps the destination pending
  // (re-requested every path_request_interval, and after a re-attach, until
  // a path arrives or pending_path_lifetime passes).
  void request_path(const Bytes& destination, double now);
  // Forgets a path (e.g. after a link to it failed).
  void expire_path(const Bytes& destination);

  // ---- Identities learned from announces ----
  IdentityRef recall(const Bytes& destination) const;
  IdentityRef recall_identity(const Bytes& identity_hash) const;
  std::optional<Bytes> recall_app_data(const Bytes& destination) const;
  // The newest ratchet announced for the destination, for encrypting to it.
  std::optional<Bytes> recall_ratchet(const Bytes& destination, double now) const;
  // The identities and app data held, for keeping them across restarts; a
  // copy taken under the lock.
  std::vector<KnownDestinations::Remembered> known_destinations() const;
  // Puts back identities kept from an earlier run; destinations heard since
  // start-up keep what their announce brought. Returns how many were put back.
  std::size_t restore_known_destinations(const std::vector<KnownDestinations::Remembered>& remembered);
  // Changes to the identities held so far (see KnownDestinations::changes).
  std::uint64_t known_destinations_changes() const;

  // ---- Announce handlers ----
  // The handler's aspect filter "app.aspect" is read once, here; an empty
  // filter matches every announce. Handlers are not called for path responses.
  void register_announce_handler(std::shared_ptr<AnnounceHandler> handler);
  void deregister_announce_handler(const std::shared_ptr<AnnounceHandler>& handler);
  void set_announce_observer(AnnounceObserver observer);

  // ---- Own destinations ----
  // An IN SINGLE destination with a private key. It is announced to the
  // shared instance as a path response (so the instance routes to it) after
  // register_delay and after every re-attach, and path requests for it are
  // answered with an announce carrying `app_data`.
  void register_destination(DestinationRef destination, std::optional<Bytes> app_data, double now);
  void deregister_destination(const Bytes& destination_hash);
  // A network-wide announce (context NONE) of an own destination; `app_data`
  // also becomes what path responses carry. False if not registered or not attached.
  bool announce(const Bytes& destination_hash, std::optional<Bytes> app_data, double now);

  // ---- Packets (for links, requests, proofs) ----
  // Sends a packet built by the caller. SINGLE/GROUP DATA, link requests and
  // proofs to a destination with a path of one or more hops get the
  // transport header (HEADER_2 via the path's next hop); announces, PLAIN
  // packets and link packets go as built. False when detached or the write fails.
  bool outbound(Packet packet);
  // Packets whose destination-hash field equals `hash` (a link id, an own
  // destination, a truncated packet hash awaiting a proof) go to `handler`.
  // Announces and path requests never do. One handler per hash; a new one replaces it.
  void register_listener(const Bytes& hash, PacketHandler handler);
  void deregister_listener(const Bytes& hash);

  Stats stats() const;

  // ---- Network stamps ----
  struct StampPolicy {
    int destination_cost_fp = cost_to_fp(DESTINATION_STAMP_COST);  // what a received announce's stamp must be worth
    bool enforce = false;  // drop announces whose stamp is missing or worth less,
                           // and link requests to us whose key is worth less than link_request_cost_fp
    int link_request_cost_fp = cost_to_fp(LINK_REQUEST_STAMP_COST);
    bool always_stamp_link_requests = false;  // at link_request_cost_fp when a destination asked nothing
    double link_request_stamp_timeout = LINK_REQUEST_STAMP_TIMEOUT;
    // Our announces carry a destination stamp worth destination_value_fp,
    // made once in the background and kept in stamp_store (empty: memory
    // only); an announce waits until its stamp exists.
    bool stamp_destinations = false;
    int destination_value_fp = cost_to_fp(DESTINATION_STAMP_VALUE);
    std::filesystem::path stamp_store;
  };
  void set_stamp_policy(StampPolicy policy);
  StampPolicy stamp_policy() const;
  // The link request cost (fixed point) a destination asked for in its last
  // announce with a stamp worth our cost; nothing when it asked for none.
  std::optional<int> announced_link_cost_fp(const Bytes& destination) const;

 private:
  static constexpr std::size_t LINK_COSTS_KEPT = 20'000;
  struct HandlerEntry {
    std::shared_ptr<AnnounceHandler> handler;
    Bytes name_hash;  // empty: all
  };
  struct PendingPath {
    Bytes destination;
    double first_requested = 0;
    double last_sent = 0;
  };
  struct LocalDestination {
    DestinationRef destination;
    std::optional<Bytes> app_data;
    double register_due = 0;  // 0: nothing scheduled
    std::uint64_t last_emission = 0;
    bool registration_waits_for_stamp = false;
    bool announce_waits_for_stamp = false;
  };
  static std::string key(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  void receive(ByteView raw, double now, Interface* from);
  void handle_announce(const Packet& packet, const Bytes& packet_hash, double now, Interface* from);
  void handle_path_request(const Packet& packet, double now, Interface* from);
  // Callers hold mutex_.
  bool can_send_locked() const { return interface_ != nullptr || own_instance_; }
  // Sends on the attached interface; on an own instance on `only`, or on
  // every interface when `only` is null.
  bool send_locked(const Packet& packet, Interface* only = nullptr);
  void send_path_request_locked(PendingPath& pending, double now, Interface* only = nullptr);
  bool announce_locked(LocalDestination& local, bool path_response, double now, Interface* only = nullptr);
  void remember_link_cost_locked(const Bytes& destination, std::optional<int> cost_fp);
  // The stamp of an own destination, or nothing while it is being made.
  std::optional<Bytes> destination_stamp_locked(const LocalDestination& local);
  void destination_stamp_made(const Bytes& destination_hash);

  const Logger& log_;
  Dispatch dispatch_;
  Options options_;

  mutable std::mutex mutex_;
  Interface* interface_ = nullptr;                               // guarded by mutex_
  bool own_instance_ = false;                                    // guarded by mutex_
  std::vector<Interface*> interfaces_;                           // own instance; guarded by mutex_
  std::unordered_map<std::string, Interface*> path_interfaces_;  // own instance, by destination; guarded by mutex_
  std::unordered_map<std::string, Interface*> link_interfaces_;  // own instance, by link id; guarded by mutex_
  PacketFilter filter_;                                          // guarded by mutex_
  PathTable paths_;                                              // guarded by mutex_
  KnownDestinations known_;                                      // guarded by mutex_
  std::vector<HandlerEntry> handlers_;                           // guarded by mutex_
  AnnounceObserver observer_;                                    // guarded by mutex_
  std::map<std::string, PendingPath> pending_;                   // guarded by mutex_
  std::map<std::string, LocalDestination> locals_;               // guarded by mutex_
  std::unordered_map<std::string, PacketHandler> listeners_;     // guarded by mutex_
  std::unordered_set<std::string> answered_tags_;                // guarded by mutex_
  Stats stats_;                                                  // guarded by mutex_
  StampPolicy stamp_policy_;                                     // guarded by mutex_
  std::unordered_map<std::string, int> link_costs_;              // guarded by mutex_
  // Last, so that it stops (joining its thread) before the rest goes.
  std::unique_ptr<DestinationStamper> stamper_;  // guarded by mutex_
};

}  // namespace meshlark::rns
