// Outbound processing: the reference router's delivery schedule for each
// method, run on every job round with the router's lock held.
#include <algorithm>

#include "lxmf/router.h"
#include "rns/hash.h"

namespace meshlark::lxmf {

namespace {

// The verdicts that late link callbacks must not overturn. State::sent is left out because its
// meaning depends on the method: an opportunistic message in that state still waits for its proof,
// while a propagated one is done, so link_failed tests that case itself.
bool finished(State state) {
  return state == State::delivered || state == State::failed || state == State::cancelled || state == State::rejected;
}

}  // namespace

// The path lookup goes in as a callable, so the queue's own timing rule decides whether the
// transport is asked.
bool Router::attempt_due(const Outbound& m, const Bytes& target, double t) const {
  return OutboundQueue::attempt_due(m, t, [&] { return stack_.transport->has_path(target); });
}

void Router::schedule_attempt(Outbound& m, double t, bool path_request) {
  OutboundQueue::schedule_attempt(m, t, path_request);
}

// Requires mutex_, so the app's failed callback is posted to the callback thread instead of being
// run here. A rejected message keeps that state, which lets outbound_state tell a refusal from
// exhausted attempts.
void Router::fail_locked(const OutboundRef& m) {
  log("LXMF message " + rns::to_hex(m->packed.message_id) + " failed to send");
  m->progress = 0;
  outbound_.remove(m);
  if (m->state != State::rejected) m->state = State::failed;
  post([message = m->message] { message->notify_failed(); });
}

void Router::process_outbound_locked(double t) {
  // The handlers below remove messages from outbound_ while this loop runs, so it walks a copy of
  // the list.
  const std::list<OutboundRef> snapshot = outbound_.snapshot();
  for (const OutboundRef& m : snapshot) {
    switch (m->state) {
      // settle_outbound has already posted the delivery callback, so this round only drops the
      // message and uses the working link for replies.
      case State::delivered:
        outbound_.remove(m);
        identify_backchannel_locked(m, t);
        continue;
      case State::cancelled:
      case State::rejected:
        outbound_.remove(m);
        // propagation_rejected and resource_concluded only set the state; the failed callback for
        // a refusal is posted here, once, because the message leaves the queue in the same step.
        post([message = m->message] { message->notify_failed(); });
        continue;
      case State::sent:
        if (m->method == Method::propagated) {
          outbound_.remove(m);
          continue;
        }
        // A message sent by another method still lacks its proof, so it goes on to its method's
        // handler, which may send it again.
        break;
      default: break;
    }
    m->progress = std::max(m->progress, 0.01);
    switch (m->method) {
      case Method::opportunistic: process_opportunistic(m, t); break;
      case Method::propagated: process_propagated(m, t); break;
      default: process_direct(m, t); break;
    }
  }
}

// After a DIRECT delivery over a link we opened, we identify on it and take
// messages over it too, so the recipient can answer over the same link.
void Router::identify_backchannel_locked(const OutboundRef& m, double t) {
  // Identification is recorded by link id, so a link opened later to the same recipient is
  // identified on afresh. When identify returns false nothing is recorded, and the next direct
  // delivery to that recipient tries again.
  if (m->method != Method::direct) return;
  auto it = direct_links_.find(m->destination_hash);
  if (it == direct_links_.end()) return;
  const rns::LinkRef& link = it->second;
  if (!link->initiator() || identified_links_.count(link->link_id()) || !identity_) return;
  if (link->identify(*identity_, t)) {
    identified_links_[link->link_id()] = true;
    configure_delivery_link(link);
    log("Identified on the link to " + rns::to_hex(m->destination_hash) + " for replies");
  }
}

// ---------------------------------------------------------------- OPPORTUNISTIC

void Router::process_opportunistic(const OutboundRef& m, double t) {
  const Bytes& destination = m->destination_hash;
  // After the last attempt the message stays queued until one more interval has passed, leaving
  // time for a proof before it is reported as failed.
  if (m->attempts > MAX_DELIVERY_ATTEMPTS) {
    if (attempt_due(*m, destination, t)) fail_locked(m);
    return;
  }
  if (!attempt_due(*m, destination, t)) return;
  const bool path_known = stack_.transport->has_path(destination);
  m->awaiting_path = false;
  // Earlier attempts go out even without a path. From here on a missing path uses up an attempt on
  // a path request, and no packet is sent.
  if (m->attempts >= MAX_PATHLESS_TRIES && !path_known) {
    ++m->attempts;
    m->sent_on_path = false;
    request_path(destination);
    schedule_attempt(*m, t, true);
  } else if (m->attempts == MAX_PATHLESS_TRIES + 1 && path_known && m->sent_on_path) {
    // Still no proof over a known path: rediscover it.
    ++m->attempts;
    // Clearing the flag records that this attempt sent nothing. Suppose MAX_PATHLESS_TRIES is N
    // and a path is known: the attempt starting at count N sends and sets the flag, the one
    // starting at N+1 lands here and raises the count to N+2, so the equality test cannot match
    // again and later attempts send normally.
    m->sent_on_path = false;
    m->awaiting_path = true;
    // Only the message that gets the claim expires the path and asks for a new one; others for the
    // same destination just wait, so they do not throw away a path that has just been found.
    if (outbound_.claim_path_request(destination, t)) {
      stack_.transport->expire_path(destination);
      stack_.transport->request_path(destination, t);
    }
    m->next_attempt = t + PATH_REQUEST_WAIT;
  } else {
    ++m->attempts;
    m->sent_on_path = path_known;
    schedule_attempt(*m, t, false);
    send_opportunistic(m, t);
  }
}

void Router::send_opportunistic(const OutboundRef& m, double t) {
  // The destination hash is left out of the plaintext because the packet header carries it;
  // on_single_packet puts it back in front before unpacking.
  const Bytes plaintext(m->packed.packed.begin() + DESTINATION_LENGTH, m->packed.packed.end());
  auto ratchet = stack_.transport->recall_ratchet(m->destination_hash, t);
  std::weak_ptr<Router> weak = weak_from_this();
  // The receipt holds the record, so a proof after the last attempt still
  // reports the delivery.
  bool sent = receipts_.send(m->destination_hash, m->destination->identity(), plaintext, ratchet, t + RECEIPT_LIFETIME,
                             [weak, m] {
                               if (auto router = weak.lock()) router->mark_delivered(m);
                             });
  m->progress = 0.5;
  // The state becomes sent even when the packet could not go out. The next attempt is already
  // scheduled and process_opportunistic does not look at this state, so the message is tried
  // again.
  m->state = State::sent;
  if (!sent) log("Could not send the opportunistic packet for " + rns::to_hex(m->packed.message_id));
}

// ---------------------------------------------------------------- DIRECT

void Router::process_direct(const OutboundRef& m, double t) {
  const Bytes& destination = m->destination_hash;
  if (m->attempts > MAX_DELIVERY_ATTEMPTS) {
    if (attempt_due(*m, destination, t)) fail_locked(m);
    return;
  }
  rns::LinkRef link;
  // A link we opened is preferred; one the peer opened and identified on serves when we have none.
  if (auto it = direct_links_.find(destination); it != direct_links_.end()) {
    link = it->second;
  } else if (auto back = backchannel_links_.find(destination); back != backchannel_links_.end()) {
    link = back->second;
  }
  if (link) {
    const rns::LinkState state = link->state();
    if (state == rns::LinkState::active) {
      m->progress = std::max(m->progress, 0.05);
      // Only a message in State::outbound is sent, so one already in transfer on this link is not
      // sent a second time by the next round.
      if (m->state == State::outbound) send_on_link(m, link, t);
    } else if (state == rns::LinkState::closed) {
      // A link that closed without a measured round trip causes at most one path request per
      // message; one that had a round trip time causes a request each time.
      if (!m->path_request_retried || link->rtt()) {
        request_path(destination);
        m->path_request_retried = true;
      }
      m->delivery_link.reset();
      direct_links_.erase(destination);
      backchannel_links_.erase(destination);
      // The transfer died with the link. Back in State::outbound, the message can be sent once a
      // new link is active.
      if (m->state == State::sending) m->state = State::outbound;
      if (m->attempts + 1 < MAX_DELIVERY_ATTEMPTS) schedule_attempt(*m, t, false);
    }
    return;  // pending or handshake: wait for it
  }
  if (!attempt_due(*m, destination, t)) return;
  // Attempts count link openings and path requests, not sends over an existing link. The attempt
  // that reaches the limit fails at once: with a limit of 5, four attempts would act and the fifth
  // would report the failure.
  ++m->attempts;
  m->awaiting_path = false;
  schedule_attempt(*m, t, false);
  if (m->attempts >= MAX_DELIVERY_ATTEMPTS) {
    fail_locked(m);
    return;
  }
  if (!stack_.transport->has_path(destination)) {
    request_path(destination);
    schedule_attempt(*m, t, true);
    m->progress = 0.01;
    return;
  }
  std::weak_ptr<Router> weak = weak_from_this();
  rns::LinkManager::OpenOptions open;
  // Both callbacks just wake the job thread. The message itself is sent by a later round, which
  // finds the link active in direct_links_, or clears it away if it closed.
  open.setup = [weak](const rns::LinkRef& opened) {
    opened->set_established_callback([weak](const rns::LinkRef&) {
      if (auto router = weak.lock()) router->trigger();
    });
    opened->set_closed_callback([weak](const rns::LinkRef&) {
      if (auto router = weak.lock()) router->trigger();
    });
  };
  try {
    // The right side of the assignment is evaluated first, so when open throws, no empty link is
    // left in the map for later rounds to find.
    direct_links_[destination] = stack_.links->open(m->destination, open);
    m->progress = 0.03;
  } catch (const std::exception& error) {
    log(std::string("Could not open a delivery link: ") + error.what());
    fail_locked(m);
  }
}

// Shared by direct and propagated messages; the caller holds mutex_ and has checked that the link
// is active. The callbacks hold the router and the message weakly, so a link that lives on keeps
// neither alive.
void Router::send_on_link(const OutboundRef& m, const rns::LinkRef& link, double t) {
  m->state = State::sending;
  m->delivery_link = link;
  std::weak_ptr<Router> weak = weak_from_this();
  std::weak_ptr<Outbound> weak_m = m;
  const bool propagated = m->method == Method::propagated;
  const Bytes& data = propagated ? m->propagation_container : m->packed.packed;
  if (m->representation == Representation::packet) {
    auto receipt = link->send(
        data, t,
        [weak, weak_m, propagated](const rns::PacketReceiptRef&) {
          if (auto router = weak.lock()) propagated ? router->mark_propagated(weak_m) : router->mark_delivered(weak_m);
        },
        [weak, weak_m, link](const rns::PacketReceiptRef&) {
          if (auto router = weak.lock()) router->link_failed(weak_m, link);
        },
        std::max(link->rtt().value_or(0.0) * 6.0, LINK_RECEIPT_MIN_WAIT));
    if (!receipt) {
      // Closing the link makes the next round see it as closed, forget it and schedule a new
      // attempt, instead of trying the same link again.
      link->close(t);
      m->state = State::outbound;
      return;
    }
    m->progress = 0.5;
    return;
  }
  rns::OutgoingResource::Options options;
  options.auto_compress = propagated || m->compression;
  bool queued = link->send_resource(
      data, options,
      [weak, weak_m, propagated](const rns::LinkRef& on, const rns::ResourceResult& result) {
        if (auto router = weak.lock()) router->resource_concluded(weak_m, on, result.status, propagated);
      },
      t);
  if (!queued) {
    link->close(t);
    m->state = State::outbound;
    return;
  }
  m->progress = 0.1;
}

void Router::mark_delivered(const std::weak_ptr<Outbound>& weak) {
  settle_outbound(weak, State::delivered, "delivered");
}

void Router::mark_propagated(const std::weak_ptr<Outbound>& weak) {
  settle_outbound(weak, State::sent, "handed to the propagation node");
}

// Takes mutex_ itself, so it must be called without it. The message stays in outbound_ until the
// triggered round removes it.
void Router::settle_outbound(const std::weak_ptr<Outbound>& weak, State settled, const char* what) {
  OutboundRef m = weak.lock();
  if (!m) return;
  Bytes id;
  {
    std::lock_guard lock(mutex_);
    // A repeated proof, for instance for an earlier copy of a resent packet, finds the state
    // already set and does not run the delivery callback twice.
    if (m->state == settled) return;
    m->state = settled;
    m->progress = 1.0;
    id = m->packed.message_id;
  }
  log("LXMF message " + rns::to_hex(id) + " " + what);
  post([message = m->message] { message->notify_delivered(); });
  trigger();
}

// Runs when a packet's proof did not arrive in time. The link is closed even if the message is
// gone by then, but stays open when the message already has its verdict.
void Router::link_failed(const std::weak_ptr<Outbound>& weak, const rns::LinkRef& link) {
  OutboundRef m = weak.lock();
  if (m) {
    std::lock_guard lock(mutex_);
    // A verdict already reached (a proof, the node's refusal) stands.
    if (finished(m->state)) return;
    if (m->method == Method::propagated && m->state == State::sent) return;
    m->state = State::outbound;
  }
  link->close(now());
  trigger();
}

void Router::resource_concluded(const std::weak_ptr<Outbound>& weak, const rns::LinkRef& link,
                                rns::resource::Status status, bool propagated) {
  if (status == rns::resource::Status::complete) {
    propagated ? mark_propagated(weak) : mark_delivered(weak);
    return;
  }
  OutboundRef m = weak.lock();
  if (!m) return;
  // A recipient may refuse a resource, as our own links do above the delivery limit, and sending
  // the same data again would not help. The message therefore ends as rejected, whereas other
  // failures, including a propagation node's refusal, close the link and try again.
  if (status == rns::resource::Status::rejected && !propagated) {
    std::lock_guard lock(mutex_);
    m->state = State::rejected;
  } else {
    {
      std::lock_guard lock(mutex_);
      if (m->state == State::cancelled || finished(m->state)) return;
      m->state = State::outbound;
    }
    link->close(now());
  }
  trigger();
}

// ---------------------------------------------------------------- PROPAGATED

void Router::process_propagated(const OutboundRef& m, double t) {
  if (!propagation_node_) {
    log("No outbound propagation node for a propagated message");
    fail_locked(m);
    return;
  }
  const Bytes& node = *propagation_node_;
  if (m->attempts > MAX_DELIVERY_ATTEMPTS) {
    if (attempt_due(*m, node, t)) fail_locked(m);
    return;
  }
  // All propagated messages share this one link. The first to open it in a round stores it here,
  // and those after it find it pending and wait.
  if (propagation_link_) {
    const rns::LinkState state = propagation_link_->state();
    if (state == rns::LinkState::active) {
      if (m->state == State::outbound) send_on_link(m, propagation_link_, t);
    } else if (state == rns::LinkState::closed) {
      // The first message to see the closed link clears it for all; the others then take the path
      // below and open a new one when their attempt is due.
      propagation_link_.reset();
      if (m->state == State::sending) m->state = State::outbound;
      if (m->attempts + 1 < MAX_DELIVERY_ATTEMPTS) schedule_attempt(*m, t, false);
    }
    return;
  }
  if (!attempt_due(*m, node, t)) return;
  ++m->attempts;
  m->awaiting_path = false;
  schedule_attempt(*m, t, false);
  if (m->attempts >= MAX_DELIVERY_ATTEMPTS) {
    fail_locked(m);
    return;
  }
  // The path alone is not enough: the node's identity, learned from its announce, is needed to
  // build the destination for the link.
  if (!stack_.transport->has_path(node) || !stack_.transport->recall(node)) {
    request_path(node);
    schedule_attempt(*m, t, true);
    return;
  }
  open_propagation_link_locked(t);
}

void Router::open_propagation_link_locked(double t) {
  (void)t;
  const Bytes node = *propagation_node_;
  rns::IdentityRef identity = stack_.transport->recall(node);
  if (!identity) return;
  auto destination = std::make_shared<rns::Destination>(identity, rns::Direction::out, rns::DestinationType::single,
                                                        "lxmf", std::vector<std::string>{"propagation"});
  // The hash is derived from the identity and the name lxmf.propagation, so it differs when the
  // configured hash belongs to another kind of destination. The message then stays queued until
  // its attempts run out.
  if (destination->hash() != node) {
    log("The propagation node " + rns::to_hex(node) + " is no lxmf.propagation destination");
    return;
  }
  std::weak_ptr<Router> weak = weak_from_this();
  rns::LinkManager::OpenOptions open;
  open.setup = [weak](const rns::LinkRef& opened) {
    opened->set_established_callback([weak](const rns::LinkRef&) {
      if (auto router = weak.lock()) router->trigger();
    });
    opened->set_closed_callback([weak](const rns::LinkRef&) {
      if (auto router = weak.lock()) router->trigger();
    });
    // The node signals an invalid propagation stamp with msgpack [0xF5].
    opened->set_packet_callback([weak](const rns::LinkRef& link, const Bytes& plaintext, const rns::Packet&) {
      // 0x91 is a msgpack array of one element and 0xcc introduces an 8-bit unsigned integer, so
      // the code is the third byte. The size is tested first so that a shorter packet is not read
      // past its end.
      if (plaintext.size() >= 3 && plaintext[0] == 0x91 && plaintext[1] == 0xcc &&
          plaintext[2] == ERROR_INVALID_STAMP) {
        if (auto router = weak.lock()) router->propagation_rejected(link);
      }
    });
  };
  try {
    propagation_link_ = stack_.links->open(destination, open);
  } catch (const std::exception& error) {
    // Unlike a failed open in process_direct, this does not fail the message; it stays queued and
    // tries again at its next scheduled attempt.
    log(std::string("Could not open a link to the propagation node: ") + error.what());
  }
}

void Router::propagation_rejected(const rns::LinkRef& link) {
  {
    std::lock_guard lock(mutex_);
    // The node's signal names no message, so each unfinished propagated message last sent on this
    // link is marked. The triggered round then removes them and posts their failed callbacks.
    for (const OutboundRef& m : outbound_.pending()) {
      if (m->method == Method::propagated && m->delivery_link == link && !finished(m->state)) {
        log("The propagation node rejected the stamp of " + rns::to_hex(m->packed.message_id));
        m->state = State::rejected;
      }
    }
  }
  trigger();
}

}  // namespace meshlark::lxmf
