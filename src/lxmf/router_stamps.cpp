// Deferred stamp jobs, one message at a time on the stamp thread: the
// recipient's stamp when it announces a cost, and for propagated messages
// the recipient's identity, the encrypted upload and the propagation stamp.
#include <algorithm>
#include <chrono>
#include <thread>

#include "lxmf/announce_data.h"
#include "lxmf/msgpack_canonical.h"
#include "lxmf/router.h"
#include "lxmf/stamps.h"
#include "rns/crypto/sha.h"

namespace meshlark::lxmf {

namespace {

// Polls `ready` every 100 ms for up to `seconds`, stopping early on cancel.
template <typename Ready>
bool wait_for(Ready ready, double seconds, const std::atomic<bool>& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    // The last ready() call decides the result, so an answer that came during the final sleep
    // counts even after a cancel or the deadline. With seconds = 0.25 the checks fall at about 0,
    // 100, 200 and 300 ms, so a wait can overrun by up to one sleep.
    if (cancel || std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace

// Returns true when a job was finished, so the stamp thread asks for the next one, and false when
// nothing waits or the router is stopping. The message stays in the waiting queue while stamp_job
// runs without mutex_, which is how cancel_outbound can still find it.
bool Router::process_deferred_stamp() {
  OutboundRef m;
  {
    std::lock_guard lock(mutex_);
    m = stamps_.front();
    if (!m) return false;
    // Done under the same lock as front(), so a cancel cannot fall between choosing the message
    // and marking it current; begin() would otherwise wipe that cancel's flag.
    stamps_.begin(m);
  }
  const bool ok = stamp_job(m);
  if (stamps_.stopping()) return false;  // shutting down: no verdict
  {
    std::lock_guard lock(mutex_);
    stamps_.end();
    // Checked whatever stamp_job returned, because a cancel may arrive after the search has
    // already succeeded; pushing then would send a cancelled message.
    if (m->state == State::cancelled) return true;  // cancel_outbound took it out and reported it
    stamps_.remove(m);
    if (ok) {
      outbound_.push(m);
    } else {
      m->stamp_generation_failed = true;
      outbound_.push(m);  // so fail_locked finds and reports it
      fail_locked(m);
    }
  }
  trigger();
  return true;
}

// Looks in the stamp queue first, then among pending messages. A message found in neither, or
// already cancelled, is left alone and posts no second failure notice.
void Router::cancel_outbound(const OutgoingMessageRef& message) {
  std::lock_guard lock(mutex_);
  auto held = [&message](const OutboundRef& m) { return m->message == message; };
  OutboundRef m;
  const std::deque<OutboundRef>& waiting = stamps_.waiting();
  if (auto it = std::find_if(waiting.begin(), waiting.end(), held); it != waiting.end()) m = *it;
  const std::list<OutboundRef>& pending = outbound_.pending();
  if (auto it = std::find_if(pending.begin(), pending.end(), held); !m && it != pending.end()) m = *it;
  if (!m || m->state == State::cancelled) return;
  // Set under mutex_, so process_deferred_stamp reads it when it takes the lock again and drops
  // the job without a second report.
  m->state = State::cancelled;
  stamps_.remove(m);
  outbound_.remove(m);
  // Raises the flag only if this message is the one being stamped; another message's search goes
  // on.
  stamps_.cancel_if_current(m);
  log("LXMF message " + rns::to_hex(m->packed.message_id) + " cancelled");
  post([message] { message->notify_failed(); });
}

// Returns at once if the destination is known. Otherwise it asks for a path, waits without mutex_
// for the identity to become known, and stores the destination together with the announced stamp
// cost. False on timeout, on cancel or on a hash mismatch.
bool Router::ensure_recipient_identity(const OutboundRef& m) {
  {
    std::lock_guard lock(mutex_);
    if (m->destination) return true;
    request_path(m->destination_hash);
  }
  rns::Transport& transport = *stack_.transport;
  const Bytes hash = m->destination_hash;
  if (!wait_for([&] { return transport.recall(hash) != nullptr; }, options_.path_wait, stamps_.cancel_flag())) {
    log("The identity of " + rns::to_hex(hash) + " is unknown; the propagated message cannot be encrypted");
    return false;
  }
  auto destination =
      std::make_shared<rns::Destination>(transport.recall(hash), rns::Direction::out, rns::DestinationType::single,
                                         "lxmf", std::vector<std::string>{"delivery"});
  // The identity must give back the same hash under lxmf.delivery; a hash that belongs to another
  // kind of destination fails the job here.
  if (destination->hash() != hash) return false;
  std::lock_guard lock(mutex_);
  m->destination = destination;
  // If the announced data cannot be parsed, the cost and compression keep their earlier values.
  if (auto announced = parse_delivery_app_data(transport.recall_app_data(hash))) {
    m->stamp_cost = announced->stamp_cost;
    m->compression = announced->compression;
  }
  return true;
}

// Gives a cost already known from the node's announce at once, else requests a path and waits for
// one. Empty when no node is set or the wait ends without a cost. The node's hash is copied, so a
// change of node during the wait does not change which one is being asked about.
std::optional<int> Router::propagation_cost() {
  std::optional<Bytes> node;
  {
    std::lock_guard lock(mutex_);
    node = propagation_node_;
    if (!node) return std::nullopt;
    if (auto cost = propagation_stamp_cost(stack_.transport->recall_app_data(*node))) return cost;
    request_path(*node);
  }
  rns::Transport& transport = *stack_.transport;
  wait_for([&] { return propagation_stamp_cost(transport.recall_app_data(*node)).has_value(); }, options_.path_wait,
           stamps_.cancel_flag());
  return propagation_stamp_cost(transport.recall_app_data(*node));
}

// Callers hold mutex_. Re-packs with the stamps found so far; the upload is
// encrypted once and kept, so its transient id stays.
void Router::repack_locked(Outbound& m) {
  std::optional<ByteView> stamp;
  if (m.stamp) stamp = ByteView(*m.stamp);
  m.packed = pack_message(m.destination_hash, delivery_->hash(), *identity_, m.content, stamp);
  if (m.desired_method == Method::propagated && m.destination) {
    // Filled on the first pass and reused on the next. The propagation stamp is searched against
    // transient_id, so encrypting again after that search would leave the stamp tied to an id the
    // upload no longer has.
    if (m.pn_cipher.empty()) {
      // The destination hash is cut off before encryption and put back in clear in front of the
      // ciphertext below.
      const ByteView plaintext = ByteView(m.packed.packed).subspan(DESTINATION_LENGTH);
      auto ratchet = stack_.transport->recall_ratchet(m.destination_hash, now());
      m.pn_cipher = ratchet ? m.destination->identity()->encrypt(plaintext, ByteView(*ratchet))
                            : m.destination->identity()->encrypt(plaintext);
    }
    Bytes lxmf_data = rns::concat(m.destination_hash, m.pn_cipher);
    // Hashed before the propagation stamp is appended, so adding the stamp does not change the id
    // it was made for.
    m.transient_id = rns::crypto::sha256(lxmf_data);
    if (m.propagation_stamp)
      lxmf_data.insert(lxmf_data.end(), m.propagation_stamp->begin(), m.propagation_stamp->end());
    MsgpackWriter container;
    // The layout is [time, [lxmf_data]], with one message in the inner array. The time is new on
    // each re-pack but lies outside the hashed bytes.
    container.array_header(2);
    container.float64(now());
    container.array_header(1);
    container.bin(lxmf_data);
    m.propagation_container = container.take();
  }
  choose_representation(m);
}

// Runs on the stamp thread and takes mutex_ only for short reads and updates, never during a wait
// or a search. The order matters: identity, recipient's stamp, encryption, then propagation stamp,
// as each step uses what the one before it stored.
bool Router::stamp_job(const OutboundRef& m) {
  if (m->desired_method == Method::propagated && !ensure_recipient_identity(m)) return false;

  std::optional<int> cost;
  Bytes message_id;
  {
    std::lock_guard lock(mutex_);
    // Read after ensure_recipient_identity, which may just have set the cost. A message that
    // already has a stamp keeps it and skips the search.
    if (!m->stamp && m->stamp_cost) cost = m->stamp_cost;
    message_id = m->packed.message_id;
  }
  if (cost) {
    const Bytes workblock = stamp_workblock(message_id, WORKBLOCK_EXPAND_ROUNDS, options_.stamp_threads);
    auto found = generate_stamp(workblock, *cost, stamps_.cancel_flag(), options_.stamp_threads, nullptr,
                                options_.stamp_search_limit);
    // A cancelled search ends here too; process_deferred_stamp tells it from a real failure by the
    // message's state.
    if (!found) {
      log("Stamp generation did not finish for " + rns::to_hex(message_id));
      return false;
    }
    log("Stamp of value " + std::to_string(found->value) + " made for " + rns::to_hex(message_id) + " after " +
        std::to_string(found->attempts) + " attempts");
    std::lock_guard lock(mutex_);
    m->stamp = found->stamp;
    m->pn_cipher.clear();  // the payload changed: encrypt again
    repack_locked(*m);
  } else {
    std::lock_guard lock(mutex_);
    // Needed even without a new stamp: the destination may have only just become known, and this
    // call then builds the upload and the transient_id used below.
    repack_locked(*m);
  }
  if (m->desired_method != Method::propagated) return true;

  auto pn_cost = propagation_cost();
  if (!pn_cost) {
    log("The propagation node's stamp cost is unknown; the message cannot be propagated");
    return false;
  }
  Bytes transient_id;
  {
    std::lock_guard lock(mutex_);
    transient_id = m->transient_id;
  }
  const Bytes workblock = stamp_workblock(transient_id, WORKBLOCK_EXPAND_ROUNDS_PN, options_.stamp_threads);
  auto found = generate_stamp(workblock, *pn_cost, stamps_.cancel_flag(), options_.stamp_threads, nullptr,
                              options_.stamp_search_limit);
  if (!found) {
    log("Propagation stamp generation did not finish for " + rns::to_hex(transient_id));
    return false;
  }
  log("Propagation stamp of value " + std::to_string(found->value) + " (cost " + std::to_string(*pn_cost) +
      ") made after " + std::to_string(found->attempts) + " attempts");
  std::lock_guard lock(mutex_);
  m->propagation_stamp = found->stamp;
  // pn_cipher is still held, so this pass adds the stamp to the same ciphertext and transient_id
  // stays as searched.
  repack_locked(*m);
  return true;
}

}  // namespace meshlark::lxmf
