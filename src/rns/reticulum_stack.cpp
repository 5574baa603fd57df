#include "rns/reticulum_stack.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace meshlark::rns {

namespace {

std::filesystem::path home_directory(const StartOptions& options) {
  if (options.home) return *options.home;
  const char* home = std::getenv("HOME");
  return home ? std::filesystem::path(home) : std::filesystem::path("/");
}

// The link stand-in until links are built: closed from the start.
class ClosedLink : public mesh::Link {
 public:
  void set_link_established_callback(mesh::LinkCallback) override {}
  void set_link_closed_callback(mesh::LinkCallback) override {}
  void request(const std::string&, mesh::ReceiptCallback, mesh::ReceiptCallback, double) override {
    throw std::runtime_error("the link is closed: links are not supported by this stack yet");
  }
};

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
    report(false);
  };
  callbacks.on_tick = [this] { transport_.jobs(now()); };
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

mesh::LinkPtr ReticulumStack::open_link(mesh::DestinationPtr destination, mesh::LinkCallback,
                                        mesh::LinkCallback closed_callback) {
  auto link = std::make_shared<ClosedLink>();
  log_.info("Link to " + (destination ? to_hex(destination->hash()) : std::string("nothing")) +
            " reported closed: links are not supported yet");
  if (closed_callback) {
    const Logger* log = &log_;
    executor_->post([closed_callback = std::move(closed_callback), link, log] {
      try {
        closed_callback(link);
      } catch (const std::exception& error) {
        log->error(std::string("Link closed callback failed: ") + error.what());
      }
    });
  }
  return link;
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
