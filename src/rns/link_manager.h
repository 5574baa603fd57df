// The stack's links: opens links to remote destinations, accepts links to
// own destinations, routes each link's packets from the transport to it, and
// drives every link's timers.
//
// Packets reach links on the transport's dispatch (the callback thread);
// jobs() should run there too, so link work never blocks the socket reader.
// A link leaves the manager, and its packets stop being routed, at the first
// jobs() after it closed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rns/link.h"
#include "rns/log.h"
#include "rns/transport.h"

namespace meshlark::rns {

class LinkManager {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Clock = std::function<double()>;

  struct Options {
    Link::Options link;  // defaults for links in both roles (MTU, size caps)
    // Links opened with close_when_idle are closed by the stack once they
    // have carried nothing (no request, response, resource or data packet)
    // for this many seconds.
    double idle_link_timeout = 120.0;
    // At most this many links opened by peers are open at once. Anyone may
    // send link requests, and a responder waits minutes for a handshake to
    // complete, so at the limit a new request displaces the oldest link still
    // in its handshake; when every one is in use, the request is dropped
    // unanswered.
    std::size_t max_inbound_links = 128;
  };

  struct OpenOptions {
    std::optional<std::uint32_t> mtu;  // default: Options::link.mtu
    // Whole incoming transfers larger than this are refused on this link;
    // default: Options::link.max_incoming_resource_size.
    std::optional<std::size_t> max_incoming_resource_size;
    bool close_when_idle = false;
    // Runs after the link exists and before its request goes out: the place
    // to attach callbacks that must not miss an early event.
    std::function<void(const LinkRef&)> setup;
  };

  LinkManager(Transport& transport, Post post, Clock clock, const Logger& log, Options options);
  LinkManager(Transport& transport, Post post, Clock clock, const Logger& log)
      : LinkManager(transport, std::move(post), std::move(clock), log, Options{}) {}
  // Stops routing packets to links and destinations; does not close links.
  // Close them first (close_all): an open link keeps what its callbacks hold.
  ~LinkManager();
  LinkManager(const LinkManager&) = delete;
  LinkManager& operator=(const LinkManager&) = delete;

  // Starts establishing a link to `destination` (a SINGLE destination holding
  // the peer's identity). The establishment timeout is the first hop's
  // (6 s) plus 6 s per hop of the known path. Throws std::invalid_argument
  // for a destination links cannot go to.
  LinkRef open(DestinationRef destination, OpenOptions options);

  // Accepts links to an own IN SINGLE destination (which the caller has
  // registered with the transport) and returns the object holding its
  // request handlers and link settings. Packets to the destination other
  // than link requests go to `other_packets`, when given.
  std::shared_ptr<ServedDestination> serve(DestinationRef destination, Transport::PacketHandler other_packets = {});
  void stop_serving(const Bytes& destination_hash);

  // Timers of every link; closed links are dropped.
  void jobs(double now);
  // The shared instance went away: every link closes at once, nothing is sent.
  void detached(double now);
  // Closes every link, telling each peer (LINKCLOSE), and drops them.
  void close_all(double now);

  std::vector<LinkRef> links() const;
  LinkRef find(const Bytes& link_id) const;

 private:
  struct Entry {
    LinkRef link;
    bool close_when_idle = false;
    double opened_at = 0;
  };
  struct Served {
    std::shared_ptr<ServedDestination> served;
    Transport::PacketHandler other_packets;
  };
  static std::string key(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  LinkEnvironment environment() const;
  void add(const LinkRef& link, bool close_when_idle);
  void on_destination_packet(const Bytes& destination_hash, const Packet& packet);

  Transport& transport_;
  Post post_;
  Clock clock_;
  const Logger& log_;
  Options options_;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> links_;    // by link id; guarded by mutex_
  std::map<std::string, Served> served_;  // by destination hash; guarded by mutex_
};

}  // namespace meshlark::rns
