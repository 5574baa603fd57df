#include "rns/reticulum_stack.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "rns/link_seam.h"

namespace meshlark::rns {

namespace {

std::filesystem::path home_directory(const StartOptions& options) {
  if (options.home) return *options.home;
  const char* home = std::getenv("HOME");
  return home ? std::filesystem::path(home) : std::filesystem::path("/");
}

}  // namespace

double ReticulumStack::now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ReticulumStack::ReticulumStack(const StartOptions& options)
    : log_(options.log_sink, options.log_level),
      executor_(std::make_unique<CallbackExecutor>()),
      transport_(log_, [executor = executor_.get()](Transport::Task task) { executor->post(std::move(task)); },
                 options.transport),
      attach_observer_(options.attach_observer) {
  std::filesystem::path dir = options.config_dir ? *options.config_dir : find_config_dir(home_directory(options));
  config_ = read_config(dir);
  if (!config_.file_found) {
    log_.info("No Reticulum config at " + (dir / "config").string() + "; using the defaults");
  }
  for (const std::string& warning : config_.warnings) log_.warning("Reticulum config: " + warning);
  if (!config_.share_instance) {
    log_.warning("share_instance is off in " + (dir / "config").string() +
                 ": no shared instance should exist, but attaching is tried anyway");
  }
  LinkManager::Options link_options;
  link_options.link.mtu = options.link_mtu.value_or(config_.link_mtu_discovery ? LOCAL_HW_MTU : MTU);
  link_options.idle_link_timeout = options.idle_link_timeout;
  links_ = std::make_unique<LinkManager>(
      transport_, [executor = executor_.get()](std::function<void()> task) { executor->post(std::move(task)); },
      &ReticulumStack::now, log_, link_options);

  LocalClientInterface::Callbacks callbacks;
  callbacks.on_packet = [this](ByteView raw) { transport_.inbound(raw, now()); };
  auto report = [this](bool attached) {
    std::function<void(bool)> observer;
    {
      std::lock_guard lock(observer_mutex_);
      observer = attach_observer_;
    }
    if (observer) executor_->post([observer, attached] { observer(attached); });
  };
  callbacks.on_up = [this, report] {
    transport_.attached(interface_.get(), now());
    report(true);
  };
  callbacks.on_down = [this, report] {
    transport_.detached();
    links_->detached(now());
    report(false);
  };
  callbacks.on_tick = [this] {
    transport_.jobs(now());
    // Link timers run on the callback thread, where link packets are
    // handled, so the socket reader never waits on a link; one run at a time.
    if (!link_jobs_queued_.exchange(true)) {
      executor_->post([this] {
        link_jobs_queued_ = false;
        links_->jobs(now());
      });
    }
  };
  LocalClientInterface::Options interface_options;
  interface_options.reconnect_min = options.reconnect_min;
  interface_options.reconnect_max = std::max(options.reconnect_min, options.reconnect_max);
  interface_ = std::make_unique<LocalClientInterface>(endpoint_for(config_), interface_options, std::move(callbacks),
                                                      log_);
}

std::shared_ptr<ReticulumStack> ReticulumStack::start(const StartOptions& options) {
  std::shared_ptr<ReticulumStack> stack(new ReticulumStack(options));
  stack->log_.info("Reticulum config directory " + stack->config_.config_dir.string() + "; shared instance at " +
                   endpoint_for(stack->config_).describe());
  stack->interface_->start();
  return stack;
}

ReticulumStack::~ReticulumStack() {
  links_->close_all(now());  // peers hear of it; the closed callbacks run below, while everything still exists
  interface_->stop();
  executor_.reset();  // runs what is queued while the transport still exists
}

void ReticulumStack::set_attach_observer(std::function<void(bool)> observer) {
  std::lock_guard lock(observer_mutex_);
  attach_observer_ = std::move(observer);
}

void ReticulumStack::register_announce_handler(std::shared_ptr<mesh::AnnounceHandler> handler) {
  transport_.register_announce_handler(std::move(handler));
}

bool ReticulumStack::has_path(const mesh::Bytes& destination_hash) { return transport_.has_path(destination_hash); }

void ReticulumStack::request_path(const mesh::Bytes& destination_hash) {
  transport_.request_path(destination_hash, now());
}

mesh::IdentityPtr ReticulumStack::recall(const mesh::Bytes& destination_hash) {
  return transport_.recall(destination_hash);
}

std::optional<mesh::Bytes> ReticulumStack::recall_app_data(const mesh::Bytes& destination_hash) {
  return transport_.recall_app_data(destination_hash);
}

mesh::IdentityPtr ReticulumStack::create_identity() { return Identity::create(); }

void ReticulumStack::identity_to_file(const mesh::Identity& identity, const std::filesystem::path& path) {
  const auto* ours = dynamic_cast<const Identity*>(&identity);
  if (!ours) throw std::runtime_error("identity was not made by this stack");
  ours->to_file(path);
}

mesh::IdentityPtr ReticulumStack::identity_from_file(const std::filesystem::path& path) {
  return Identity::from_file(path);
}

mesh::DestinationPtr ReticulumStack::outbound_destination(mesh::IdentityPtr identity, const std::string& app_name,
                                                          const std::string& aspect) {
  auto ours = std::dynamic_pointer_cast<const Identity>(identity);
  if (!ours) throw std::invalid_argument("outbound destination needs an identity made by this stack");
  return std::make_shared<Destination>(std::move(ours), Direction::out, DestinationType::single, app_name,
                                       std::vector<std::string>{aspect});
}

mesh::LinkPtr ReticulumStack::open_link(mesh::DestinationPtr destination, mesh::LinkCallback established_callback,
                                        mesh::LinkCallback closed_callback) {
  auto ours = std::dynamic_pointer_cast<const Destination>(destination);
  if (!ours) throw std::invalid_argument("a link needs a destination made by this stack");
  return SeamLink::open(*links_, std::move(ours), std::move(established_callback), std::move(closed_callback),
                        &ReticulumStack::now);
}

DestinationRef ReticulumStack::register_destination(IdentityRef identity, const std::string& app_name,
                                                    const std::vector<std::string>& aspects,
                                                    std::optional<Bytes> app_data) {
  auto destination =
      std::make_shared<Destination>(std::move(identity), Direction::in, DestinationType::single, app_name, aspects);
  transport_.register_destination(destination, std::move(app_data), now());
  return destination;
}

bool ReticulumStack::announce(const Destination& destination, std::optional<Bytes> app_data) {
  return transport_.announce(destination.hash(), std::move(app_data), now());
}

std::shared_ptr<mesh::Reticulum> start_reticulum(const StartOptions& options) {
  return ReticulumStack::start(options);
}

}  // namespace meshlark::rns
