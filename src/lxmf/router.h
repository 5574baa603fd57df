// Our LXMF router on our Reticulum stack, wire-compatible with the reference
// lxmf 1.2.1. The app reaches it through mesh::LXMRouter, which
// src/mesh/stack_lxmf_router.h implements on top of it.
//
// Receiving: single opportunistic packets to the delivery destination, link
// packets and resources over links to it (also over links we opened and
// identified on, the "backchannel"), and messages downloaded from the
// propagation node. Each is proven to its sender, unpacked, and its
// signature checked against the sender's announced identity. A message
// whose signature fails that check is dropped (reported to the dropped
// callback) and its id is not remembered, so a forgery carrying a genuine
// message's id cannot keep the genuine one out. A message from a sender
// with no known identity is delivered unvalidated, with its signature and
// signed part for a later check. A message whose id was delivered before is
// dropped; the rest go to the delivery callback on the router's callback
// thread.
//
// Sending: handle_outbound packs and signs at once, then sends
// OPPORTUNISTIC as one encrypted packet, DIRECT over a link (one packet or a
// resource by size), PROPAGATED to the configured propagation node with the
// stamp it requires. Stamps (for recipients that announce a cost, and for
// propagation nodes) are made on the router's stamp thread, on every core.
// Retries follow the reference's schedule; each message ends in its
// delivery callback (proof, resource completed, or node acceptance) or its
// failed callback.
//
// Threads: a job thread (outbound processing, housekeeping), a stamp thread,
// and one callback thread on which every app callback runs, with no router
// lock held. Stack callbacks (packets, link events) do their small part on
// the stack's callback thread and hand the rest over.
//
// Files under the storage path, each replaced atomically: local_deliveries
// (ids of delivered messages and propagated transient ids, 180 days),
// locally_processed (transient ids already downloaded) and available_tickets
// (tickets peers gave us, used instead of proof of work), in the
// reference's formats.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lxmf/constants.h"
#include "lxmf/id_cache.h"
#include "lxmf/inbound_message.h"
#include "lxmf/outbound_message.h"
#include "lxmf/outbound_queue.h"
#include "lxmf/propagation_sync.h"
#include "lxmf/single_packets.h"
#include "lxmf/stamp_jobs.h"
#include "lxmf/tickets.h"
#include "rns/callback_executor.h"
#include "rns/link_manager.h"
#include "rns/transport.h"

namespace meshlark::lxmf {

// What the router uses of a stack. `owner` keeps the stack alive as long as
// the router.
struct StackAccess {
  rns::Transport* transport = nullptr;
  rns::LinkManager* links = nullptr;
  std::function<double()> clock;  // Unix seconds
  std::shared_ptr<void> owner;
  // Where the router logs; nothing: silent.
  std::function<void(const std::string&)> log;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  struct Options {
    // Background threads for jobs and stamps; off in tests that step jobs()
    // and process_deferred_stamp() themselves.
    bool background = true;
    double job_interval = 1.0;                       // seconds between outbound processing rounds
    unsigned stamp_threads = 0;                      // 0: one per core
    double stamp_search_limit = STAMP_SEARCH_LIMIT;  // seconds one stamp may take
    std::size_t delivery_limit_kb = DELIVERY_LIMIT_KB;
    double path_wait = PATH_REQUEST_WAIT;  // how long a stamp job waits for a node's or recipient's announce
  };

  // Creates the storage directory if needed and loads the router's files.
  static std::shared_ptr<Router> create(StackAccess stack, std::filesystem::path storagepath, Options options);
  static std::shared_ptr<Router> create(StackAccess stack, std::filesystem::path storagepath) {
    return create(std::move(stack), std::move(storagepath), Options{});
  }
  // Stops the threads (cancelling a stamp search), closes own links and saves.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // ---- Delivery identity, receiving ----
  // Registers lxmf.delivery for `identity` (ours: holds the private key),
  // announced with `display_name`; its hash is our LXMF address. Nothing when
  // a delivery identity is registered already; throws std::invalid_argument
  // for a missing identity or one without its private key.
  rns::DestinationRef register_delivery_identity(rns::IdentityRef identity, const std::string& display_name);
  // Called, on the callback thread, with each message delivered to us.
  void register_delivery_callback(std::function<void(const InboundMessage&)> callback);
  // Called, on the callback thread, with each received message the router drops.
  void register_dropped_callback(std::function<void(const DroppedMessage&)> callback);
  // Throws std::invalid_argument unless the hash is 16 bytes; nothing clears it.
  void set_outbound_propagation_node(const std::optional<Bytes>& destination_hash);
  // Throws std::invalid_argument for a hash that is not our delivery
  // destination, std::runtime_error when no shared instance is attached.
  void announce(const Bytes& destination_hash);
  // The display name the next announce of the delivery destination carries;
  // announces already sent keep theirs.
  void set_display_name(const std::string& display_name);
  // ---- Sending ----
  // Takes the message over for sending. Throws std::invalid_argument for a
  // message this router cannot send (no delivery identity yet, a foreign
  // source, no recipient, a recipient destination without identity), and
  // std::runtime_error for PROPAGATED without a propagation node (after
  // reporting the message failed, as the reference does).
  void handle_outbound(OutgoingMessageRef message);
  // Stops sending `message`: a stamp search or wait for it ends at once, it
  // leaves the queues and its failed callback runs, as the reference's
  // cancellation does. Nothing for a message this router does not hold.
  void cancel_outbound(const OutgoingMessageRef& message);

  // ---- Propagation node downloads; stepping for tests ----
  // Downloads the messages waiting for us at the propagation node (the
  // reference's sync); runs in the background, see sync_state(). `max`
  // messages at most, 0: all.
  void request_messages_from_propagation_node(std::size_t max = 0);
  SyncState sync_state() const;
  // Messages and duplicates of the last completed download.
  std::pair<std::size_t, std::size_t> last_sync_result() const;

  // One round of outbound processing and housekeeping at `now`.
  void jobs(double now);
  // Runs the first deferred stamp job, if any; true when one ran.
  bool process_deferred_stamp();
  // Waits until the callbacks handed to the callback thread so far have run.
  void drain();

  std::optional<State> outbound_state(const OutgoingMessage& message) const;
  std::size_t pending_outbound() const;

 private:
  Router(StackAccess stack, std::filesystem::path storagepath, Options options);
  void start();

  double now() const { return stack_.clock(); }
  void log(const std::string& text) const;
  void post(std::function<void()> task);
  void trigger();  // wakes the job thread for an early round

  // Outbound delivery (router_outbound.cpp): each round walks outbound_;
  // callers hold mutex_.
  void process_outbound_locked(double now);
  void process_opportunistic(const OutboundRef& m, double now);
  void process_direct(const OutboundRef& m, double now);
  void process_propagated(const OutboundRef& m, double now);
  bool attempt_due(const Outbound& m, const Bytes& target, double now) const;
  void schedule_attempt(Outbound& m, double now, bool path_request);
  void fail_locked(const OutboundRef& m);
  void send_opportunistic(const OutboundRef& m, double now);
  void send_on_link(const OutboundRef& m, const rns::LinkRef& link, double now);
  void mark_delivered(const std::weak_ptr<Outbound>& weak);
  void mark_propagated(const std::weak_ptr<Outbound>& weak);
  // The message reached `settled` (once): its delivery callback runs.
  void settle_outbound(const std::weak_ptr<Outbound>& weak, State settled, const char* what);
  void link_failed(const std::weak_ptr<Outbound>& weak, const rns::LinkRef& link);
  void resource_concluded(const std::weak_ptr<Outbound>& weak, const rns::LinkRef& link, rns::resource::Status status,
                          bool propagated);
  void identify_backchannel_locked(const OutboundRef& m, double now);
  void repack_locked(Outbound& m);
  void choose_representation(Outbound& m);
  void request_path(const Bytes& destination);
  void open_propagation_link_locked(double now);
  void propagation_rejected(const rns::LinkRef& link);

  // Stamps (router_stamps.cpp): one job of stamps_, run on its thread.
  bool stamp_job(const OutboundRef& m);
  bool ensure_recipient_identity(const OutboundRef& m);
  std::optional<int> propagation_cost();

  // Inbound (router_inbound.cpp).
  void on_single_packet(const rns::Packet& packet);
  void configure_delivery_link(const rns::LinkRef& link);
  void deliver(Bytes lxmf_bytes, Method method);
  void deliver_propagated(const Bytes& entry, std::size_t& duplicates);

  // Propagation node downloads (router_sync.cpp).
  void sync_jobs_locked(double now);
  void on_message_list(const rns::RequestReceiptRef& receipt);
  void on_messages(const rns::RequestReceiptRef& receipt);
  void sync_failed();

  void job_loop();
  void save_caches();

  StackAccess stack_;
  const std::filesystem::path storagepath_;
  const Options options_;
  std::unique_ptr<rns::CallbackExecutor> executor_;
  SinglePacketReceipts receipts_;

  mutable std::mutex mutex_;
  rns::IdentityRef identity_;                                     // guarded by mutex_
  rns::DestinationRef delivery_;                                  // guarded by mutex_
  std::shared_ptr<rns::ServedDestination> served_;                // guarded by mutex_
  std::string display_name_;                                      // guarded by mutex_
  std::function<void(const InboundMessage&)> delivery_callback_;  // guarded by mutex_
  std::function<void(const DroppedMessage&)> dropped_callback_;   // guarded by mutex_
  std::optional<Bytes> propagation_node_;                         // guarded by mutex_
  rns::LinkRef propagation_link_;                                 // guarded by mutex_
  std::map<Bytes, rns::LinkRef> direct_links_;                    // links we opened, by recipient; guarded by mutex_
  std::map<Bytes, rns::LinkRef> backchannel_links_;  // links peers opened and identified on; guarded by mutex_
  std::map<Bytes, bool> identified_links_;           // by link id: we identified on it; guarded by mutex_
  OutboundQueue outbound_;                           // messages being delivered, path requests; guarded by mutex_
  // The messages waiting for stamps and the stamp thread; its queue and
  // current job are guarded by mutex_ (stamp_jobs.h).
  StampJobs stamps_;
  IdCache delivered_;         // guarded by mutex_
  IdCache processed_;         // guarded by mutex_
  Tickets tickets_;           // tickets peers gave us; guarded by mutex_
  PropagationSync sync_;      // the download from the node; guarded by mutex_
  std::uint64_t rounds_ = 0;  // guarded by mutex_

  // Threads.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;   // guarded by wake_mutex_
  bool triggered_ = false;  // guarded by wake_mutex_
  std::thread job_thread_;
};

}  // namespace meshlark::lxmf
