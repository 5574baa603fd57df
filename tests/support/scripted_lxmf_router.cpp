#include "support/scripted_lxmf_router.h"

#include <stdexcept>

#include "support/scripted_reticulum.h"

namespace meshlark::messaging::testing {
namespace {

class FixedDestination : public mesh::Destination {
 public:
  explicit FixedDestination(mesh::Bytes hash) : hash_(std::move(hash)) {}
  mesh::Bytes hash() const override { return hash_; }

 private:
  mesh::Bytes hash_;
};

constexpr std::size_t kHashLength = 16;

}  // namespace

mesh::Bytes delivery_hash_of(const mesh::Identity& identity) {
  return mesh::testing::derived_destination_hash(identity.hash(), "lxmf", "delivery");
}

ScriptedLXMRouter::ScriptedLXMRouter(mesh::IdentityPtr identity, std::filesystem::path storagepath)
    : identity_(std::move(identity)), storagepath_(std::move(storagepath)) {}

ScriptedLXMRouter::~ScriptedLXMRouter() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

void ScriptedLXMRouter::script_outbound(OutboundScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void ScriptedLXMRouter::fail_announces(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  announce_failure_ = std::move(reason);
}

void ScriptedLXMRouter::fail_registration(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  registration_failure_ = std::move(reason);
}

void ScriptedLXMRouter::run_on_router_thread(std::function<void()> work, bool wait) {
  if (wait) {
    std::thread(std::move(work)).join();
    return;
  }
  std::lock_guard lock(mutex_);
  pending_ += 1;
  threads_.emplace_back([this, work = std::move(work)] {
    work();
    {
      std::lock_guard done(mutex_);
      pending_ -= 1;
    }
    idle_.notify_all();
  });
}

void ScriptedLXMRouter::report(const mesh::LXMessagePtr& message, Outcome outcome) {
  switch (outcome) {
    case Outcome::hold: break;
    case Outcome::delivered: message->notify_delivered(); break;
    case Outcome::failed: message->notify_failed(); break;
    case Outcome::delivered_then_failed:
      message->notify_delivered();
      message->notify_failed();
      break;
  }
}

bool ScriptedLXMRouter::deliver_inbound(const mesh::InboundMessage& message) {
  return deliver_inbound_concurrently({message});
}

bool ScriptedLXMRouter::deliver_inbound_concurrently(const std::vector<mesh::InboundMessage>& messages) {
  std::function<void(const mesh::InboundMessage&)> callback;
  {
    std::lock_guard lock(mutex_);
    callback = delivery_callback_;
  }
  if (!callback) return false;
  std::vector<std::thread> threads;
  threads.reserve(messages.size());
  for (const auto& message : messages) threads.emplace_back([&callback, &message] { callback(message); });
  for (auto& thread : threads) thread.join();
  return true;
}

bool ScriptedLXMRouter::report_dropped(const mesh::DroppedMessage& dropped) {
  std::function<void(const mesh::DroppedMessage&)> callback;
  {
    std::lock_guard lock(mutex_);
    callback = dropped_callback_;
  }
  if (!callback) return false;
  run_on_router_thread([&callback, &dropped] { callback(dropped); }, /*wait=*/true);
  return true;
}

void ScriptedLXMRouter::report_delivered(std::size_t index) {
  auto message = outbound().at(index);
  run_on_router_thread([message] { message->notify_delivered(); }, /*wait=*/true);
}

void ScriptedLXMRouter::report_failed(std::size_t index) {
  auto message = outbound().at(index);
  run_on_router_thread([message] { message->notify_failed(); }, /*wait=*/true);
}

void ScriptedLXMRouter::cancel_outbound(const mesh::LXMessagePtr& message) {
  {
    std::lock_guard lock(mutex_);
    cancelled_.push_back(message);
  }
  run_on_router_thread([message] { message->notify_failed(); }, /*wait=*/true);
}

std::vector<mesh::LXMessagePtr> ScriptedLXMRouter::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void ScriptedLXMRouter::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return pending_ == 0; });
}

std::vector<mesh::LXMessagePtr> ScriptedLXMRouter::outbound() const {
  std::lock_guard lock(mutex_);
  return outbound_;
}

std::vector<mesh::Bytes> ScriptedLXMRouter::announces() const {
  std::lock_guard lock(mutex_);
  return announces_;
}

std::vector<std::optional<mesh::Bytes>> ScriptedLXMRouter::propagation_nodes() const {
  std::lock_guard lock(mutex_);
  return propagation_nodes_;
}

std::optional<mesh::Bytes> ScriptedLXMRouter::propagation_node() const {
  std::lock_guard lock(mutex_);
  return propagation_nodes_.empty() ? std::nullopt : propagation_nodes_.back();
}

std::string ScriptedLXMRouter::display_name() const {
  std::lock_guard lock(mutex_);
  return display_name_;
}

mesh::DestinationPtr ScriptedLXMRouter::delivery_destination() const {
  std::lock_guard lock(mutex_);
  return delivery_destination_;
}

bool ScriptedLXMRouter::has_delivery_callback() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(delivery_callback_);
}

mesh::DestinationPtr ScriptedLXMRouter::register_delivery_identity(mesh::IdentityPtr identity,
                                                                   const std::string& display_name) {
  if (!identity) throw std::invalid_argument("no identity to register");
  std::lock_guard lock(mutex_);
  if (registration_failure_) throw std::runtime_error(*registration_failure_);
  display_name_ = display_name;
  delivery_destination_ = std::make_shared<FixedDestination>(delivery_hash_of(*identity));
  return delivery_destination_;
}

void ScriptedLXMRouter::register_delivery_callback(std::function<void(const mesh::InboundMessage&)> callback) {
  std::lock_guard lock(mutex_);
  delivery_callback_ = std::move(callback);
}

void ScriptedLXMRouter::register_dropped_callback(std::function<void(const mesh::DroppedMessage&)> callback) {
  std::lock_guard lock(mutex_);
  dropped_callback_ = std::move(callback);
}

void ScriptedLXMRouter::set_outbound_propagation_node(const std::optional<mesh::Bytes>& destination_hash) {
  if (destination_hash && destination_hash->size() != kHashLength) {
    throw std::invalid_argument("Invalid destination hash for outbound propagation node");
  }
  std::lock_guard lock(mutex_);
  propagation_nodes_.push_back(destination_hash);
}

void ScriptedLXMRouter::script_sync(SyncScript script) {
  std::lock_guard lock(mutex_);
  sync_script_ = std::move(script);
}

int ScriptedLXMRouter::sync_requests() const {
  std::lock_guard lock(mutex_);
  return sync_requests_;
}

void ScriptedLXMRouter::request_messages_from_propagation_node() {
  SyncScript script;
  {
    std::lock_guard lock(mutex_);
    if (propagation_nodes_.empty() || !propagation_nodes_.back()) {
      throw std::runtime_error("no propagation node is set");
    }
    using State = mesh::PropagationSync::State;
    if (sync_.state == State::path || sync_.state == State::connecting || sync_.state == State::receiving) return;
    sync_requests_ += 1;
    script = sync_script_;
    sync_ = mesh::PropagationSync{};
    sync_.state = script.hold ? script.held_state : State::connecting;
  }
  if (!script.hold) run_on_router_thread([this, script] { play_sync_end(script); }, false);
}

void ScriptedLXMRouter::finish_sync() {
  SyncScript script;
  {
    std::lock_guard lock(mutex_);
    script = sync_script_;
  }
  script.hold = false;
  run_on_router_thread([this, script] { play_sync_end(script); }, true);
}

void ScriptedLXMRouter::play_sync_end(const SyncScript& script) {
  std::function<void(const mesh::InboundMessage&)> callback;
  {
    std::lock_guard lock(mutex_);
    sync_.state = mesh::PropagationSync::State::receiving;
    callback = delivery_callback_;
  }
  if (script.failure == mesh::PropagationSync::Failure::none && callback) {
    for (const auto& message : script.messages) callback(message);
  }
  std::lock_guard lock(mutex_);
  if (script.failure == mesh::PropagationSync::Failure::none) {
    sync_.state = mesh::PropagationSync::State::done;
    sync_.received = script.messages.size();
    sync_.duplicates = script.duplicates;
  } else {
    sync_.state = mesh::PropagationSync::State::failed;
    sync_.failure = script.failure;
  }
}

mesh::PropagationSync ScriptedLXMRouter::propagation_sync() const {
  std::lock_guard lock(mutex_);
  return sync_;
}

void ScriptedLXMRouter::announce(const mesh::Bytes& destination_hash) {
  std::lock_guard lock(mutex_);
  if (announce_failure_) throw std::runtime_error(*announce_failure_);
  announces_.push_back(destination_hash);
  announced_names_.push_back(display_name_);
}

void ScriptedLXMRouter::set_display_name(const std::string& display_name) {
  std::lock_guard lock(mutex_);
  display_name_ = display_name;
}

std::vector<std::string> ScriptedLXMRouter::announced_names() const {
  std::lock_guard lock(mutex_);
  return announced_names_;
}

void ScriptedLXMRouter::handle_outbound(mesh::LXMessagePtr message) {
  if (!message) throw std::invalid_argument("no message");
  OutboundScript script;
  {
    std::lock_guard lock(mutex_);
    if (!script_.throw_reason.empty()) throw std::runtime_error(script_.throw_reason);
    outbound_.push_back(message);
    script = script_;
  }
  if (script.outcome == Outcome::hold) return;
  run_on_router_thread([message, outcome = script.outcome] { report(message, outcome); }, script.before_return);
}

std::shared_ptr<mesh::LXMRouter> ScriptedMeshProvider::create_lxmf_router(std::shared_ptr<mesh::Reticulum>,
                                                                          mesh::IdentityPtr identity,
                                                                          const std::filesystem::path& storagepath) {
  auto router = std::make_shared<ScriptedLXMRouter>(std::move(identity), storagepath);
  if (on_create) on_create(*router);
  std::lock_guard lock(mutex_);
  router_ = router;
  return router;
}

std::shared_ptr<ScriptedLXMRouter> ScriptedMeshProvider::router() const {
  std::lock_guard lock(mutex_);
  return router_;
}

}  // namespace meshlark::messaging::testing
