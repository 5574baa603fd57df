// A link: an encrypted, verified channel between an initiator and a
// destination, in either role.
//
// Initiator:  PENDING --(valid LRPROOF)--> ACTIVE [sends LRRTT]
// Responder:  (LINKREQUEST) --> HANDSHAKE [sends LRPROOF] --(LRRTT)--> ACTIVE
// Both:       ACTIVE --(silence for stale_time)--> STALE --(rtt*4+5 s more)--> CLOSED
//             any state --(LINKCLOSE, close(), establishment timeout)--> CLOSED
//
// Over an established link: packets with receipts and proofs, requests and
// responses (one packet, or a resource when larger than the link MDU),
// resources in both directions, keepalives (sent by the initiator), and
// identification of the initiator.
//
// Time comes in as an argument; the owner (LinkManager) calls tick() at a
// steady interval and receive() for each packet addressed to the link id.
// Every timer is bounded: a peer that goes silent ends in CLOSED (and every
// pending request, receipt and resource in a failure) after at most
// 2*keepalive + rtt*4 + 5 s, or the establishment timeout before that.
//
// Threading: every public method may be called from any thread; the link
// holds its own lock while working and never while calling out. Callbacks
// are handed to the environment's `post` (the stack's callback thread), in
// the order their events happened.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rns/bytes.h"
#include "rns/crypto/ed25519.h"
#include "rns/crypto/token.h"
#include "rns/crypto/x25519.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link_constants.h"
#include "rns/link_receipt.h"
#include "rns/link_requests.h"
#include "rns/link_resources.h"
#include "rns/log.h"
#include "rns/network_stamp.h"
#include "rns/packet.h"
#include "rns/request_receipt.h"
#include "rns/resource_advertisement.h"
#include "rns/resource_io.h"
#include "rns/resource_receiver.h"
#include "rns/resource_sender.h"

namespace meshlark::rns {

class Link;
using LinkRef = std::shared_ptr<Link>;

enum class LinkState : std::uint8_t { pending = 0, handshake = 1, active = 2, stale = 3, closed = 4 };
// stamp_failure: no link request key worth the destination's cost was found
// in time, so nothing was sent.
enum class TeardownReason : std::uint8_t {
  none = 0,
  timeout = 1,
  initiator_closed = 2,
  destination_closed = 3,
  stamp_failure = 4,
};
const char* describe(LinkState state);
const char* describe(TeardownReason reason);

// Which advertised resources (other than requests and responses) a link takes.
enum class ResourceStrategy : std::uint8_t { accept_none = 0, accept_app = 1, accept_all = 2 };
// Which received link packets (context NONE) are proven.
enum class ProofStrategy : std::uint8_t { prove_none = 0x21, prove_app = 0x22, prove_all = 0x23 };
// Who may make a request.
enum class RequestPolicy : std::uint8_t { allow_none = 0, allow_all = 1, allow_list = 2 };

// What a link needs from the stack.
struct LinkEnvironment {
  std::function<bool(const Packet&)> send;          // to the network; false when it could not go out
  std::function<void(std::function<void()>)> post;  // onto the callback thread
  std::function<double()> clock;                    // Unix seconds, for work started from callbacks
  const Logger* log = nullptr;
};

// ---- Responder side: request handlers ----

struct RequestContext {
  std::string path;
  Bytes packed_data;  // the request's data value, packed (nil when it had none)
  Bytes request_id;
  Bytes link_id;
  IdentityRef remote_identity;  // null unless the initiator identified
  double requested_at = 0;
};

// What a handler answers: a value (packed MessagePack), or a file (raw
// bytes, with optional packed metadata) that travels as a resource.
struct Response {
  static Response value(Bytes packed) { return Response{std::move(packed), std::nullopt, false}; }
  static Response file(Bytes data, std::optional<Bytes> packed_metadata = std::nullopt) {
    return Response{std::move(data), std::move(packed_metadata), true};
  }
  Bytes payload;
  std::optional<Bytes> packed_metadata;
  bool is_file = false;
};

struct RequestHandler {
  std::string path;
  // Runs on the callback thread; nothing means "send no response at all".
  std::function<std::optional<Response>(const RequestContext&)> generator;
  RequestPolicy policy = RequestPolicy::allow_all;
  std::vector<Bytes> allowed_identities;  // identity hashes, for allow_list
  bool auto_compress = true;
  std::size_t compress_limit = resource::AUTO_COMPRESS_MAX_SIZE;
};

// A completed or failed resource transfer, as the application sees it.
struct ResourceResult {
  resource::Status status = resource::Status::failed;
  Bytes hash;                            // the hash of the first segment
  Bytes data;                            // complete incoming transfers: the payload
  std::optional<Bytes> packed_metadata;  // complete incoming transfers with metadata
  std::size_t data_size = 0;
};

// An own destination as links to it see it: its request handlers and the
// settings each inbound link starts with. Shared by the destination's links;
// changes apply to links from then on.
class ServedDestination {
 public:
  using LinkCallback = std::function<void(const LinkRef&)>;

  explicit ServedDestination(DestinationRef destination);
  const DestinationRef& destination() const { return destination_; }

  void register_request_handler(RequestHandler handler);
  void deregister_request_handler(const std::string& path);
  std::optional<RequestHandler> handler_for(ByteView path_hash) const;
  bool has_request_handlers() const;

  void set_proof_strategy(ProofStrategy strategy);
  ProofStrategy proof_strategy() const;
  void set_resource_strategy(ResourceStrategy strategy);
  ResourceStrategy resource_strategy() const;
  // Requests (and request resources) larger than this are ignored / rejected.
  void set_max_request_size(std::optional<std::size_t> size);
  std::optional<std::size_t> max_request_size() const;
  // Called for every inbound link once it is established (before its own
  // established callback), on the callback thread: the place to set the
  // link's callbacks.
  void set_link_established_callback(LinkCallback callback);
  LinkCallback link_established_callback() const;

 private:
  const DestinationRef destination_;
  mutable std::mutex mutex_;
  std::map<std::string, RequestHandler> handlers_;  // by path hash; guarded by mutex_
  ProofStrategy proof_strategy_ = ProofStrategy::prove_none;
  ResourceStrategy resource_strategy_ = ResourceStrategy::accept_none;
  std::optional<std::size_t> max_request_size_;
  LinkCallback link_established_;
};

class Link : public std::enable_shared_from_this<Link>, private ResourceIO {
 public:
  using LinkCallback = std::function<void(const LinkRef&)>;
  using PacketCallback = std::function<void(const LinkRef&, const Bytes& plaintext, const Packet& packet)>;
  using IdentifiedCallback = std::function<void(const LinkRef&, const IdentityRef&)>;
  using ResourceCallback = std::function<void(const LinkRef&, const ResourceResult&)>;
  // For accept_app: decides on an advertised resource (runs on the callback thread).
  using ResourceDecision = std::function<bool(const LinkRef&, const ResourceAdvertisement&)>;
  // For prove_app: decides whether a received packet is proven.
  using ProofDecision = std::function<bool(const LinkRef&, const Bytes& plaintext, const Packet&)>;

  struct Options {
    // The link MTU to ask for (initiator); the responder settles on at most
    // max_mtu. Both sides must end up with the same value.
    std::uint32_t mtu = MTU;
    std::uint32_t max_mtu = LOCAL_HW_MTU;
    // Initiator: seconds until an unanswered request closes the link.
    double establishment_timeout = link::DEFAULT_FIRST_HOP_TIMEOUT + link::ESTABLISHMENT_TIMEOUT_PER_HOP;
    // Whole incoming transfers (all segments) larger than this are refused.
    std::size_t max_incoming_resource_size = resource::AUTO_COMPRESS_MAX_SIZE;
    // Initiator: the cost (fixed point) the destination asks of link requests;
    // above 0 the request's X25519 key is searched until it is worth it, for
    // at most request_stamp_timeout seconds.
    int request_stamp_cost_fp = 0;
    double request_stamp_timeout = LINK_REQUEST_STAMP_TIMEOUT;
    // Responder: requests whose key is worth less than this are dropped unanswered.
    std::optional<int> required_request_stamp_fp;
  };

  // ---- Creation (LinkManager's job; the link is registered before it sends) ----
  // Initiator: keys and link id for a request to `destination` (which holds
  // the peer's identity). Send the request with send_request().
  static LinkRef create_initiator(LinkEnvironment env, DestinationRef destination, Options options);
  void send_request(double now);
  // Responder: validates a LINKREQUEST for `owner`; nothing when it is
  // malformed or asks for a mode that is not enabled. Send the proof with prove().
  static LinkRef create_responder(LinkEnvironment env, std::shared_ptr<ServedDestination> owner, const Packet& request,
                                  Options options, double now);
  void prove(double now);

  ~Link() override;

  // ---- Driven by the owner ----
  void receive(const Packet& packet, double now);
  void tick(double now);
  // The network went away: closes without sending anything.
  void abandon(double now);

  // ---- Use ----
  // Sends LINKCLOSE (unless still pending) and closes.
  void close(double now);
  // A DATA packet (context NONE). Nothing when the link is not established or
  // the plaintext exceeds the MDU. The receipt's default timeout is
  // max(rtt * 6, 0.005 s); callbacks given here cannot miss a fast proof.
  PacketReceiptRef send(ByteView plaintext, double now, PacketReceipt::Callback delivered = {},
                        PacketReceipt::Callback timed_out = {}, std::optional<double> timeout = std::nullopt);
  // Sends a request; `packed_data` is the data value packed (empty: nil).
  // Default timeout rtt * 6 + 11.25 s. Throws std::runtime_error when the
  // link is not established or closed.
  RequestReceiptRef request(const std::string& path, ByteView packed_data, RequestReceipt::Callbacks callbacks,
                            std::optional<double> timeout, double now);
  // Initiator only, on an established link: reveals `identity` to the peer.
  bool identify(const Identity& identity, double now);
  // Queues a resource; it is advertised when the link has no other outgoing
  // resource in flight. `concluded` runs once with the outcome. False when
  // the link is not established (nothing is queued, nothing runs).
  bool send_resource(Bytes data, OutgoingResource::Options options, ResourceCallback concluded, double now);

  // ---- Callbacks (replace; an event that already happened is not replayed) ----
  void set_established_callback(LinkCallback callback);
  void set_closed_callback(LinkCallback callback);
  void set_packet_callback(PacketCallback callback);
  void set_remote_identified_callback(IdentifiedCallback callback);
  void set_resource_strategy(ResourceStrategy strategy);
  void set_resource_decision(ResourceDecision decision);
  void set_resource_started_callback(ResourceCallback callback);
  void set_resource_concluded_callback(ResourceCallback callback);
  void set_proof_strategy(ProofStrategy strategy);
  void set_proof_decision(ProofDecision decision);

  // ---- State ----
  const Bytes& link_id() const { return link_id_; }
  bool initiator() const { return initiator_; }
  LinkState state() const;
  TeardownReason teardown_reason() const;
  std::optional<double> rtt() const;
  std::uint32_t mtu() const;
  std::size_t mdu() const;
  // Initiator: the destination's identity. Responder: the identity the
  // initiator identified as, if it did.
  IdentityRef remote_identity() const;
  // Initiator: the destination linked to; responder: the own destination.
  DestinationRef destination() const;
  std::size_t pending_requests() const;
  std::size_t resources_in_flight() const;
  // Seconds since anything was sent or received (data, not keepalives).
  double idle_for(double now) const;

 private:
  Link(LinkEnvironment env, Options options, bool initiator);

  // ResourceIO (called with mutex_ held).
  std::size_t send_packet(PacketType type, std::uint8_t context, ByteView payload) override;
  Bytes packet_hash(PacketType type, std::uint8_t context, ByteView payload) const override;
  Bytes encrypt(ByteView plaintext) const override;
  std::optional<Bytes> decrypt(ByteView token) const override;
  double link_rtt() const override;
  bool active() const override;

  // All below: mutex_ held.
  Packet build(PacketType type, std::uint8_t context, Bytes data) const;
  bool transmit(const Packet& packet, bool keepalive = false);
  void post(std::function<void()> task) const;
  void post_link_callback(const LinkCallback& callback);
  bool established() const { return state_ == LinkState::active || state_ == LinkState::stale; }
  void derive_keys(const crypto::X25519PublicKey& peer);
  void activate(double rtt, double now);
  void update_keepalive();
  void close_locked(TeardownReason reason, bool send_close, double now);
  void handle_proof(const Packet& packet, double now);
  void handle_data(const Packet& packet, double now);
  void handle_packet_proof(const Packet& packet, double now);
  void handle_rtt(const Packet& packet, double now);
  void handle_identify(ByteView plaintext);
  void handle_keepalive(const Packet& packet, double now);
  void prove_packet(const Packet& packet);
  void prove_if_still_open(const Packet& packet);
  Bytes sign(ByteView message) const;
  void check_receipts(double now);
  void watchdog(double now);

  // Requests as this link makes, serves and answers them (link_exchange.cpp);
  // the waiting requests themselves are requests_.
  void handle_request_packet(const Packet& packet, double now);
  void handle_request(const Bytes& request_id, ByteView packed_request, double now);
  void respond(const Bytes& request_id, Response response, const RequestHandler& handler);
  void handle_response_packet(const Packet& packet, double now);

  // Resources as this link decides on and routes them (link_transfers.cpp);
  // the transfers themselves are resources_.
  void handle_advertisement(const Packet& packet, double now);
  bool accept_resource(const ResourceAdvertisement& adv, ResourcePurpose purpose, double now);
  void decide_resource(const ResourceAdvertisement& adv, bool accepted);
  void settle_resources(double now);
  void cancel_resources(double now);
  void route(LinkResources::Outcomes outcomes, double now);
  void route_incoming(LinkResources::IncomingOutcome& outcome, double now);
  void route_outgoing(LinkResources::OutgoingOutcome& outcome, double now);

  const LinkEnvironment env_;
  const Options options_;
  const bool initiator_;
  bool request_unstamped_ = false;  // initiator: the stamp search failed
  Bytes link_id_;                   // set at creation, then constant

  mutable std::mutex mutex_;
  double clock_ = 0;  // the `now` of the operation in progress
  LinkState state_ = LinkState::pending;
  TeardownReason teardown_reason_ = TeardownReason::none;
  std::uint8_t mode_ = link::MODE_DEFAULT;
  std::uint32_t mtu_ = MTU;
  std::size_t mdu_ = link::MDU;

  // Keys.
  std::optional<crypto::X25519PrivateKey> own_x25519_;
  std::optional<crypto::Ed25519PrivateKey> own_ed25519_;  // initiator: ephemeral
  std::optional<crypto::Ed25519PublicKey> peer_ed25519_;
  std::optional<crypto::Token> token_;

  DestinationRef destination_;                // initiator
  std::shared_ptr<ServedDestination> owner_;  // responder
  IdentityRef remote_identity_;
  Packet request_packet_;  // initiator, until sent

  // Timing.
  double request_time_ = 0;
  double establishment_timeout_ = 0;
  double activated_at_ = 0;
  double last_inbound_ = 0;
  double last_outbound_ = 0;
  double last_keepalive_ = 0;
  double last_proof_ = 0;
  double last_data_ = 0;
  double stale_since_ = 0;
  std::optional<double> rtt_;
  double keepalive_ = link::KEEPALIVE_MAX;
  double stale_time_ = link::STALE_FACTOR * link::KEEPALIVE_MAX;
  double establishment_cost_ = 0;  // bytes of the handshake, for the first rate estimate

  // Traffic in flight. requests_ and resources_ hold their own state and
  // are guarded by mutex_ like every field here: the link calls them with
  // it held, they never lock it and never call out.
  std::deque<PacketReceiptRef> receipts_;
  LinkRequests requests_;
  LinkResources resources_;
  // The concluded callbacks of send_resource() transfers, by their token.
  std::map<std::size_t, ResourceCallback> resource_callbacks_;
  // Responder: from activation until the destination's established callback
  // has run, packets wait here, so none is handled before the application
  // has attached its callbacks to the link.
  bool awaiting_setup_ = false;
  std::vector<Packet> held_packets_;  // at most link::MAX_HELD_PACKETS
  std::size_t held_bytes_ = 0;        // their data, at most link::MAX_HELD_BYTES
  std::size_t dropped_early_ = 0;     // packets beyond those bounds

  // Callbacks.
  LinkCallback established_callback_;
  LinkCallback closed_callback_;
  PacketCallback packet_callback_;
  IdentifiedCallback identified_callback_;
  ResourceStrategy resource_strategy_ = ResourceStrategy::accept_none;
  ResourceDecision resource_decision_;
  ResourceCallback resource_started_;
  ResourceCallback resource_concluded_;
  ProofStrategy proof_strategy_ = ProofStrategy::prove_none;
  ProofDecision proof_decision_;
};

}  // namespace meshlark::rns
