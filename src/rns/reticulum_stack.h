// Our Reticulum stack behind the app's seam (mesh::Reticulum): a client of
// the shared instance (rnsd, or any program sharing its instance).
//
// Start-up never fails and never blocks on the network: when no shared
// instance answers, the stack keeps trying in the background with back-off
// and logs its state; the program runs meanwhile. When the instance appears
// or restarts, the stack attaches, re-requests the paths still pending and
// registers its own destinations again.
//
// Threads: the local interface's thread (socket, timers) and one callback
// thread, on which every announce handler and link callback runs, with no
// stack lock held.
//
// Links: open_link opens a link through the stack's LinkManager (links())
// with both callbacks in place before the request goes out; the stack closes
// such links once they have stood idle (idle_link_timeout). Own destinations
// accept links through links().serve(...).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh/reticulum.h"
#include "rns/callback_executor.h"
#include "rns/config.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/interfaces/local_client_interface.h"
#include "rns/link_manager.h"
#include "rns/log.h"
#include "rns/transport.h"

namespace meshlark::rns {

struct StartOptions {
  // The Reticulum configuration directory; by default the reference's search
  // order from `home` (by default $HOME).
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> home;
  LogSink log_sink;  // default: stderr
  LogLevel log_level = LogLevel::notice;
  double reconnect_min = 1.0;  // back-off between attach attempts, doubling up to reconnect_max
  double reconnect_max = 8.0;
  Transport::Options transport;
  // The link MTU our links ask for; by default the local interface's
  // (262144) when link_mtu_discovery is on, as the reference does, else 500.
  std::optional<std::uint32_t> link_mtu;
  // Seconds after which links opened through the seam close when idle.
  double idle_link_timeout = 120.0;
  // In place before the first attach attempt; see set_attach_observer.
  std::function<void(bool attached)> attach_observer;
};

class ReticulumStack : public mesh::Reticulum {
 public:
  // Reads the configuration and starts attaching in the background.
  static std::shared_ptr<ReticulumStack> start(const StartOptions& options);
  ~ReticulumStack() override;
  ReticulumStack(const ReticulumStack&) = delete;
  ReticulumStack& operator=(const ReticulumStack&) = delete;

  // ---- mesh::Reticulum ----
  void register_announce_handler(std::shared_ptr<mesh::AnnounceHandler> handler) override;
  bool has_path(const mesh::Bytes& destination_hash) override;
  void request_path(const mesh::Bytes& destination_hash) override;
  mesh::IdentityPtr recall(const mesh::Bytes& destination_hash) override;
  std::optional<mesh::Bytes> recall_app_data(const mesh::Bytes& destination_hash) override;
  mesh::IdentityPtr create_identity() override;
  // Throws std::runtime_error for an identity not made by this stack.
  void identity_to_file(const mesh::Identity& identity, const std::filesystem::path& path) override;
  mesh::IdentityPtr identity_from_file(const std::filesystem::path& path) override;
  // Throws std::invalid_argument for a missing or foreign identity or a bad name.
  mesh::DestinationPtr outbound_destination(mesh::IdentityPtr identity, const std::string& app_name,
                                            const std::string& aspect) override;
  // Throws std::invalid_argument for a destination not made by this stack.
  mesh::LinkPtr open_link(mesh::DestinationPtr destination, mesh::LinkCallback established_callback,
                          mesh::LinkCallback closed_callback) override;

  // ---- Beyond the seam ----
  // An IN SINGLE destination of `identity` (which must hold its private key),
  // registered with the shared instance and answering path requests with
  // `app_data`.
  DestinationRef register_destination(IdentityRef identity, const std::string& app_name,
                                      const std::vector<std::string>& aspects, std::optional<Bytes> app_data);
  // Announces an own destination network-wide; false if not attached.
  bool announce(const Destination& destination, std::optional<Bytes> app_data);
  bool is_attached() const { return transport_.is_attached(); }
  // Called on the callback thread with true after every attach and false
  // after every loss of the shared instance.
  void set_attach_observer(std::function<void(bool attached)> observer);
  const ReticulumConfig& config() const { return config_; }
  Transport& transport() { return transport_; }
  LinkManager& links() { return *links_; }
  const Logger& logger() const { return log_; }
  // Runs `task` on the callback thread.
  void post(std::function<void()> task) { executor_->post(std::move(task)); }
  // Unix seconds, the clock the stack's timers use.
  static double now();

 private:
  explicit ReticulumStack(const StartOptions& options);

  Logger log_;
  ReticulumConfig config_;
  // Declared before the transport and the interface, destroyed after them:
  // neither may post once it is gone.
  std::unique_ptr<CallbackExecutor> executor_;
  Transport transport_;
  std::unique_ptr<LinkManager> links_;
  std::atomic<bool> link_jobs_queued_{false};
  std::unique_ptr<LocalClientInterface> interface_;
  std::mutex observer_mutex_;
  std::function<void(bool)> attach_observer_;  // guarded by observer_mutex_
};

// The factory the app calls.
std::shared_ptr<mesh::Reticulum> start_reticulum(const StartOptions& options);

}  // namespace meshlark::rns
