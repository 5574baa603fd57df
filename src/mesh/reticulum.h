// The operations through which Meshlark reaches a Reticulum stack.
//
// The app holds the stack as an object it is given (never a singleton), so
// tests hand it a scripted stand-in and the real program hands it our own
// stack from src/rns/. Every callback runs on one of the stack's own threads;
// the stack never holds a lock of its own while calling out, and the app never
// calls the stack while holding one of its locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

class RequestReceipt {
 public:
  virtual ~RequestReceipt() = default;
  virtual ResponseValue response() const = 0;
};
using ReceiptPtr = std::shared_ptr<RequestReceipt>;
using ReceiptCallback = std::function<void(ReceiptPtr)>;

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
  // Sends a request with no data. Returns at once; later exactly one of the
  // two callbacks gets the receipt: the response, or the failure (including
  // the timeout, in seconds, running out). Throws std::runtime_error when the
  // link cannot carry a request.
  virtual void request(const std::string& path, ReceiptCallback response_callback,
                       ReceiptCallback failed_callback, double timeout) = 0;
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
  virtual LinkPtr open_link(DestinationPtr destination, LinkCallback established_callback,
                            LinkCallback closed_callback) = 0;

  // Lines for the console saying how the stack reaches the mesh (attached
  // to a shared instance, or its own instance and its interfaces); none by default.
  virtual std::vector<std::string> describe_mode() const { return {}; }
};

}  // namespace meshlark::mesh
