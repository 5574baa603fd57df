// Our Reticulum stack, in one of two modes chosen at start-up:
//
//  - attached: a client of the shared instance (rnsd, or any program sharing
//    its instance), when one answers. When the instance goes away or
//    restarts, the stack re-attaches in the background, re-requests the
//    paths still pending and registers its own destinations again.
//  - own instance: when no shared instance answers (or share_instance is
//    off), the stack brings up the interfaces of the Reticulum config itself
//    (without a config file, the reference's default: an AutoInterface). It
//    is not a transport node and does not share itself with other programs.
//    If no interface can be brought up, it stays in the attached mode and
//    waits for a shared instance instead.
//
// Start-up never fails and never blocks on the network. describe_mode()
// says which mode was chosen, with which interfaces.
//
// Threads: the local interface's thread (socket, timers) or, for an own
// instance, one thread per interface and a timer thread; and one callback
// thread, on which every announce handler and link callback runs, with no
// stack lock held.
//
// Links: links() opens links (LinkManager::open) and lets own destinations
// accept them (serve); links opened with close_when_idle are closed once they
// have stood idle (idle_link_timeout).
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

#include "rns/announce_handler.h"
#include "rns/callback_executor.h"
#include "rns/config.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/interfaces/interface_factory.h"
#include "rns/interfaces/local_client_interface.h"
#include "rns/interfaces/network_interface.h"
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
  // Seconds after which links opened with close_when_idle close when idle.
  double idle_link_timeout = 120.0;
  // In place before the first attach attempt; see set_attach_observer.
  std::function<void(bool attached)> attach_observer;
  // Whether to run an own instance when no shared instance answers at start-up.
  bool own_instance_fallback = true;
  InterfaceTimings interface_timings;
};

class ReticulumStack {
 public:
  // Reads the configuration and starts attaching in the background.
  static std::shared_ptr<ReticulumStack> start(const StartOptions& options);
  ~ReticulumStack();
  ReticulumStack(const ReticulumStack&) = delete;
  ReticulumStack& operator=(const ReticulumStack&) = delete;

  // ---- Transport ----
  void register_announce_handler(std::shared_ptr<AnnounceHandler> handler);
  bool has_path(const Bytes& destination_hash);
  // Returns at once; a path that arrives later makes has_path true.
  void request_path(const Bytes& destination_hash);
  // The identity and app data last announced for a destination; nothing when unknown.
  IdentityRef recall(const Bytes& destination_hash);
  std::optional<Bytes> recall_app_data(const Bytes& destination_hash);
  // Lines for a console saying how the stack reaches the mesh (attached to a
  // shared instance, or its own instance and its interfaces).
  std::vector<std::string> describe_mode() const { return mode_lines_; }

  // ---- Own destinations ----
  // An IN SINGLE destination of `identity` (which must hold its private key),
  // registered with the shared instance and answering path requests with
  // `app_data`.
  DestinationRef register_destination(IdentityRef identity, const std::string& app_name,
                                      const std::vector<std::string>& aspects, std::optional<Bytes> app_data);
  // Announces an own destination network-wide; false if not attached.
  bool announce(const Destination& destination, std::optional<Bytes> app_data);
  // Attached to a shared instance, or running an own instance.
  bool is_attached() const { return transport_.is_attached(); }
  bool own_instance() const { return !own_interfaces_.empty(); }
  // The own instance's interfaces (empty when attached).
  std::vector<NetworkInterface*> interfaces() const;
  // Called on the callback thread with true after every attach and false
  // after every loss of the shared instance; an own instance reports true once.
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
  // Builds the own instance's interfaces; false when none can run.
  bool prepare_own_instance(const StartOptions& options, const std::string& why);
  void tick();

  Logger log_;
  ReticulumConfig config_;
  // Declared before the transport and the interface, destroyed after them:
  // neither may post once it is gone.
  std::unique_ptr<CallbackExecutor> executor_;
  Transport transport_;
  std::unique_ptr<LinkManager> links_;
  std::atomic<bool> link_jobs_queued_{false};
  std::unique_ptr<LocalClientInterface> interface_;                // attached mode
  std::vector<std::unique_ptr<NetworkInterface>> own_interfaces_;  // own instance
  InterfaceThread tick_thread_;                                    // own instance: the timers
  std::vector<std::string> mode_lines_;
  std::mutex observer_mutex_;
  std::function<void(bool)> attach_observer_;  // guarded by observer_mutex_
};

}  // namespace meshlark::rns
