// The operations through which Meshlark reaches a Reticulum stack.
//
// The app holds the stack as an object it is given (never a singleton), so
// tests hand it a scripted stand-in and the real program hands it our own
// stack from src/rns/. Every callback runs on one of the stack's own threads;
// the stack never holds a lock of its own while calling out, and the app never
// calls the stack while holding one of its locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace meshlark::mesh {

using Bytes = std::vector<std::uint8_t>;

// A Reticulum identity: a key pair, or only the public half for an identity
// learned from an announce.
class Identity {
 public:
  virtual ~Identity() = default;
  // The 16-byte truncated hash of the public keys.
  virtual Bytes hash() const = 0;
  // Whether `signature` is this identity's signature of `message`; false for
  // anything else, never throws.
  virtual bool validate(const Bytes& signature, const Bytes& message) const = 0;
};
using IdentityPtr = std::shared_ptr<const Identity>;

// A destination: the app only ever reads its hash.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual Bytes hash() const = 0;
};
using DestinationPtr = std::shared_ptr<const Destination>;

// What a request's response holds. The reference stack hands back any
// MessagePack value; the app tells bytes and text apart and shows anything
// else by its text form.
struct ResponseValue {
  enum class Kind { nothing, bytes, text, other };
  Kind kind = Kind::nothing;
  // Raw bytes for Kind::bytes, UTF-8 for Kind::text, the text form for Kind::other.
  std::string data;
};

// A response that is a file: the bytes and the name the node gave them
// (empty when it gave none).
struct FileResponse {
  std::string name;
  std::string data;
};

// Why a request failed, as far as the app tells the cases apart.
struct RequestFailure {
  enum class Kind {
    failed,     // timed out, the link closed, or the transfer broke off
    too_large,  // the response was announced larger than the link takes, and refused before it started
  };
  Kind kind = Kind::failed;
  std::uint64_t size = 0;  // too_large: the size the response was announced with, in bytes
};

class RequestReceipt {
 public:
  virtual ~RequestReceipt() = default;
  virtual ResponseValue response() const = 0;
  // The response as a file, in either shape nodes send one: a transfer whose
  // metadata names it, or a [name, data] pair. Nothing for any other response.
  virtual std::optional<FileResponse> file() const = 0;
  // For a failed request, why; a stack that cannot tell says Kind::failed.
  virtual RequestFailure failure() const { return {}; }
};
using ReceiptPtr = std::shared_ptr<RequestReceipt>;
using ReceiptCallback = std::function<void(ReceiptPtr)>;

// Request data as nodes read it: a map of text keys to text, or to nothing
// (nil), in this order.
struct RequestField {
  std::string key;
  std::optional<std::string> value;
};
using RequestData = std::vector<RequestField>;

// How a response transfer is coming along: the share received, 0 to 1, and
// the response's size in bytes as it was announced (0 while unknown).
using ProgressCallback = std::function<void(double share, std::uint64_t size)>;

struct RequestOptions {
  std::optional<RequestData> data;  // nothing: the request carries no data
  double timeout = 0;               // seconds; 0 leaves the stack's own
  ProgressCallback progress;        // may be empty; called on a stack thread
};

struct LinkOptions {
  // The largest response the link takes; nothing keeps the stack's limit for
  // pages, which are held and rendered whole.
  std::optional<std::size_t> max_response_size;
};

class Link;
using LinkPtr = std::shared_ptr<Link>;
using LinkCallback = std::function<void(LinkPtr)>;

class Link {
 public:
  virtual ~Link() = default;
  // Replace the callbacks given when the link was opened. An event that has
  // already happened is not replayed.
  virtual void set_link_established_callback(LinkCallback callback) = 0;
  virtual void set_link_closed_callback(LinkCallback callback) = 0;
  // Sends a request. Returns at once; later exactly one of the two callbacks
  // gets the receipt: the response, or the failure (including the timeout
  // running out). Throws std::runtime_error when the link cannot carry a
  // request.
  virtual void send_request(const std::string& path, RequestOptions options, ReceiptCallback response_callback,
                            ReceiptCallback failed_callback) = 0;
  // Tears the link down; its closed-callback runs as for any close.
  virtual void teardown() = 0;
  // Reveals `identity` (which must hold its private key) to the node at the
  // other end, on an established link; requests sent after it are made as
  // that identity. False when the link cannot carry it or the identity is not
  // one this stack can sign with.
  virtual bool identify(const IdentityPtr& identity) = 0;

  // A request with no data and a timeout in seconds.
  void request(const std::string& path, ReceiptCallback response_callback, ReceiptCallback failed_callback,
               double timeout) {
    RequestOptions options;
    options.timeout = timeout;
    send_request(path, std::move(options), std::move(response_callback), std::move(failed_callback));
  }
};

// An announce listener. `aspect_filter` is "app.aspect", e.g. "nomadnetwork.node".
class AnnounceHandler {
 public:
  virtual ~AnnounceHandler() = default;
  virtual std::string aspect_filter() const = 0;
  // app_data is nothing when the announce carried none.
  virtual void received_announce(const Bytes& destination_hash, IdentityPtr announced_identity,
                                 const std::optional<Bytes>& app_data) = 0;
};

// A destination's identity as it is kept across restarts: what recall and
// recall_app_data answer for a destination heard in an earlier run.
struct RememberedIdentity {
  Bytes destination_hash;
  Bytes public_key;  // the 64 bytes an announce carries
  std::optional<Bytes> app_data;
  double last_heard = 0;  // Unix seconds
};

// A running Reticulum instance, attached to a shared instance or standing alone.
class Reticulum {
 public:
  virtual ~Reticulum() = default;

  // Transport.
  virtual void register_announce_handler(std::shared_ptr<AnnounceHandler> handler) = 0;
  virtual bool has_path(const Bytes& destination_hash) = 0;
  // Returns at once; a path that arrives later makes has_path true.
  virtual void request_path(const Bytes& destination_hash) = 0;
  // When the path known now was learned, in the stack's own clock (seconds);
  // nothing when no path is known. A path learned again from a newer announce
  // (an answer to request_path, say) has another value, so comparing two
  // readings tells a fresh path from the one known before.
  virtual std::optional<double> path_timestamp(const Bytes& destination_hash) = 0;
  // How many hops away the destination is; nothing when no path is known.
  virtual std::optional<int> hops_to(const Bytes& destination_hash) = 0;

  // Identity: known identities and app data from announces.
  virtual IdentityPtr recall(const Bytes& destination_hash) = 0;
  virtual std::optional<Bytes> recall_app_data(const Bytes& destination_hash) = 0;

  // Identity: keeping the known identities across restarts. A stack that
  // keeps none reports no changes, lists nothing and puts nothing back.
  // A counter that grows whenever the known identities change.
  virtual std::uint64_t known_identities_changes() { return 0; }
  // A copy of every known identity with its app data.
  virtual std::vector<RememberedIdentity> known_identities() { return {}; }
  // Puts back identities from an earlier run; a destination heard since the
  // stack started keeps what its announce brought. Returns how many were put back.
  virtual std::size_t restore_known_identities(const std::vector<RememberedIdentity>&) { return 0; }

  // Identity: fresh keys, and the reference's 64-byte private key file.
  // to_file and from_file throw std::runtime_error on I/O failure or an unusable file.
  virtual IdentityPtr create_identity() = 0;
  virtual void identity_to_file(const Identity& identity, const std::filesystem::path& path) = 0;
  virtual IdentityPtr identity_from_file(const std::filesystem::path& path) = 0;

  // An outbound SINGLE destination of `identity` named app_name.aspect.
  virtual DestinationPtr outbound_destination(IdentityPtr identity, const std::string& app_name,
                                              const std::string& aspect) = 0;

  // Starts establishing a link at once. The two callbacks are in place before
  // any packet goes out, so none can be missed.
  virtual LinkPtr open_link(DestinationPtr destination, LinkCallback established_callback, LinkCallback closed_callback,
                            const LinkOptions& options = {}) = 0;

  // Lines for the console saying how the stack reaches the mesh (attached
  // to a shared instance, or its own instance and its interfaces); none by default.
  virtual std::vector<std::string> describe_mode() const { return {}; }
};

}  // namespace meshlark::mesh
