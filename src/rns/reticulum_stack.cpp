/*
 * Runs a Reticulum node either as a client of a shared instance or as an instance of its own with
 * the configured interfaces. The constructor reads the config, tries to attach, settles the mode
 * and builds the link manager; start then sets the interfaces going. Incoming packets go from the
 * interfaces to the transport, while link timers and attach observers run on the executor. A
 * regular tick drives the timers, coming from the client interface in one mode and from
 * tick_thread_ in the other. The destructor takes these pieces down in a fixed order.
 */
#include "rns/reticulum_stack.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "rns/interfaces/auto_interface.h"

namespace meshlark::rns {

namespace {

// An explicit home wins over HOME, and the root directory stands in when neither is set.
std::filesystem::path home_directory(const StartOptions& options) {
  if (options.home) return *options.home;
  const char* home = std::getenv("HOME");
  return home ? std::filesystem::path(home) : std::filesystem::path("/");
}

}  // namespace

// Wall-clock seconds with a fraction. Being the system clock, it can jump when the time is set;
// the transport and the link manager both get their times from here.
double ReticulumStack::now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Settles the mode and wires the parts together; reading and ticking are left to start(). The
// transport and the link manager keep a raw pointer to the executor, so it must outlast their use
// of it.
ReticulumStack::ReticulumStack(const StartOptions& options)
    : log_(options.log_sink, options.log_level),
      executor_(std::make_unique<CallbackExecutor>()),
      transport_(
          log_, [executor = executor_.get()](Transport::Task task) { executor->post(std::move(task)); },
          options.transport),
      attach_observer_(options.attach_observer) {
  std::filesystem::path dir = options.config_dir ? *options.config_dir : find_config_dir(home_directory(options));
  config_ = read_config(dir);
  if (!config_.file_found) {
    log_.info("No Reticulum config at " + (dir / "config").string() + "; using the defaults");
  }
  for (const std::string& warning : config_.warnings) log_.warning("Reticulum config: " + warning);
  // Set before the first attach attempt, so the policy is in place before traffic can arrive.
  Transport::StampPolicy stamps;
  stamps.destination_cost_fp = cost_to_fp(config_.stamps.destination_cost);
  stamps.enforce = config_.stamps.enforce_stamps;
  stamps.link_request_cost_fp = cost_to_fp(config_.stamps.link_request_cost);
  stamps.always_stamp_link_requests = config_.stamps.always_stamp_link_requests;
  stamps.link_request_stamp_timeout = config_.stamps.link_request_stamp_timeout;
  stamps.stamp_destinations = config_.stamps.stamp_destinations;
  stamps.destination_value_fp = cost_to_fp(config_.stamps.destination_value);
  stamps.stamp_store = config_.config_dir / "storage" / "stamps";
  transport_.set_stamp_policy(stamps);
  const LocalEndpoint endpoint = endpoint_for(config_);
  LocalClientInterface::Callbacks callbacks;
  callbacks.on_packet = [this](ByteView raw) { transport_.inbound(raw, now()); };
  // Copies the observer under the lock and calls it later on the executor, without the lock. An
  // observer may therefore call set_attach_observer itself without deadlock.
  auto report = [this](bool attached) {
    std::function<void(bool)> observer;
    {
      std::lock_guard lock(observer_mutex_);
      observer = attach_observer_;
    }
    if (observer) executor_->post([observer, attached] { observer(attached); });
  };
  // The transport learns of the interface before the observer is queued. interface_ is assigned
  // only after these callbacks are built, so it is read when the callback runs.
  callbacks.on_up = [this, report] {
    transport_.attached(interface_.get(), now());
    report(true);
  };
  // Both the transport and the links are told before the observer is queued. links_ is created at
  // the end of the constructor, so this must not run before then.
  callbacks.on_down = [this, report] {
    transport_.detached();
    links_->detached(now());
    report(false);
  };
  callbacks.on_tick = [this] { tick(); };
  LocalClientInterface::Options interface_options;
  interface_options.reconnect_min = options.reconnect_min;
  // Keeps the range valid: a minimum of 5 with a maximum of 2 gives 5 for both.
  interface_options.reconnect_max = std::max(options.reconnect_min, options.reconnect_max);
  interface_ = std::make_unique<LocalClientInterface>(endpoint, interface_options, std::move(callbacks), log_);

  // The first attach attempt decides the mode; a connection it makes is the
  // one the attached stack goes on with.
  bool own = false;
  std::string error;
  // With share_instance off no attempt is made, and connected is false with an empty error.
  const bool connected = config_.share_instance && interface_->connect_first(error);
  // Without the fallback option a failed attempt is not final: the client interface is kept and
  // start() sets it going.
  if (options.own_instance_fallback && !connected) {
    std::string why = config_.share_instance
                          ? "no shared instance answered at " + endpoint.describe() + " (" + error + ")"
                          : "share_instance is off";
    own = prepare_own_instance(options, why);
  }
  if (own) {
    // An own instance has no client interface, so interface_ is null from here on and the
    // destructor has to check for it.
    interface_.reset();
  } else if (!config_.share_instance) {
    log_.warning("share_instance is off in " + (dir / "config").string() +
                 ": no shared instance should exist, but attaching is tried anyway");
  }
  LinkManager::Options link_options;
  if (own) {
    // Links ask for what the narrowest interface carries (the reference asks
    // per path); a responder on a narrower one settles lower still.
    std::size_t narrowest = LOCAL_HW_MTU;
    for (const auto& iface : own_interfaces_) narrowest = std::min(narrowest, iface->hw_mtu());
    // An explicit link_mtu overrides everything. Otherwise the narrowest value counts, capped by
    // LOCAL_HW_MTU where the search began and raised to MTU if it is lower.
    link_options.link.mtu = options.link_mtu.value_or(
        config_.link_mtu_discovery ? static_cast<std::uint32_t>(std::max<std::size_t>(narrowest, MTU)) : MTU);
  } else {
    link_options.link.mtu = options.link_mtu.value_or(config_.link_mtu_discovery ? LOCAL_HW_MTU : MTU);
    if (connected) {
      // prepare_own_instance may have left lines here even though it returned false, so the
      // waiting line is added only when there are none.
      mode_lines_.push_back("Reticulum: attached to the shared instance at " + endpoint.describe());
    } else if (mode_lines_.empty()) {
      mode_lines_.push_back("Reticulum: waiting for a shared instance at " + endpoint.describe());
    }
  }
  link_options.idle_link_timeout = options.idle_link_timeout;
  // Made last because its MTU depends on the mode chosen above.
  links_ = std::make_unique<LinkManager>(
      transport_, [executor = executor_.get()](std::function<void()> task) { executor->post(std::move(task)); },
      &ReticulumStack::now, log_, link_options);
}

// Builds the configured interfaces and registers them with the transport, but does not start them.
// Returns false when none could be built, in which case the caller stays with the client
// interface. The reasons for skipped interfaces go into mode_lines_ either way.
bool ReticulumStack::prepare_own_instance(const StartOptions& options, const std::string& why) {
  NetworkInterface::Callbacks callbacks;
  callbacks.on_packet = [this](ByteView raw, NetworkInterface& from) { transport_.inbound_from(&from, raw, now()); };
  callbacks.on_up = [this](NetworkInterface& iface) { transport_.interface_up(&iface, now()); };
  BuiltInterfaces built = build_interfaces(config_.interfaces, callbacks, log_, options.interface_timings);
  const std::string source =
      config_.file_found ? (config_.config_dir / "config").string() : "the default config (no config file)";
  for (const std::string& name : built.disabled) log_.debug("Interface \"" + name + "\" is not enabled");
  for (const std::string& skipped : built.skipped) {
    log_.info(skipped);
    mode_lines_.push_back("Reticulum: " + skipped);
  }
  if (built.interfaces.empty()) {
    std::string line =
        "Reticulum: " + why + ", and no interface of " + source + " can be brought up; waiting for a shared instance";
    log_.info(line);
    mode_lines_.push_back(line);
    return false;
  }
  std::string names;
  for (auto& iface : built.interfaces) {
    if (!names.empty()) names += ", ";
    names += iface->name();
    // Only this kind of interface has a device list to show, giving text such as "name on eth0
    // wlan0".
    if (auto* automatic = dynamic_cast<AutoInterface*>(iface.get())) {
      std::vector<std::string> devices = automatic->devices();
      std::string list;
      for (const std::string& device : devices) list += (list.empty() ? "" : " ") + device;
      names += devices.empty() ? " (no usable network device)" : " on " + list;
    }
    transport_.add_interface(iface.get());
  }
  // The transport was given plain pointers in the loop above. Moving the vector leaves the
  // interfaces where they are, so those pointers stay valid while own_interfaces_ holds them.
  own_interfaces_ = std::move(built.interfaces);
  std::string line = "Reticulum: own instance with " + names + " — " + why +
                     "; not a transport node, not shared; interfaces from " + source;
  log_.info(line);  // the app prints describe_mode() itself
  // Goes in front of the skipped-interface lines already collected, so the mode is read first.
  mode_lines_.insert(mode_lines_.begin(), line);
  return true;
}

void ReticulumStack::tick() {
  // Transport timers run directly on the calling thread, unlike the link timers below.
  transport_.jobs(now());
  // Link timers run on the callback thread, where link packets are
  // handled, so no interface reader ever waits on a link; one run at a time.
  if (!link_jobs_queued_.exchange(true)) {
    executor_->post([this] {
      // Cleared before the jobs run, so a tick that comes during them can queue the next run and
      // is not lost.
      link_jobs_queued_ = false;
      links_->jobs(now());
    });
  }
}

// The pointers are borrowed and must not be used after the stack is gone. The list is empty when
// the stack is a client of a shared instance.
std::vector<NetworkInterface*> ReticulumStack::interfaces() const {
  std::vector<NetworkInterface*> list;
  for (const auto& iface : own_interfaces_) list.push_back(iface.get());
  return list;
}

// Starts the interfaces only after the constructor has returned, when the links_ that their
// callbacks and ticks rely on exists.
std::shared_ptr<ReticulumStack> ReticulumStack::start(const StartOptions& options) {
  std::shared_ptr<ReticulumStack> stack(new ReticulumStack(options));
  if (stack->own_instance()) {
    stack->log_.info("Reticulum config directory " + stack->config_.config_dir.string());
    for (auto& iface : stack->own_interfaces_) iface->start();
    // Ticks about four times a second. The thread holds a raw pointer and so does not keep the
    // stack alive; the destructor stops it before the members go.
    stack->tick_thread_.start([raw = stack.get()] {
      while (raw->tick_thread_.sleep(0.25)) raw->tick();
    });
    std::function<void(bool)> observer;
    {
      std::lock_guard lock(stack->observer_mutex_);
      observer = stack->attach_observer_;
    }
    // No attach event occurs in this mode, so the observer is told once, here, that the stack is
    // up.
    if (observer) stack->executor_->post([observer] { observer(true); });
    return stack;
  }
  stack->log_.info("Reticulum config directory " + stack->config_.config_dir.string() + "; shared instance at " +
                   endpoint_for(stack->config_).describe());
  // In this mode the ticks and the attach reports come from the interface's own callbacks.
  stack->interface_->start();
  return stack;
}

// The order matters: links close while the interfaces can still send, then the interfaces and the
// tick thread stop so that they post no more work, and only then is the executor drained and
// destroyed.
ReticulumStack::~ReticulumStack() {
  links_->close_all(now());  // peers hear of it; the closed callbacks run below, while everything still exists
  if (interface_) interface_->stop();
  tick_thread_.stop();
  for (auto& iface : own_interfaces_) iface->stop();
  executor_.reset();  // runs what is queued while the transport still exists
}

// Takes effect from the next report; a call already queued still goes to the observer it was
// copied from.
void ReticulumStack::set_attach_observer(std::function<void(bool)> observer) {
  std::lock_guard lock(observer_mutex_);
  attach_observer_ = std::move(observer);
}

void ReticulumStack::register_announce_handler(std::shared_ptr<AnnounceHandler> handler) {
  transport_.register_announce_handler(std::move(handler));
}

bool ReticulumStack::has_path(const Bytes& destination_hash) { return transport_.has_path(destination_hash); }

void ReticulumStack::request_path(const Bytes& destination_hash) { transport_.request_path(destination_hash, now()); }

IdentityRef ReticulumStack::recall(const Bytes& destination_hash) { return transport_.recall(destination_hash); }

std::optional<Bytes> ReticulumStack::recall_app_data(const Bytes& destination_hash) {
  return transport_.recall_app_data(destination_hash);
}

// Creates an inbound destination of type single. The transport and the caller share the object,
// while the app data is handed to the transport alone.
DestinationRef ReticulumStack::register_destination(IdentityRef identity, const std::string& app_name,
                                                    const std::vector<std::string>& aspects,
                                                    std::optional<Bytes> app_data) {
  auto destination =
      std::make_shared<Destination>(std::move(identity), Direction::in, DestinationType::single, app_name, aspects);
  transport_.register_destination(destination, std::move(app_data), now());
  return destination;
}

// Passes on only the hash, so the transport works from what it holds under that hash and its
// result is returned unchanged.
bool ReticulumStack::announce(const Destination& destination, std::optional<Bytes> app_data) {
  return transport_.announce(destination.hash(), std::move(app_data), now());
}

}  // namespace meshlark::rns
