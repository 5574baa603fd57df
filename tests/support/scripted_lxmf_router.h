// A scripted stand-in for the LXMF router, for tests and demonstrations.
//
// It records what the app asks of it (registration, propagation node,
// announces, outgoing messages) and plays what a router does on threads of
// its own: inbound messages handed to the delivery callback, and the delivery
// or failure of each outgoing message, either before handle_outbound returns
// (on a router thread the call waits for) or when the test says so. Like the
// real router it holds no lock of its own while calling out. The destructor
// joins every thread it started, so whatever the callbacks reach must outlive
// it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/lxmf.h"

namespace meshlark::messaging::testing {

// The LXMF address the stand-in gives a delivery identity.
mesh::Bytes delivery_hash_of(const mesh::Identity& identity);

class ScriptedLXMRouter : public mesh::LXMRouter {
 public:
  // What becomes of each message handed over from now on.
  enum class Outcome { hold, delivered, failed, delivered_then_failed };
  struct OutboundScript {
    Outcome outcome = Outcome::hold;
    // Report the outcome on a router thread before handle_outbound returns
    // (the call waits for the callbacks); otherwise on a router thread soon
    // after it has returned.
    bool before_return = true;
    // When not empty, handle_outbound throws std::runtime_error with it and
    // keeps nothing.
    std::string throw_reason;
  };

  // What a download from the propagation node plays, from each request on.
  struct SyncScript {
    // Handed to the delivery callback, each on a router thread, in order,
    // before the download reports its end.
    std::vector<mesh::InboundMessage> messages;
    // How the download ends: done (received counts `messages`, duplicates
    // `duplicates`) or failed with `failure`.
    mesh::PropagationSync::Failure failure = mesh::PropagationSync::Failure::none;
    std::size_t duplicates = 0;
    // When set, the download stays in `held_state` until finish_sync().
    bool hold = false;
    mesh::PropagationSync::State held_state = mesh::PropagationSync::State::connecting;
  };

  ScriptedLXMRouter(mesh::IdentityPtr identity = nullptr, std::filesystem::path storagepath = {});
  ~ScriptedLXMRouter() override;
  ScriptedLXMRouter(const ScriptedLXMRouter&) = delete;
  ScriptedLXMRouter& operator=(const ScriptedLXMRouter&) = delete;

  // --- Scripting ----------------------------------------------------------
  void script_outbound(OutboundScript script);
  // announce throws std::runtime_error with `reason`, or stops throwing.
  void fail_announces(std::optional<std::string> reason);
  // Makes register_delivery_identity throw.
  void fail_registration(std::optional<std::string> reason);
  void script_sync(SyncScript script);
  // Plays the end of a held download on a router thread and waits for it.
  void finish_sync();

  // Hands `message` to the delivery callback on a router thread and waits
  // until the callback has returned. False when no callback is registered.
  bool deliver_inbound(const mesh::InboundMessage& message);
  // Delivers each on its own router thread, all at once, and waits for all.
  bool deliver_inbound_concurrently(const std::vector<mesh::InboundMessage>& messages);
  // Hands `dropped` to the dropped callback on a router thread and waits
  // until it has returned. False when no callback is registered.
  bool report_dropped(const mesh::DroppedMessage& dropped);
  // Reports the outcome of the `index`th message handed over, on a router
  // thread, and waits until its callbacks have returned.
  void report_delivered(std::size_t index);
  void report_failed(std::size_t index);
  // Waits until every outcome scheduled so far has been reported.
  void wait_idle();

  // --- What the app did ---------------------------------------------------
  std::vector<mesh::LXMessagePtr> outbound() const;
  std::vector<mesh::Bytes> announces() const;
  // The display name each announce carried, in order.
  std::vector<std::string> announced_names() const;
  // Every value handed to set_outbound_propagation_node, in order (nothing
  // for "cleared").
  std::vector<std::optional<mesh::Bytes>> propagation_nodes() const;
  std::optional<mesh::Bytes> propagation_node() const;
  // How many downloads were started (a request during one under way starts none).
  int sync_requests() const;
  std::string display_name() const;
  mesh::IdentityPtr identity() const { return identity_; }
  const std::filesystem::path& storagepath() const { return storagepath_; }
  mesh::DestinationPtr delivery_destination() const;
  bool has_delivery_callback() const;

  // --- LXMRouter --------------------------------------------------------------
  mesh::DestinationPtr register_delivery_identity(mesh::IdentityPtr identity, const std::string& display_name) override;
  void register_delivery_callback(std::function<void(const mesh::InboundMessage&)> callback) override;
  void register_dropped_callback(std::function<void(const mesh::DroppedMessage&)> callback) override;
  // Accepts a 16-byte hash or nothing; anything else throws
  // std::invalid_argument, as the router does.
  void set_outbound_propagation_node(const std::optional<mesh::Bytes>& destination_hash) override;
  std::optional<mesh::Bytes> outbound_propagation_node() const override { return propagation_node(); }
  // Throws std::runtime_error without a node, as the router does; else plays
  // the sync script on a router thread (wait_idle waits for it).
  void request_messages_from_propagation_node() override;
  mesh::PropagationSync propagation_sync() const override;
  void announce(const mesh::Bytes& destination_hash) override;
  void set_display_name(const std::string& display_name) override;
  void handle_outbound(mesh::LXMessagePtr message) override;
  // Records the message and reports it failed on a router thread (waited
  // for), as the router does for a message it still held.
  void cancel_outbound(const mesh::LXMessagePtr& message) override;
  std::vector<mesh::LXMessagePtr> cancelled() const;

 private:
  void run_on_router_thread(std::function<void()> work, bool wait);
  // Delivers the script's messages and records the download's end.
  void play_sync_end(const SyncScript& script);
  static void report(const mesh::LXMessagePtr& message, Outcome outcome);

  const mesh::IdentityPtr identity_;
  const std::filesystem::path storagepath_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable idle_;
  OutboundScript script_;
  std::optional<std::string> announce_failure_;
  std::optional<std::string> registration_failure_;
  std::function<void(const mesh::InboundMessage&)> delivery_callback_;
  std::function<void(const mesh::DroppedMessage&)> dropped_callback_;
  mesh::DestinationPtr delivery_destination_;
  std::string display_name_;
  std::vector<mesh::LXMessagePtr> outbound_;
  std::vector<mesh::LXMessagePtr> cancelled_;
  std::vector<mesh::Bytes> announces_;
  std::vector<std::string> announced_names_;
  std::vector<std::optional<mesh::Bytes>> propagation_nodes_;
  SyncScript sync_script_;
  mesh::PropagationSync sync_;
  int sync_requests_ = 0;
  std::vector<std::thread> threads_;
  int pending_ = 0;
};

// A provider handing out a given stack and a ScriptedLXMRouter, which it keeps
// for the test to drive.
class ScriptedMeshProvider : public mesh::MeshProvider {
 public:
  explicit ScriptedMeshProvider(std::shared_ptr<mesh::Reticulum> reticulum) : reticulum_(std::move(reticulum)) {}

  std::shared_ptr<mesh::Reticulum> start_reticulum() override { return reticulum_; }
  std::shared_ptr<mesh::LXMRouter> create_lxmf_router(std::shared_ptr<mesh::Reticulum> reticulum,
                                                      mesh::IdentityPtr identity,
                                                      const std::filesystem::path& storagepath) override;

  // The router made last, or null.
  std::shared_ptr<ScriptedLXMRouter> router() const;
  // Runs on each new router before it is handed out (to script it).
  std::function<void(ScriptedLXMRouter&)> on_create;

 private:
  std::shared_ptr<mesh::Reticulum> reticulum_;
  mutable std::mutex mutex_;
  std::shared_ptr<ScriptedLXMRouter> router_;
};

}  // namespace meshlark::messaging::testing
