/*
 * Builds what the router tests run on: a scratch directory, a peer with its own router, and
 * counters for the fate of one sent message. A peer's delivery callback appends to received under
 * the mutex and then signals arrived, on which wait_inbound() sleeps.
 */
#include "router_fixture.h"

#include <random>

namespace meshlark::lxmf::testing {

TempDir::TempDir() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() / ("lxmf-test-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

Router::Options Peer::fast_options() {
  Router::Options options;
  options.job_interval = 0.05;
  return options;
}

Peer::Peer(Wire& wire, const std::string& name, Router::Options options, std::function<double()> clock)
    : node(wire, name), identity(rns::Identity::create()) {
  router = Router::create(node.access(std::move(clock)), storage.path() / "lxmf", options);
  delivery = router->register_delivery_identity(identity, name);
  router->register_delivery_callback([this](const InboundMessage& message) {
    {
      // The inner scope releases the mutex before the notification, so a woken waiter can take it
      // at once.
      std::lock_guard lock(mutex);
      received.push_back(message);
    }
    arrived.notify_all();
  });
}

// Members are destroyed in reverse order of declaration, which would take the mutex and received
// away before the router whose callback uses them. Releasing the router first avoids that order.
Peer::~Peer() { router.reset(); }

bool Peer::wait_inbound(std::size_t count, double seconds) {
  std::unique_lock lock(mutex);
  // The count is a total since the peer was created, not a number of new messages; with two
  // already received, waiting for 2 returns at once.
  return arrived.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return received.size() >= count; });
}

std::vector<InboundMessage> Peer::inbound() const {
  std::lock_guard lock(mutex);
  return received;
}

void Peer::announce_to(Peer& other) {
  router->announce(delivery->hash());
  const rns::Bytes hash = delivery->hash();
  eventually([&] { return other.node.transport().recall(hash) != nullptr && other.node.transport().has_path(hash); });
}

rns::DestinationRef Peer::destination_for(const Peer& recipient) {
  return std::make_shared<rns::Destination>(recipient.identity, rns::Direction::out, rns::DestinationType::single,
                                            "lxmf", std::vector<std::string>{"delivery"});
}

OutgoingMessageRef Peer::message_to(const Peer& recipient, const std::string& content, const std::string& title,
                                    Method method) {
  return std::make_shared<OutgoingMessage>(destination_for(recipient), delivery, content, title, method);
}

// Create this before handing the message to the router, or an early callback is missed. The
// callbacks hold the counters by shared pointer, so they stay valid if the message outlives this
// object.
Outcome::Outcome(const OutgoingMessageRef& message) {
  auto d = delivered;
  auto f = failed;
  message->register_delivery_callback([d](OutgoingMessage&) { ++*d; });
  message->register_failed_callback([f](OutgoingMessage&) { ++*f; });
}

bool Outcome::wait_delivered(double seconds) const {
  auto d = delivered;
  return eventually([d] { return *d > 0; }, seconds);
}

bool Outcome::wait_failed(double seconds) const {
  auto f = failed;
  return eventually([f] { return *f > 0; }, seconds);
}

}  // namespace meshlark::lxmf::testing
