#include "rns/link_manager.h"

#include <stdexcept>

namespace meshlark::rns {

LinkManager::LinkManager(Transport& transport, Post post, Clock clock, const Logger& log, Options options)
    : transport_(transport), post_(std::move(post)), clock_(std::move(clock)), log_(log), options_(options) {}

LinkManager::~LinkManager() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : links_) transport_.deregister_listener(entry.link->link_id());
  for (const auto& [hash, served] : served_) transport_.deregister_listener(served.served->destination()->hash());
}

LinkEnvironment LinkManager::environment() const {
  LinkEnvironment env;
  Transport* transport = &transport_;
  env.send = [transport](const Packet& packet) { return transport->outbound(packet); };
  env.post = post_;
  env.clock = clock_;
  env.log = &log_;
  return env;
}

void LinkManager::add(const LinkRef& link, bool close_when_idle) {
  std::weak_ptr<Link> weak = link;
  Clock clock = clock_;
  transport_.register_listener(link->link_id(), [weak, clock](const Packet& packet) {
    if (LinkRef link = weak.lock()) link->receive(packet, clock());
  });
  const double opened_at = clock_();
  std::lock_guard lock(mutex_);
  links_[key(link->link_id())] = Entry{link, close_when_idle, opened_at};
}

LinkRef LinkManager::open(DestinationRef destination, OpenOptions open_options) {
  if (!destination || destination->type() != DestinationType::single || !destination->identity()) {
    throw std::invalid_argument("a link needs a SINGLE destination with a known identity");
  }
  Link::Options options = options_.link;
  if (open_options.mtu) options.mtu = *open_options.mtu;
  if (open_options.max_incoming_resource_size) {
    options.max_incoming_resource_size = *open_options.max_incoming_resource_size;
  }
  std::optional<PathEntry> path = transport_.path(destination->hash());
  int hops = path ? std::max<int>(1, path->hops) : 1;
  options.establishment_timeout = link::DEFAULT_FIRST_HOP_TIMEOUT + link::ESTABLISHMENT_TIMEOUT_PER_HOP * hops;
  const Transport::StampPolicy stamps = transport_.stamp_policy();
  options.request_stamp_timeout = stamps.link_request_stamp_timeout;
  if (auto cost = transport_.announced_link_cost_fp(destination->hash())) {
    options.request_stamp_cost_fp = *cost;
  } else if (stamps.always_stamp_link_requests) {
    options.request_stamp_cost_fp = stamps.link_request_cost_fp;
  }

  LinkRef link = Link::create_initiator(environment(), destination, options);
  if (open_options.setup) open_options.setup(link);
  add(link, open_options.close_when_idle);
  log_.debug("Opening link " + to_hex(link->link_id()) + " to " + to_hex(destination->hash()));
  link->send_request(clock_());
  return link;
}

std::shared_ptr<ServedDestination> LinkManager::serve(DestinationRef destination,
                                                      Transport::PacketHandler other_packets) {
  auto served = std::make_shared<ServedDestination>(destination);
  Bytes hash = destination->hash();
  {
    std::lock_guard lock(mutex_);
    served_[key(hash)] = Served{served, std::move(other_packets)};
  }
  transport_.register_listener(hash, [this, hash](const Packet& packet) { on_destination_packet(hash, packet); });
  return served;
}

void LinkManager::stop_serving(const Bytes& destination_hash) {
  transport_.deregister_listener(destination_hash);
  std::lock_guard lock(mutex_);
  served_.erase(key(destination_hash));
}

void LinkManager::on_destination_packet(const Bytes& destination_hash, const Packet& packet) {
  Served served;
  {
    std::lock_guard lock(mutex_);
    auto it = served_.find(key(destination_hash));
    if (it == served_.end()) return;
    served = it->second;
  }
  if (packet.packet_type != PacketType::link_request) {
    if (served.other_packets) served.other_packets(packet);
    return;
  }
  // At the limit, the request takes the place of the oldest link still in
  // its handshake (a stray or hostile request that nobody completes); links
  // in use are never displaced, and with all of them in use it is dropped.
  LinkRef displaced;
  {
    std::lock_guard lock(mutex_);
    std::size_t open = 0;
    double oldest = 0;
    for (const auto& [id, entry] : links_) {
      if (entry.link->initiator()) continue;
      const LinkState state = entry.link->state();
      if (state == LinkState::closed) continue;
      ++open;
      if (state == LinkState::handshake && (!displaced || entry.opened_at < oldest)) {
        displaced = entry.link;
        oldest = entry.opened_at;
      }
    }
    if (open < options_.max_inbound_links) {
      displaced.reset();
    } else if (!displaced) {
      log_.debug("Dropped a link request for " + to_hex(destination_hash) + ": " +
                 std::to_string(options_.max_inbound_links) + " inbound links are in use");
      return;
    }
  }
  if (displaced) {
    log_.debug("Dropping link " + to_hex(displaced->link_id()) + ", never completed, for a new request");
    displaced->abandon(clock_());
  }
  double now = clock_();
  Link::Options link_options = options_.link;
  if (const Transport::StampPolicy stamps = transport_.stamp_policy(); stamps.enforce) {
    link_options.required_request_stamp_fp = stamps.link_request_cost_fp;
  }
  LinkRef link = Link::create_responder(environment(), served.served, packet, link_options, now);
  if (!link) {
    log_.debug("Dropped an unusable link request for " + to_hex(destination_hash));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (links_.count(key(link->link_id()))) return;  // a repeat of a request already answered
  }
  add(link, false);
  log_.debug("Accepted link " + to_hex(link->link_id()) + " to " + to_hex(destination_hash));
  link->prove(now);
}

void LinkManager::jobs(double now) {
  std::vector<std::pair<LinkRef, bool>> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot.reserve(links_.size());
    for (const auto& [id, entry] : links_) snapshot.emplace_back(entry.link, entry.close_when_idle);
  }
  std::vector<LinkRef> closed;
  for (const auto& [link, close_when_idle] : snapshot) {
    link->tick(now);
    LinkState state = link->state();
    if (close_when_idle && state == LinkState::active && link->pending_requests() == 0 &&
        link->resources_in_flight() == 0 && link->idle_for(now) > options_.idle_link_timeout) {
      log_.debug("Closing idle link " + to_hex(link->link_id()));
      link->close(now);
      state = link->state();
    }
    if (state == LinkState::closed) closed.push_back(link);
  }
  for (const LinkRef& link : closed) {
    transport_.deregister_listener(link->link_id());
    bool expire = false;
    {
      std::lock_guard lock(mutex_);
      auto it = links_.find(key(link->link_id()));
      if (it == links_.end()) continue;
      // A link that never came up says the path is no good: forget it, so
      // the next attempt asks for a fresh one (as the reference does).
      expire = link->initiator() && !link->rtt() && link->teardown_reason() == TeardownReason::timeout;
      links_.erase(it);
    }
    if (expire) {
      if (DestinationRef destination = link->destination()) transport_.expire_path(destination->hash());
    }
  }
}

void LinkManager::detached(double now) {
  std::map<std::string, Entry> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(links_);
  }
  for (auto& [id, entry] : links) {
    transport_.deregister_listener(entry.link->link_id());
    entry.link->abandon(now);
  }
}

void LinkManager::close_all(double now) {
  std::map<std::string, Entry> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(links_);
  }
  for (auto& [id, entry] : links) {
    transport_.deregister_listener(entry.link->link_id());
    entry.link->close(now);
  }
}

std::vector<LinkRef> LinkManager::links() const {
  std::lock_guard lock(mutex_);
  std::vector<LinkRef> out;
  for (const auto& [id, entry] : links_) out.push_back(entry.link);
  return out;
}

LinkRef LinkManager::find(const Bytes& link_id) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find(key(link_id));
  return it == links_.end() ? nullptr : it->second.link;
}

}  // namespace meshlark::rns
