// The resource transfers of one link: the outgoing queue (one in flight at a
// time), the incoming transfers and their per-link limits, the assembly of
// multi-segment transfers, and the proofs kept for cache requests.
//
// It moves bytes and keeps transfer state; what a finished transfer means
// (a response for a waiting request, a request to serve, a file for the
// application) is the link's to decide. So the calls that can end transfers
// return what ended, in the order it ended, and the link routes each.
//
// Locking: a LinkResources belongs to one Link and is guarded by that link's
// mutex; every method is called with it held. It never calls out: it sends
// through the link's ResourceIO and returns outcomes instead of running
// callbacks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rns/bytes.h"
#include "rns/log.h"
#include "rns/packet.h"
#include "rns/request_receipt.h"
#include "rns/resource_advertisement.h"
#include "rns/resource_io.h"
#include "rns/resource_receiver.h"
#include "rns/resource_sender.h"

namespace meshlark::rns {

// What an incoming transfer is for, fixed by its first segment's advertisement.
enum class ResourcePurpose : std::uint8_t { app, request, response };

class LinkResources {
 public:
  // A transfer to the peer that ended, with what its sender attached to it.
  struct OutgoingOutcome {
    resource::Status status = resource::Status::failed;
    Bytes original_hash;
    std::size_t data_size = 0;
    std::size_t token = 0;      // the queue() call's token
    RequestReceiptRef request;  // a request that travelled as this resource
  };
  // A whole incoming transfer (every segment) that ended: complete with its
  // data, or failed.
  struct IncomingOutcome {
    ResourcePurpose purpose = ResourcePurpose::app;
    bool complete = false;
    bool corrupt = false;  // its data failed its hash: the link cannot be trusted
    Bytes original_hash;
    Bytes data;
    std::optional<Bytes> packed_metadata;
    std::optional<Bytes> request_id;
    std::uint64_t data_size = 0;
  };
  // A response transfer that moved: the request it answers and the share of
  // the whole response (every segment) received.
  struct ResponseProgress {
    Bytes request_id;
    double share = 0;
  };
  struct Outcomes {
    std::vector<IncomingOutcome> incoming;
    std::vector<OutgoingOutcome> outgoing;
    bool empty() const { return incoming.empty() && outgoing.empty(); }
  };

  // `io` is the owning link; `link_id` is its id, read for log lines only.
  LinkResources(ResourceIO& io, const Logger* log, const Bytes& link_id, std::size_t max_incoming_size);

  // ---- Outgoing ----
  // Queues a transfer and returns its token (named again in its outcome);
  // it starts when every earlier one has ended.
  std::size_t queue(Bytes data, OutgoingResource::Options options, std::size_t sdu, RequestReceiptRef request,
                    double now);

  // ---- Incoming ----
  // The purpose of the transfer a later segment belongs to; nothing when no
  // transfer waits for one with this original hash.
  std::optional<ResourcePurpose> assembly_purpose(const Bytes& original_hash) const;
  // Whether a first segment could be taken now without exceeding the
  // link's limit of transfers arriving at once.
  bool busy_for(const ResourceAdvertisement& adv) const;
  // The largest transfer (all its segments) the link takes.
  std::size_t max_incoming_size() const { return max_incoming_size_; }
  // Takes an advertised segment (checking the limits) and starts asking for
  // its parts; false when it was refused (the peer is told), or is already
  // arriving (it is told to carry on).
  bool accept(const ResourceAdvertisement& adv, ResourcePurpose purpose, std::size_t sdu, double rtt,
              double establishment_cost, double now);
  // Tells the peer this advertised resource is refused.
  void reject(const ResourceAdvertisement& adv);
  // The same, for a link that already takes all the transfers it may.
  void refuse_busy(const ResourceAdvertisement& adv);

  // ---- Traffic for the transfers (plaintext where the context is encrypted) ----
  void on_request(const Packet& packet, double now);
  void on_hashmap_update(const Packet& packet, double now);
  // Places a part; when it moved a response transfer on, how far that is.
  std::optional<ResponseProgress> on_part(const Packet& packet, double now);
  void on_proof(const Packet& packet, double now);
  void on_cancel(const Packet& packet, bool by_sender);
  void on_cache_request(const Packet& packet);

  // ---- Timers and conclusions ----
  // Drives the transfers' timers and ends assemblies whose next segment did
  // not come in time.
  Outcomes tick(double now);
  // Collects the transfers that ended since the last call and starts the
  // next queued outgoing one.
  Outcomes settle(double now);
  // The link closed: every transfer and assembly ends as failed.
  Outcomes cancel_all(double now);

  std::size_t in_flight() const { return outgoing_.size() + incoming_.size() + assemblies_.size(); }

 private:
  struct OutgoingEntry {
    std::unique_ptr<OutgoingResource> resource;
    std::size_t token = 0;
    RequestReceiptRef request;
  };
  struct IncomingEntry {
    std::unique_ptr<IncomingResource> resource;
    ResourcePurpose purpose = ResourcePurpose::app;
  };
  // Segments of one multi-segment incoming transfer, by the first segment's hash.
  struct Assembly {
    ResourcePurpose purpose = ResourcePurpose::app;
    Bytes data;
    std::optional<Bytes> packed_metadata;
    std::uint64_t next_index = 2;
    std::uint64_t total = 1;
    std::uint64_t data_size = 0;
    std::optional<Bytes> request_id;
    double deadline = 0;  // the next segment must be advertised by then
  };
  struct CachedProof {
    Bytes packet_hash;
    Bytes payload;
  };

  IncomingResource* arriving(const Bytes& hash) const;
  std::size_t transfers_arriving() const;
  void start_next_outgoing(double now);
  void finish_incoming(IncomingEntry& entry, double now, Outcomes& outcomes);
  static IncomingOutcome failed(const Assembly& assembly, const Bytes& original_hash);

  ResourceIO& io_;
  const Logger* const log_;
  const Bytes& link_id_;
  const std::size_t max_incoming_size_;
  std::size_t next_token_ = 1;

  std::deque<OutgoingEntry> outgoing_;  // the front one is in flight
  std::vector<IncomingEntry> incoming_;
  std::map<std::string, Assembly> assemblies_;
  std::deque<CachedProof> cached_proofs_;
  // The last finished incoming transfer's window and rate: the next one starts from them.
  std::optional<std::size_t> last_window_;
  std::optional<double> last_eifr_;
};

}  // namespace meshlark::rns
