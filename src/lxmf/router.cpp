/*
 * Takes messages from the app, packs them, and drives their delivery, the links and the download
 * from the propagation node in repeated job rounds. handle_outbound puts a message either with the
 * stamp jobs or straight into the outbound queue, then wakes the job thread, whose rounds send
 * what is due. mutex_ guards the queues, caches, links and registration, while wake_mutex_ guards
 * only the flags that wake or stop the job thread. App callbacks go through post() to the
 * executor, and links are closed after mutex_ is released.
 */
#include "lxmf/router.h"

#include <future>
#include <stdexcept>

#include "lxmf/announce_data.h"
#include "lxmf/stamps.h"
#include "rns/hash.h"

namespace meshlark::lxmf {

namespace {

// Opportunistic and propagated as asked; anything else is sent directly.
Method method_of(Method method) {
  return method == Method::opportunistic || method == Method::propagated ? method : Method::direct;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

std::shared_ptr<Router> Router::create(StackAccess stack, std::filesystem::path storagepath, Options options) {
  if (!stack.transport || !stack.links || !stack.clock) throw std::invalid_argument("the router needs a stack");
  std::shared_ptr<Router> router(new Router(std::move(stack), std::move(storagepath), options));
  // Threads start only after the constructor has returned, so a constructor that throws leaves
  // none running on a half-built router.
  router->start();
  return router;
}

// The members are built from stack_ and storagepath_ rather than the parameters, which have been
// moved from by then.
Router::Router(StackAccess stack, std::filesystem::path storagepath, Options options)
    : stack_(std::move(stack)),
      storagepath_(std::move(storagepath)),
      options_(options),
      executor_(std::make_unique<rns::CallbackExecutor>()),
      receipts_(*stack_.transport),
      delivered_(storagepath_ / "local_deliveries"),
      processed_(storagepath_ / "locally_processed"),
      tickets_(storagepath_ / "available_tickets") {
  std::filesystem::create_directories(storagepath_);
  // An unreadable cache is logged and does not stop the router from starting.
  if (!delivered_.load()) log("Could not read " + (storagepath_ / "local_deliveries").string() + "; starting empty");
  if (!processed_.load()) log("Could not read " + (storagepath_ / "locally_processed").string() + "; starting empty");
  if (!tickets_.load()) log("Could not read " + (storagepath_ / "available_tickets").string() + "; starting empty");
  const double t = now();
  // Drops entries that ran out while the router was not running, before anything consults the
  // caches.
  delivered_.expire(t, DELIVERED_IDS_EXPIRY);
  processed_.expire(t, DELIVERED_IDS_EXPIRY);
  tickets_.expire(t);
}

void Router::start() {
  // Without background work no thread exists: rounds happen only when jobs() is called, and
  // trigger() just sets a flag.
  if (!options_.background) return;
  job_thread_ = std::thread([this] { job_loop(); });
  stamps_.start([this] { return process_deferred_stamp(); }, options_.job_interval);
}

// The order matters. Both threads are told to stop and are joined before the members they use go
// away, then the caches are saved, the links closed and the destination withdrawn, and the
// executor goes last because its queued tasks still use this object.
Router::~Router() {
  {
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  stamps_.request_stop();
  {
    // The joins below happen without mutex_, because a job round in progress needs it to finish.
    std::lock_guard lock(mutex_);
    stamps_.cancel_current();
  }
  wake_.notify_all();
  if (job_thread_.joinable()) job_thread_.join();
  stamps_.join();

  std::vector<rns::LinkRef> links;
  Bytes delivery_hash;
  {
    std::lock_guard lock(mutex_);
    for (auto& [hash, link] : direct_links_) links.push_back(link);
    for (auto& [hash, link] : backchannel_links_) links.push_back(link);
    if (propagation_link_) links.push_back(propagation_link_);
    if (delivery_) delivery_hash = delivery_->hash();
    // An exception leaving a destructor would end the program, so a failed save is only logged.
    try {
      delivered_.save();
      processed_.save();
      tickets_.save();
    } catch (const std::exception& error) {
      log(error.what());
    }
  }
  const double t = now();
  for (const rns::LinkRef& link : links) link->close(t);
  if (!delivery_hash.empty()) {
    stack_.links->stop_serving(delivery_hash);
    stack_.transport->deregister_destination(delivery_hash);
  }
  executor_.reset();  // runs what is queued: every callback handed over still runs
}

void Router::log(const std::string& text) const {
  if (stack_.log) stack_.log(text);
}

// An exception from an app callback is logged here and does not reach the executor. The task holds
// a plain this, which stays valid because the destructor empties the executor before the members
// go.
void Router::post(std::function<void()> task) {
  executor_->post([task = std::move(task), this] {
    try {
      task();
    } catch (const std::exception& error) {
      log(std::string("LXMF callback failed: ") + error.what());
    }
  });
}

void Router::trigger() {
  {
    // Setting the flag under the lock means the job thread cannot miss it between testing the flag
    // and going to sleep. Several triggers before the next round merge into one.
    std::lock_guard lock(wake_mutex_);
    triggered_ = true;
  }
  wake_.notify_all();
}

// Queues a marker behind the tasks already posted and waits for it to run. Calling this from a
// router callback would deadlock, since the marker would wait behind its own caller.
void Router::drain() {
  std::promise<void> done;
  auto future = done.get_future();
  executor_->post([&done] { done.set_value(); });
  future.wait();
}

// ---------------------------------------------------------------- registration

rns::DestinationRef Router::register_delivery_identity(rns::IdentityRef identity, const std::string& display_name) {
  if (!identity || !identity->has_private_key()) {
    throw std::invalid_argument("the delivery identity must be a full identity of this stack");
  }
  rns::DestinationRef destination;
  Bytes app_data;
  {
    std::lock_guard lock(mutex_);
    // The first registration stays in force; a second gets null and changes nothing.
    if (delivery_) {
      log("Only one delivery identity is supported per LXMF router");
      return nullptr;
    }
    destination = std::make_shared<rns::Destination>(identity, rns::Direction::in, rns::DestinationType::single, "lxmf",
                                                     std::vector<std::string>{"delivery"});
    identity_ = identity;
    delivery_ = destination;
    display_name_ = display_name;
    app_data = delivery_app_data(display_name, std::nullopt, true);
  }
  // The callbacks hold a weak reference so that the serving side does not keep the router alive.
  // lock() keeps it alive for the length of one call, and does nothing once it is gone.
  std::weak_ptr<Router> weak = weak_from_this();
  auto served = stack_.links->serve(destination, [weak](const rns::Packet& packet) {
    if (auto router = weak.lock()) router->on_single_packet(packet);
  });
  served->set_proof_strategy(rns::ProofStrategy::prove_all);
  served->set_resource_strategy(rns::ResourceStrategy::accept_app);
  served->set_link_established_callback([weak](const rns::LinkRef& link) {
    if (auto router = weak.lock()) router->configure_delivery_link(link);
  });
  {
    std::lock_guard lock(mutex_);
    served_ = served;
  }
  // Comes after the handlers and strategies are set, so that traffic for the newly registered
  // destination finds them in place.
  stack_.transport->register_destination(destination, app_data, now());
  log("LXMF delivery destination " + rns::to_hex(destination->hash()) + " registered");
  return destination;
}

void Router::register_delivery_callback(std::function<void(const InboundMessage&)> callback) {
  std::lock_guard lock(mutex_);
  delivery_callback_ = std::move(callback);
}

void Router::register_dropped_callback(std::function<void(const DroppedMessage&)> callback) {
  std::lock_guard lock(mutex_);
  dropped_callback_ = std::move(callback);
}

void Router::set_outbound_propagation_node(const std::optional<Bytes>& destination_hash) {
  // No value clears the node; a value of the wrong length is refused before anything changes.
  if (destination_hash && destination_hash->size() != rns::TRUNCATED_HASH_SIZE) {
    throw std::invalid_argument("Invalid destination hash for outbound propagation node");
  }
  rns::LinkRef old_link;
  {
    std::lock_guard lock(mutex_);
    // Setting the same node again keeps its open link. For a different node the old link is taken
    // out under the lock and closed after it.
    if (propagation_node_ == destination_hash) return;
    propagation_node_ = destination_hash;
    old_link = std::move(propagation_link_);
    propagation_link_.reset();
  }
  if (old_link) old_link->close(now());
}

void Router::announce(const Bytes& destination_hash) {
  Bytes app_data;
  {
    std::lock_guard lock(mutex_);
    if (!delivery_ || delivery_->hash() != destination_hash) {
      throw std::invalid_argument("not a delivery destination of this router");
    }
    // Built afresh on each call, so a name set with set_display_name goes out with the next
    // announce.
    app_data = delivery_app_data(display_name_, std::nullopt, true);
  }
  if (!stack_.transport->announce(destination_hash, app_data, now())) {
    throw std::runtime_error("not attached to a Reticulum shared instance; the announce was not sent");
  }
}

void Router::set_display_name(const std::string& display_name) {
  std::lock_guard lock(mutex_);
  display_name_ = display_name;
}

// ---------------------------------------------------------------- outbound

void Router::handle_outbound(OutgoingMessageRef message) {
  // Bad input throws before the message is queued, so its callbacks do not fire in that case. A
  // missing propagation node is the exception: it both reports failure through the callback and
  // throws.
  if (!message) throw std::invalid_argument("no message");
  auto m = std::make_shared<Outbound>();
  m->message = message;
  m->destination_hash = message->destination_hash();
  m->desired_method = method_of(message->desired_method());
  // Also catches a message built with neither destination nor hash, whose hash is empty.
  if (m->destination_hash.size() != rns::TRUNCATED_HASH_SIZE) {
    throw std::invalid_argument("the recipient's LXMF address must be 16 bytes");
  }
  if (message->destination()) {
    m->destination = message->destination();
    if (!m->destination->identity() || m->destination->hash() != m->destination_hash) {
      throw std::invalid_argument("the recipient destination was not made by this stack");
    }
  } else if (m->desired_method != Method::propagated) {
    throw std::invalid_argument("direct delivery needs the recipient's destination");
  }

  const double t = now();
  bool no_node = false;
  {
    std::lock_guard lock(mutex_);
    if (!delivery_ || !identity_) throw std::invalid_argument("no delivery identity is registered");
    if (!message->source() || message->source()->hash() != delivery_->hash()) {
      throw std::invalid_argument("the message's source is not this router's delivery destination");
    }
    // Only noted here; the failure is reported below, once the lock is released.
    no_node = m->desired_method == Method::propagated && !propagation_node_;
    if (!no_node) {
      if (m->destination) {
        // Without usable announce data the defaults stand: no stamp cost, and compression allowed.
        if (auto announced = parse_delivery_app_data(stack_.transport->recall_app_data(m->destination_hash))) {
          m->stamp_cost = announced->stamp_cost;
          m->compression = announced->compression;
        }
      }
      m->state = State::outbound;
      m->content.timestamp = t;
      m->content.title = bytes_of(message->title());
      m->content.content = bytes_of(message->content());
      // The ticket stamp is made over the message id, which exists only once the message is
      // packed. So it is packed first without a stamp, and again with it when there is a ticket.
      m->packed = pack_message(m->destination_hash, delivery_->hash(), *identity_, m->content);
      // A ticket from the recipient stands in for proof of work.
      m->outbound_ticket = tickets_.for_destination(m->destination_hash, t);
      if (m->outbound_ticket) {
        m->stamp = ticket_stamp(*m->outbound_ticket, m->packed.message_id);
        m->packed = pack_message(m->destination_hash, delivery_->hash(), *identity_, m->content, ByteView(*m->stamp));
      }
      // Must follow the last packing, since the choice depends on the packed size.
      choose_representation(*m);

      // Tests method, not the method asked for, because an oversized opportunistic message has
      // just become direct. The first attempt is put off for the path request wait, but
      // attempt_due lets it go early if a path turns up.
      if (m->method == Method::opportunistic && !stack_.transport->has_path(m->destination_hash)) {
        request_path(m->destination_hash);
        schedule_attempt(*m, t, true);
      }
      // A recipient's cost met by a ticket needs no work, so that message goes straight to the
      // outbound queue. A propagated message goes to the stamp jobs in either case, as it needs
      // its own propagation stamp.
      if ((m->stamp_cost && !m->stamp) || m->desired_method == Method::propagated) {
        stamps_.push(m);
      } else {
        outbound_.push(m);
      }
    }
  }
  stamps_.wake();
  if (no_node) {
    m->state = State::failed;
    post([message] { message->notify_failed(); });
    throw std::runtime_error("Attempt to send propagated message with no outbound propagation node configured");
  }
  trigger();
}

// Sets method and representation from the desired method and the packed size, so it has to run
// again whenever either changes.
void Router::choose_representation(Outbound& m) {
  const std::size_t size = content_size(m.packed);
  if (m.desired_method == Method::opportunistic && size > ENCRYPTED_PACKET_MAX_CONTENT) {
    log("Opportunistic delivery requested, but the content exceeds the packet size limit; sending directly");
    // Changes the desired method itself, so a later call chooses direct again without repeating
    // the log line.
    m.desired_method = Method::direct;
  }
  switch (m.desired_method) {
    case Method::opportunistic:
      m.method = Method::opportunistic;
      m.representation = Representation::packet;
      break;
    case Method::propagated:
      m.method = Method::propagated;
      // An empty container has not been built yet and counts as a resource until then. One of
      // exactly LINK_PACKET_MAX_CONTENT bytes still fits a packet.
      m.representation = m.propagation_container.empty() || m.propagation_container.size() > LINK_PACKET_MAX_CONTENT
                             ? Representation::resource
                             : Representation::packet;
      break;
    default:
      m.method = Method::direct;
      m.representation = size <= LINK_PACKET_MAX_CONTENT ? Representation::packet : Representation::resource;
      break;
  }
}

// Finds the message by address, so an equal copy is not found. No value means it is in neither
// list, whether finished or never handed over.
std::optional<State> Router::outbound_state(const OutgoingMessage& message) const {
  std::lock_guard lock(mutex_);
  for (const OutboundRef& m : outbound_.pending()) {
    if (m->message.get() == &message) return m->state;
  }
  for (const OutboundRef& m : stamps_.waiting()) {
    if (m->message.get() == &message) return m->state;
  }
  return std::nullopt;
}

std::size_t Router::pending_outbound() const {
  std::lock_guard lock(mutex_);
  return outbound_.size() + stamps_.size();
}

// ---------------------------------------------------------------- jobs

void Router::jobs(double t) {
  // One round: send what is due, drop dead or idle links, move the download on, and expire old
  // entries. Links to close are collected first and closed after mutex_ is released.
  std::vector<rns::LinkRef> to_close;
  {
    std::lock_guard lock(mutex_);
    ++rounds_;
    process_outbound_locked(t);

    for (auto it = direct_links_.begin(); it != direct_links_.end();) {
      const rns::LinkRef& link = it->second;
      if (link->state() == rns::LinkState::closed) {
        // The identified mark goes with the link, so identified_links_ does not grow with ids of
        // links no longer kept.
        identified_links_.erase(link->link_id());
        it = direct_links_.erase(it);
      } else if (link->idle_for(t) > LINK_MAX_INACTIVITY) {
        to_close.push_back(link);
        identified_links_.erase(link->link_id());
        it = direct_links_.erase(it);
      } else {
        ++it;
      }
    }
    // Backchannel links are only forgotten once closed; idleness does not end them here.
    for (auto it = backchannel_links_.begin(); it != backchannel_links_.end();) {
      it = it->second->state() == rns::LinkState::closed ? backchannel_links_.erase(it) : std::next(it);
    }
    sync_jobs_locked(t);
    // An idle node link is closed only when the download state is idle too, so a slow transfer
    // does not lose its link.
    if (propagation_link_ && sync_.state() == SyncState::idle &&
        propagation_link_->idle_for(t) > P_LINK_MAX_INACTIVITY) {
      to_close.push_back(propagation_link_);
    }
    // Counts rounds, not time: expiry runs on rounds 60, 120 and so on, and triggered rounds bring
    // it sooner.
    if (rounds_ % 60 == 0) {
      delivered_.expire(t, DELIVERED_IDS_EXPIRY);
      processed_.expire(t, DELIVERED_IDS_EXPIRY);
      tickets_.expire(t);
    }
  }
  for (const rns::LinkRef& link : to_close) link->close(t);
  receipts_.expire(t);
  // Takes mutex_ itself, so it must stay outside the locked block above.
  save_caches();
}

void Router::save_caches() {
  std::lock_guard lock(mutex_);
  try {
    delivered_.save();
    processed_.save();
    tickets_.save();
  } catch (const std::exception& error) {
    log(error.what());
  }
}

void Router::job_loop() {
  while (true) {
    {
      std::unique_lock lock(wake_mutex_);
      // Wakes after the job interval at the latest, or at once on a trigger or stop. Stop is
      // tested first, so no round starts after it.
      wake_.wait_for(lock, std::chrono::duration<double>(options_.job_interval),
                     [this] { return stopping_ || triggered_; });
      if (stopping_) return;
      // Cleared before the round, so a trigger during it leads to another round instead of being
      // lost.
      triggered_ = false;
    }
    // An exception leaving the thread would end the program; this way one failed round is logged
    // and the next still runs.
    try {
      jobs(now());
    } catch (const std::exception& error) {
      log(std::string("LXMF router jobs failed: ") + error.what());
    }
  }
}

void Router::request_path(const Bytes& destination) {
  // Callers hold mutex_. Not repeated within the path request wait.
  const double t = now();
  // The claim notes the time as it grants the request, so messages to the same destination within
  // the wait share one request.
  if (outbound_.claim_path_request(destination, t)) stack_.transport->request_path(destination, t);
}

}  // namespace meshlark::lxmf
