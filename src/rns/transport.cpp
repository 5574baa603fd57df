/*
 * Turns raw packets from the interfaces into announces, path requests and listener calls, and
 * sends our own packets out along learned paths. Inbound bytes are unpacked and filtered in
 * receive, which hands announces to handle_announce, path requests to handle_path_request and the
 * rest to a registered listener. Accepted announces fill the path and identity tables that
 * outbound and the recall methods read. The tables are guarded by mutex_, and methods ending in
 * _locked expect the caller to hold it. Handlers, listeners and observers are passed to dispatch_
 * and not called directly. Retries and delayed registrations depend on jobs being called
 * regularly.
 */
#include "rns/transport.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "rns/announce_stamp.h"
#include "rns/hash.h"
#include "rns/path_request.h"

namespace meshlark::rns {

// The switch has no default, so "?" is returned only for a value outside the listed outcomes.
const char* outcome_name(AnnounceEvent::Outcome outcome) {
  switch (outcome) {
    case AnnounceEvent::Outcome::accepted: return "accepted";
    case AnnounceEvent::Outcome::kept: return "kept";
    case AnnounceEvent::Outcome::duplicate: return "duplicate";
    case AnnounceEvent::Outcome::rejected: return "rejected";
  }
  return "?";
}

Transport::Transport(const Logger& log, Dispatch dispatch, Options options)
    : log_(log), dispatch_(std::move(dispatch)), options_(options), filter_(PACKET_FILTER_ROTATION) {}

// ---------------------------------------------------------------- inbound

void Transport::inbound(ByteView raw, double now) { receive(raw, now, nullptr); }

// The hop byte is raised in a copy because raw is only a view: a neighbour's packet arrives with 0
// and is handled as 1. A byte of 0xFF is refused up front, since adding one would wrap it to 0 and
// make the farthest packet look like the nearest.
void Transport::inbound_from(Interface* iface, ByteView raw, double now) {
  // Every node counts the hop a packet took to reach it; packets from the
  // shared instance come counted already.
  if (raw.size() < 2 || (raw[0] & 0x80) != 0 || raw[1] == 0xFF) {
    std::lock_guard lock(mutex_);
    ++stats_.malformed;  // too short, or with an interface access code we do not use
    return;
  }
  Bytes counted(raw.begin(), raw.end());
  ++counted[1];
  receive(counted, now, iface);
}

// Takes packets of both modes; from is null for the shared instance and otherwise names the
// interface a reply should use. The lock covers only filtering and the listener lookup, because
// handle_announce and handle_path_request take mutex_ themselves.
void Transport::receive(ByteView raw, double now, Interface* from) {
  UnpackResult unpacked = unpack_packet(raw);
  if (!unpacked.packet) {
    std::lock_guard lock(mutex_);
    ++stats_.malformed;
    log_.debug("Dropped packet: " + describe(unpacked.error));
    return;
  }
  const Packet& packet = *unpacked.packet;
  const Bytes packet_hash = packet.packet_hash();
  PacketHandler listener;
  {
    std::lock_guard lock(mutex_);
    ++stats_.packets;
    // Announces pass the filter (their random hash de-duplicates them), but
    // one already rejected is dropped here, before its signature is checked again.
    bool duplicate = PacketFilter::exempt(packet)
                         ? packet.packet_type == PacketType::announce && filter_.contains(packet_hash)
                         : filter_.seen_or_add(packet_hash);
    // Non-exempt packets were recorded by the same call that tested them, so the second copy stops
    // here. An exempt announce was only looked up: its hash enters the filter when handle_announce
    // rejects it.
    if (duplicate) {
      ++stats_.duplicates;
      return;
    }
    // Announces and path requests skip the listener lookup and reach the code below with an empty
    // listener, which is how the branches there tell them apart.
    if (packet.packet_type != PacketType::announce &&
        !(packet.destination_type == DestinationType::plain && packet.destination_hash == path_request_destination())) {
      auto it = listeners_.find(key(packet.destination_hash));
      if (it == listeners_.end()) return;  // not for anything of ours
      // The handler is copied so that it can be dispatched after the lock is released; a listener
      // deregistered in the meantime can therefore still get this packet.
      listener = it->second;
      if (from && packet.destination_type == DestinationType::link) {
        link_interfaces_[key(packet.destination_hash)] = from;  // the link's replies go back this way
      }
    }
  }
  if (packet.packet_type == PacketType::announce) {
    handle_announce(packet, packet_hash, now, from);
  } else if (!listener) {
    if (packet.packet_type == PacketType::data) handle_path_request(packet, now, from);
  } else {
    dispatch_([listener, packet] { listener(packet); });
  }
}

// Works in stages, cheap tests first: own or already known announces, then the stamp, then the
// signature, and only then the tables. The lock is dropped between the first and last stage, so
// the last one decides about the path afresh with should_accept.
void Transport::handle_announce(const Packet& packet, const Bytes& packet_hash, double now, Interface* from) {
  AnnounceEvent event;
  event.destination_hash = packet.destination_hash;
  event.path_response = packet.context == context::PATH_RESPONSE;
  event.hops = packet.hops;

  ParsedAnnounce parsed = parse_announce(packet);
  AnnounceObserver observer;
  StampPolicy stamp_policy;
  {
    std::lock_guard lock(mutex_);
    if (locals_.count(key(packet.destination_hash))) return;  // our own, relayed back
    // Observer and policy are copied under the lock, so the rest of this announce is judged by one
    // consistent policy even if set_stamp_policy runs meanwhile.
    observer = observer_;
    stamp_policy = stamp_policy_;
    if (parsed.status == AnnounceStatus::valid &&
        paths_.knows_random_hash(packet.destination_hash, parsed.announce.random_hash)) {
      ++stats_.duplicates;
      event.outcome = AnnounceEvent::Outcome::duplicate;
      // This runs with mutex_ held, so dispatch_ must queue the call and not run it in place: an
      // observer that calls back into the transport would need the same lock.
      if (observer) dispatch_([observer, event] { observer(event); });
      return;
    }
  }

  // A destination stamp at the end of the app data: applications see the app
  // data without it once it is worth the cost we ask; the link cost it
  // carries then applies to our link requests.
  AnnounceStamp stamp;
  if (parsed.status == AnnounceStatus::valid) {
    stamp = examine_announce_stamp(parsed.announce, stamp_policy.destination_cost_fp);
    // Refused before the signature check, so that cost is never paid. The packet hash goes into
    // the filter, which makes receive drop repeats of the same packet while the filter still holds
    // it. The observer gets no event for this case.
    if (stamp_policy.enforce && !stamp.meets_cost) {
      std::lock_guard lock(mutex_);
      ++stats_.announces_rejected;
      filter_.seen_or_add(packet_hash);
      log_.debug("Dropped announce for " + to_hex(packet.destination_hash) +
                 (stamp.stamped ? ": its stamp is worth too little" : ": it carries no stamp"));
      return;
    }
  }

  // The signature check is the expensive part: done without the lock. It
  // covers the app data as sent, stamp included.
  if (parsed.status == AnnounceStatus::valid) parsed = validate_announce(packet);
  // validate_announce replaced parsed as a whole, including the app data as sent, so the data
  // without its stamp is put back before anything stores it or passes it on.
  if (parsed.status == AnnounceStatus::valid) parsed.announce.app_data = stamp.app_data;
  event.status = parsed.status;
  event.app_data = parsed.announce.app_data;
  event.ratchet = parsed.announce.ratchet;

  std::vector<std::shared_ptr<AnnounceHandler>> to_call;
  {
    std::lock_guard lock(mutex_);
    if (parsed.status != AnnounceStatus::valid) {
      ++stats_.announces_rejected;
      filter_.seen_or_add(packet_hash);  // a repeat of this packet costs nothing
      log_.info("Rejected announce for " + to_hex(packet.destination_hash) + ": " + describe(parsed.status));
    } else if (known_.remember(packet.destination_hash, parsed.identity, packet_hash, parsed.announce.app_data, now) ==
               KnownDestinations::Result::key_conflict) {
      ++stats_.announces_rejected;
      event.key_conflict = true;
      log_.warning("Rejected announce for " + to_hex(packet.destination_hash) +
                   ": its public key differs from the one already known");
    } else {
      // From here the announce is genuine and its key agrees with the known one. Identity, app
      // data, link cost and ratchet are taken over even when the path below is not, so a "kept"
      // announce still refreshes them.
      event.identity = known_.recall(packet.destination_hash);
      remember_link_cost_locked(packet.destination_hash, stamp.link_cost_fp);
      if (parsed.announce.ratchet) known_.remember_ratchet(packet.destination_hash, *parsed.announce.ratchet, now);
      const Bytes& random = parsed.announce.random_hash;
      if (paths_.should_accept(packet.destination_hash, packet.hops, random, now)) {
        // A relayed announce names the node that passed it on in transport_id. Without a second
        // header the destination was heard directly and is its own next hop, which outbound
        // recognises by next_hop being equal to the destination hash.
        Bytes next_hop = packet.header_type == HeaderType::header_2 ? packet.transport_id : packet.destination_hash;
        paths_.update(packet.destination_hash, packet.hops, std::move(next_hop), random, packet_hash, now,
                      PATH_EXPIRY_SECONDS);
        // Stays unset for packets from the shared instance, where there is only one way out.
        if (from) path_interfaces_[key(packet.destination_hash)] = from;
        // The path is known now, so jobs has nothing left to ask for.
        pending_.erase(key(packet.destination_hash));
        ++stats_.announces_accepted;
        event.outcome = AnnounceEvent::Outcome::accepted;
        log_.debug("Path to " + to_hex(packet.destination_hash) + " is " + std::to_string(packet.hops) + " hops" +
                   (event.path_response ? " (path response)" : ""));
        // A path response updates the tables and reaches the observer, but announce handlers are
        // not called for it: it answers somebody's request and is not a fresh announcement.
        if (!event.path_response) {
          for (const HandlerEntry& entry : handlers_) {
            // An empty name_hash comes from an empty aspect filter and matches every announce.
            if (entry.name_hash.empty() || entry.name_hash == parsed.announce.name_hash) {
              to_call.push_back(entry.handler);
            }
          }
        }
      } else {
        event.outcome = AnnounceEvent::Outcome::kept;
      }
    }
  }

  if (!to_call.empty()) {
    // The task runs later and keeps only a pointer to the logger, so the logger has to outlive
    // whatever is still queued. The handlers themselves are kept alive by their shared pointers.
    const Logger* log = &log_;
    dispatch_([to_call = std::move(to_call), destination = packet.destination_hash, identity = event.identity,
               app_data = event.app_data, log] {
      for (const auto& handler : to_call) {
        // Caught per handler, so one that throws neither keeps the following ones from being
        // called nor lets its exception reach the callback thread.
        try {
          handler->received_announce(destination, identity, app_data);
        } catch (const std::exception& error) {
          log->error("Announce handler failed for " + to_hex(destination) + ": " + error.what());
        } catch (...) {
          log->error("Announce handler failed for " + to_hex(destination));
        }
      }
    });
  }
  if (observer) dispatch_([observer, event] { observer(event); });
}

// Answers with an announce marked as a path response, sent only through the interface the request
// came from. Malformed requests and those for foreign destinations are ignored silently.
void Transport::handle_path_request(const Packet& packet, double now, Interface* from) {
  if (packet.destination_type != DestinationType::plain || packet.destination_hash != path_request_destination()) {
    return;
  }
  std::optional<PathRequest> request = parse_path_request(packet.data);
  if (!request) return;
  std::lock_guard lock(mutex_);
  auto local = locals_.find(key(request->destination_hash));
  if (local == locals_.end()) return;  // a client answers only for its own destinations
  // The same request can arrive over several interfaces or relays. Destination and tag together
  // identify it, so only the first copy is answered, while a new tag for the same destination gets
  // a new answer.
  std::string tag = key(request->destination_hash) + key(request->tag);
  if (!answered_tags_.insert(tag).second) return;
  // Keeps the set bounded by starting over; a request answered before that may be answered once
  // more if it turns up again.
  if (answered_tags_.size() > PATH_REQUEST_TAGS_KEPT) answered_tags_.clear();
  if (announce_locked(local->second, true, now, from)) {
    ++stats_.path_requests_answered;
    log_.debug("Answered path request for " + to_hex(request->destination_hash));
  }
}

// ---------------------------------------------------------------- interface events

void Transport::attached(Interface* iface, double now) {
  std::lock_guard lock(mutex_);
  interface_ = iface;
  // Requests made while detached, or whose answer was lost with the old connection, go out at once
  // instead of waiting for the next jobs run.
  for (auto& [k, pending] : pending_) send_path_request_locked(pending, now);
  // A restarted shared instance knows nothing of our destinations, so each is scheduled for
  // registration again; jobs sends it once the delay has passed.
  for (auto& [k, local] : locals_) local.register_due = now + options_.reannounce_after_attach;
}

// Paths learned through the lost instance are dropped, while known identities, pending requests
// and own destinations stay for the next attach.
void Transport::detached() {
  std::lock_guard lock(mutex_);
  interface_ = nullptr;
  paths_.clear();
}

bool Transport::is_attached() const {
  std::lock_guard lock(mutex_);
  return can_send_locked();
}

// Switches the transport to own-instance mode for good: from then on send_locked uses interfaces_
// and no longer looks at interface_. The pointers are not owned and must stay valid as long as the
// transport can send.
void Transport::add_interface(Interface* iface) {
  std::lock_guard lock(mutex_);
  own_instance_ = true;
  interfaces_.push_back(iface);
}

// Repeats the pending path requests on this interface only, since the others have had them
// already.
void Transport::interface_up(Interface* iface, double now) {
  std::lock_guard lock(mutex_);
  for (auto& [k, pending] : pending_) send_path_request_locked(pending, now, iface);
}

bool Transport::own_instance() const {
  std::lock_guard lock(mutex_);
  return own_instance_;
}

std::optional<std::size_t> Transport::path_hw_mtu(const Bytes& destination) const {
  std::lock_guard lock(mutex_);
  // The path is checked first because path_interfaces_ is not cleaned up when a path expires; an
  // entry there counts only while paths_ still has the destination.
  if (!own_instance_ || !paths_.has(destination)) return std::nullopt;
  auto it = path_interfaces_.find(key(destination));
  if (it == path_interfaces_.end()) return std::nullopt;
  return it->second->hw_mtu();
}

// The periodic work: expires paths, repeats or gives up path requests, and sends the registrations
// that are due.
void Transport::jobs(double now) {
  std::lock_guard lock(mutex_);
  paths_.expire(now);
  for (auto it = pending_.begin(); it != pending_.end();) {
    PendingPath& pending = it->second;
    // The lifetime runs from the latest request_path call. With a lifetime of 60, a destination
    // asked for at 100 and again at 150 is given up at 210, not at 160.
    if (paths_.has(pending.destination) || now >= pending.first_requested + options_.pending_path_lifetime) {
      it = pending_.erase(it);
      continue;
    }
    if (can_send_locked() && now >= pending.last_sent + options_.path_request_interval) {
      send_path_request_locked(pending, now);
    }
    ++it;
  }
  // Registering own destinations is for the shared instance; an own instance
  // answers path requests for them itself.
  if (!interface_) return;
  for (auto& [k, local] : locals_) {
    // Zero means nothing is scheduled. It is reset before announcing, so a registration goes out
    // once per scheduling and not on every run.
    if (local.register_due > 0 && now >= local.register_due) {
      local.register_due = 0;
      announce_locked(local, true, now);
    }
  }
}

// ---------------------------------------------------------------- paths

bool Transport::has_path(const Bytes& destination) const {
  std::lock_guard lock(mutex_);
  return paths_.has(destination);
}

std::optional<PathEntry> Transport::path(const Bytes& destination) const {
  std::lock_guard lock(mutex_);
  return paths_.get(destination);
}

void Transport::request_path(const Bytes& destination, double now) {
  if (destination.size() != TRUNCATED_HASH_SIZE) {
    log_.warning("Not requesting a path to " + to_hex(destination) + ": not a 16-byte destination hash");
    return;
  }
  std::lock_guard lock(mutex_);
  // A last_sent of 0 makes a new entry overdue straight away, so jobs sends it on its first run
  // after sending becomes possible.
  auto [it, inserted] = pending_.try_emplace(key(destination), PendingPath{destination, now, 0});
  if (!inserted) it->second.first_requested = now;  // asked again: keep trying for another lifetime
  if (can_send_locked()) {
    send_path_request_locked(it->second, now);
  } else {
    log_.info("Path request for " + to_hex(destination) + " waits for the shared instance");
  }
}

void Transport::expire_path(const Bytes& destination) {
  std::lock_guard lock(mutex_);
  paths_.remove(destination);
}

void Transport::send_path_request_locked(PendingPath& pending, double now, Interface* only) {
  // Set even if the send fails, so a failing interface is tried again after path_request_interval
  // and not on every jobs run.
  pending.last_sent = now;
  if (send_locked(build_path_request(pending.destination), only)) {
    ++stats_.path_requests_sent;
    log_.debug("Requested path to " + to_hex(pending.destination));
  }
}

// ---------------------------------------------------------------- stamps

void Transport::set_stamp_policy(StampPolicy policy) {
  // A replaced stamper is stopped after the lock is released: its thread may
  // be waiting for the lock to announce what it made.
  std::unique_ptr<DestinationStamper> replaced;
  std::lock_guard lock(mutex_);
  // The running stamper is replaced only when the value or the store changes; a policy that
  // differs in other fields, such as the link cost, keeps it and the work it has in progress.
  if (!policy.stamp_destinations) {
    replaced = std::move(stamper_);
  } else if (!stamper_ || policy.destination_value_fp != stamp_policy_.destination_value_fp ||
             policy.stamp_store != stamp_policy_.stamp_store) {
    replaced = std::move(stamper_);
    stamper_ = std::make_unique<DestinationStamper>(
        policy.stamp_store, policy.destination_value_fp,
        [this](const Bytes& destination_hash) { destination_stamp_made(destination_hash); }, log_);
  }
  // Stored after the comparison above, which needs the old policy.
  stamp_policy_ = std::move(policy);
  for (auto& [k, local] : locals_) destination_stamp_locked(local);  // start making what is missing
}

// Returns nothing both when stamping is off and when the stamp is not made yet; announce_locked
// tests stamper_ first to tell the two apart. Asking for a missing stamp also starts making it.
std::optional<Bytes> Transport::destination_stamp_locked(const LocalDestination& local) {
  if (!stamper_) return std::nullopt;
  const Destination& destination = *local.destination;
  return stamper_->stamp_for(
      destination.hash(),
      destination_stamp_material(destination.hash(), destination.identity()->public_key(), destination.name_hash()));
}

// Called by the stamper when a stamp is finished, and sends the announces that announce_locked put
// off. A destination deregistered in the meantime is skipped.
void Transport::destination_stamp_made(const Bytes& destination_hash) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  auto found = locals_.find(key(destination_hash));
  if (found == locals_.end()) return;
  LocalDestination& local = found->second;
  if (local.registration_waits_for_stamp) {
    // Cleared before the call, because announce_locked sets the flag again if the stamp is still
    // not available.
    local.registration_waits_for_stamp = false;
    announce_locked(local, true, now);
  }
  if (local.announce_waits_for_stamp) {
    local.announce_waits_for_stamp = false;
    announce_locked(local, false, now);
  }
}

Transport::StampPolicy Transport::stamp_policy() const {
  std::lock_guard lock(mutex_);
  return stamp_policy_;
}

std::optional<int> Transport::announced_link_cost_fp(const Bytes& destination) const {
  std::lock_guard lock(mutex_);
  auto found = link_costs_.find(key(destination));
  if (found == link_costs_.end()) return std::nullopt;
  return found->second;
}

void Transport::remember_link_cost_locked(const Bytes& destination, std::optional<int> cost_fp) {
  // An announce without a cost removes the one remembered earlier, so link requests follow what
  // the destination last announced.
  if (!cost_fp || *cost_fp <= 0) {
    link_costs_.erase(key(destination));
    return;
  }
  // Bounded like the other tables: a full table starts over, and each
  // destination's cost comes back with its next announce.
  if (link_costs_.size() >= LINK_COSTS_KEPT && !link_costs_.count(key(destination))) link_costs_.clear();
  link_costs_[key(destination)] = *cost_fp;
}

// ---------------------------------------------------------------- identities

IdentityRef Transport::recall(const Bytes& destination) const {
  std::lock_guard lock(mutex_);
  // Own destinations are looked up first: handle_announce ignores their announces, so known_ does
  // not learn them from there.
  auto local = locals_.find(key(destination));
  if (local != locals_.end()) return local->second.destination->identity();
  return known_.recall(destination);
}

IdentityRef Transport::recall_identity(const Bytes& identity_hash) const {
  std::lock_guard lock(mutex_);
  for (const auto& [k, local] : locals_) {
    if (local.destination->identity()->hash() == identity_hash) return local.destination->identity();
  }
  return known_.recall_by_identity_hash(identity_hash);
}

std::optional<Bytes> Transport::recall_app_data(const Bytes& destination) const {
  std::lock_guard lock(mutex_);
  auto local = locals_.find(key(destination));
  // This is what was last registered or announced, and may be empty.
  if (local != locals_.end()) return local->second.app_data;
  return known_.recall_app_data(destination);
}

std::optional<Bytes> Transport::recall_ratchet(const Bytes& destination, double now) const {
  std::lock_guard lock(mutex_);
  return known_.recall_ratchet(destination, now);
}

std::vector<KnownDestinations::Remembered> Transport::known_destinations() const {
  std::lock_guard lock(mutex_);
  return known_.entries();
}

std::size_t Transport::restore_known_destinations(const std::vector<KnownDestinations::Remembered>& remembered) {
  // The keys are parsed before the lock is taken: thousands of them take a
  // while, and announces keep arriving meanwhile.
  std::vector<IdentityRef> identities;
  identities.reserve(remembered.size());
  for (const auto& entry : remembered) identities.push_back(Identity::from_public_key(entry.public_key));
  std::lock_guard lock(mutex_);
  std::size_t restored = 0;
  // Both vectors share the index: identities[i] was parsed from the public key of remembered[i].
  // Entries that known_ does not take over are left out of the count.
  for (std::size_t i = 0; i < remembered.size(); ++i) {
    if (known_.restore(remembered[i], identities[i])) ++restored;
  }
  return restored;
}

std::uint64_t Transport::known_destinations_changes() const {
  std::lock_guard lock(mutex_);
  return known_.changes();
}

// ---------------------------------------------------------------- handlers

void Transport::register_announce_handler(std::shared_ptr<AnnounceHandler> handler) {
  if (!handler) return;
  // The filter is read before the handler is moved into the entry, and only this once; a handler
  // that changes its filter later has to be registered again.
  std::string filter = handler->aspect_filter();
  HandlerEntry entry{std::move(handler), filter.empty() ? Bytes{} : name_hash(filter)};
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(entry));
}

// Removes every entry holding this same object. A call already dispatched still reaches the
// handler.
void Transport::deregister_announce_handler(const std::shared_ptr<AnnounceHandler>& handler) {
  std::lock_guard lock(mutex_);
  std::erase_if(handlers_, [&](const HandlerEntry& entry) { return entry.handler == handler; });
}

void Transport::set_announce_observer(AnnounceObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// ---------------------------------------------------------------- own destinations

void Transport::register_destination(DestinationRef destination, std::optional<Bytes> app_data, double now) {
  // The null test has to come first, as the others dereference the pointer. Throwing before the
  // lock is taken leaves the tables untouched.
  if (!destination || destination->type() != DestinationType::single || destination->direction() != Direction::in ||
      !destination->identity() || !destination->identity()->has_private_key()) {
    throw std::invalid_argument("only IN SINGLE destinations with a private key can be registered");
  }
  std::lock_guard lock(mutex_);
  // Registering the same hash again reuses its entry, so last_emission carries on and the next
  // announce is still later than the earlier ones. The key is computed before destination is moved
  // away on the next step.
  LocalDestination& local = locals_[key(destination->hash())];
  local.destination = std::move(destination);
  local.app_data = std::move(app_data);
  local.register_due = now + options_.register_delay;
  destination_stamp_locked(local);  // made in the background by the time it is announced, with luck
}

void Transport::deregister_destination(const Bytes& destination_hash) {
  std::lock_guard lock(mutex_);
  locals_.erase(key(destination_hash));
}

bool Transport::announce(const Bytes& destination_hash, std::optional<Bytes> app_data, double now) {
  std::lock_guard lock(mutex_);
  auto it = locals_.find(key(destination_hash));
  if (it == locals_.end()) return false;
  // The new app data replaces the old even when it is empty, and is also what later path responses
  // carry and recall_app_data returns.
  it->second.app_data = std::move(app_data);
  return announce_locked(it->second, false, now);
}

bool Transport::announce_locked(LocalDestination& local, bool path_response, double now, Interface* only) {
  // Every announce of a destination gets a strictly later emission second,
  // so no receiver takes it for an older or repeated one.
  auto second = static_cast<std::uint64_t>(std::floor(now));
  // With last_emission at 100, an announce at 100.7 gives max(100, 101) = 101, and another at
  // 101.2 gives max(101, 102) = 102. If the clock is set back to 90, the next still gets 103.
  local.last_emission = std::max(second, local.last_emission + 1);
  AnnounceOptions options;
  options.app_data = local.app_data;
  options.emission_time = local.last_emission;
  options.path_response = path_response;
  if (stamper_) {
    std::optional<Bytes> stamp = destination_stamp_locked(local);
    // The two kinds of announce wait under separate flags, so one finished stamp can release both.
    // Repeated calls while waiting only set the same flag and lead to a single announce, with the
    // app data current at that time.
    if (!stamp) {
      (path_response ? local.registration_waits_for_stamp : local.announce_waits_for_stamp) = true;
      log_.debug("The announce of " + to_hex(local.destination->hash()) + " waits for its destination stamp");
      return true;  // sent once the stamp is made
    }
    options.stamp_trailer = announce_stamp_trailer(*stamp, stamp_policy_.link_request_cost_fp);
  }
  bool sent = send_locked(build_announce(*local.destination, options), only);
  if (sent) {
    log_.debug(std::string(path_response ? "Registered " : "Announced ") + to_hex(local.destination->hash()));
  }
  return sent;
}

// ---------------------------------------------------------------- packets

bool Transport::outbound(Packet packet) {
  std::lock_guard lock(mutex_);
  // With several interfaces the way out has to be chosen here. A link packet returns through the
  // interface recorded by receive; other addressed packets follow the path's interface. With
  // neither known, the packet goes out on all of them.
  if (own_instance_) {
    Interface* via = nullptr;  // none: every interface
    if (packet.destination_type == DestinationType::link) {
      auto it = link_interfaces_.find(key(packet.destination_hash));
      if (it != link_interfaces_.end()) via = it->second;
    } else if (packet.packet_type != PacketType::announce && packet.destination_type != DestinationType::plain &&
               packet.destination_type != DestinationType::group && packet.header_type == HeaderType::header_1) {
      std::optional<PathEntry> path = paths_.get(packet.destination_hash);
      auto it = path_interfaces_.find(key(packet.destination_hash));
      if (path && it != path_interfaces_.end()) {
        via = it->second;
        // A neighbour is addressed directly; farther destinations through the path's next hop.
        if (path->hops > 1 && path->next_hop != packet.destination_hash) {
          packet.header_type = HeaderType::header_2;
          packet.transport_type = TransportType::transport;
          packet.transport_id = path->next_hop;
        }
      }
    }
    return send_locked(packet, via);
  }
  bool addressed = packet.packet_type != PacketType::announce && packet.destination_type != DestinationType::plain &&
                   packet.destination_type != DestinationType::group &&
                   packet.destination_type != DestinationType::link && packet.header_type == HeaderType::header_1;
  if (addressed) {
    std::optional<PathEntry> path = paths_.get(packet.destination_hash);
    // Counts from the shared instance already include the last hop, so 1 or more qualifies here. A
    // next hop equal to the destination means no relay was named, and the packet stays as it is.
    if (path && path->hops >= 1 && path->next_hop != packet.destination_hash) {
      packet.header_type = HeaderType::header_2;
      packet.transport_type = TransportType::transport;
      packet.transport_id = path->next_hop;
    }
  }
  return send_locked(packet);
}

// Attached, everything goes to the one interface and only is ignored; in an own instance, only
// limits the packet to that interface. Returns true if at least one interface took it.
bool Transport::send_locked(const Packet& packet, Interface* only) {
  if (!own_instance_) {
    if (!interface_) return false;
    return interface_->send(packet.pack());
  }
  Bytes raw = packet.pack();
  if (only) return only->send(raw);
  bool sent = false;
  // send stands left of the || so that it is called on every interface; the other way round, the
  // first success would skip the rest.
  for (Interface* iface : interfaces_) sent = iface->send(raw) || sent;
  return sent;
}

void Transport::register_listener(const Bytes& hash, PacketHandler handler) {
  std::lock_guard lock(mutex_);
  listeners_[key(hash)] = std::move(handler);
}

void Transport::deregister_listener(const Bytes& hash) {
  std::lock_guard lock(mutex_);
  listeners_.erase(key(hash));
  // receive records an interface for a link only while it has a listener, so both entries go
  // together.
  link_interfaces_.erase(key(hash));
}

Transport::Stats Transport::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace meshlark::rns
