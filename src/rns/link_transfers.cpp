// Resources as a link decides on and routes them: which advertisements it
// takes and for what, and where each finished transfer goes (a waiting
// request, a request handler, the application). The transfers themselves
// are its LinkResources.
#include "rns/hash.h"
#include "rns/link.h"
#include "rns/request_codec.h"

namespace meshlark::rns {

bool Link::send_resource(Bytes data, OutgoingResource::Options options, ResourceCallback concluded, double now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  if (!established()) return false;
  const std::size_t token =
      resources_.queue(std::move(data), std::move(options), resource::sdu_for_mtu(mtu_), nullptr, now);
  if (concluded) resource_callbacks_[token] = std::move(concluded);
  settle_resources(now);
  return true;
}

// ---------------------------------------------------------------- advertisements

void Link::handle_advertisement(const Packet& packet, double now) {
  std::optional<Bytes> plaintext = decrypt(packet.data);
  if (!plaintext) return;
  std::optional<ResourceAdvertisement> adv = ResourceAdvertisement::unpack(*plaintext);
  if (!adv) {
    // The reference treats a malformed advertisement as a broken link.
    if (env_.log) env_.log->info("Malformed resource advertisement on " + to_hex(link_id_) + "; closing the link");
    close_locked(initiator_ ? TeardownReason::initiator_closed : TeardownReason::destination_closed, true, now);
    return;
  }
  // A later segment of a transfer already under way goes where segment 1 went.
  if (adv->segment_index > 1) {
    std::optional<ResourcePurpose> purpose = resources_.assembly_purpose(adv->original_hash);
    if (!purpose) {
      resources_.reject(*adv);
      return;
    }
    accept_resource(*adv, *purpose, now);
    return;
  }
  if (adv->is_request()) {
    if (!owner_ || !owner_->has_request_handlers()) return;
    std::optional<std::size_t> limit = owner_->max_request_size();
    if (limit && adv->data_size > *limit) {
      resources_.reject(*adv);
      return;
    }
    accept_resource(*adv, ResourcePurpose::request, now);
    return;
  }
  if (adv->is_response()) {
    RequestReceiptRef request = requests_.find(*adv->request_id);
    if (!request || request->concluded()) return;
    // As the reference does: a response larger than the request may take is
    // rejected unread, and the request fails saying so.
    if (adv->data_size > resources_.max_incoming_size()) {
      resources_.reject(*adv);
      requests_.refuse_too_large(request, adv->data_size, now);
      return;
    }
    if (accept_resource(*adv, ResourcePurpose::response, now)) requests_.receiving(request, adv->data_size);
    return;
  }
  switch (resource_strategy_) {
    case ResourceStrategy::accept_none: return;
    case ResourceStrategy::accept_all: accept_resource(*adv, ResourcePurpose::app, now); return;
    case ResourceStrategy::accept_app:
      if (!resource_decision_) return;
      // A link already taking all it may needs no decision to refuse another.
      if (resources_.busy_for(*adv)) {
        resources_.refuse_busy(*adv);
        return;
      }
      post([decision = resource_decision_, self = shared_from_this(), adv = *adv] {
        self->decide_resource(adv, decision(self, adv));
      });
      return;
  }
}

void Link::decide_resource(const ResourceAdvertisement& adv, bool accepted) {
  std::lock_guard lock(mutex_);
  if (env_.clock) clock_ = env_.clock();
  if (!established()) return;
  if (accepted)
    accept_resource(adv, ResourcePurpose::app, clock_);
  else
    resources_.reject(adv);
  settle_resources(clock_);
}

bool Link::accept_resource(const ResourceAdvertisement& adv, ResourcePurpose purpose, double now) {
  if (!resources_.accept(adv, purpose, resource::sdu_for_mtu(mtu_), rtt_.value_or(0.0), establishment_cost_, now)) {
    return false;
  }
  if (purpose == ResourcePurpose::app && adv.segment_index == 1 && resource_started_) {
    ResourceResult started{
        resource::Status::transferring, adv.original_hash, {}, std::nullopt, static_cast<std::size_t>(adv.data_size)};
    post([callback = resource_started_, self = shared_from_this(), started] { callback(self, started); });
  }
  return true;
}

// ---------------------------------------------------------------- conclusions

void Link::settle_resources(double now) { route(resources_.settle(now), now); }

void Link::cancel_resources(double now) { route(resources_.cancel_all(now), now); }

void Link::route(LinkResources::Outcomes outcomes, double now) {
  for (LinkResources::IncomingOutcome& outcome : outcomes.incoming) route_incoming(outcome, now);
  for (LinkResources::OutgoingOutcome& outcome : outcomes.outgoing) route_outgoing(outcome, now);
}

void Link::route_outgoing(LinkResources::OutgoingOutcome& outcome, double now) {
  if (outcome.request) requests_.request_resource_ended(outcome.request, outcome.status, now);
  auto it = resource_callbacks_.find(outcome.token);
  if (it == resource_callbacks_.end()) return;
  ResourceCallback concluded = std::move(it->second);
  resource_callbacks_.erase(it);
  ResourceResult result{outcome.status, outcome.original_hash, {}, std::nullopt, outcome.data_size};
  post([callback = std::move(concluded), self = shared_from_this(), result] { callback(self, result); });
}

void Link::route_incoming(LinkResources::IncomingOutcome& outcome, double now) {
  if (!outcome.complete) {
    switch (outcome.purpose) {
      case ResourcePurpose::response:
        if (outcome.request_id) {
          if (RequestReceiptRef request = requests_.find(*outcome.request_id)) {
            requests_.fail(request, now, RequestReceipt::Failure::transfer_failed);
          }
        }
        break;
      case ResourcePurpose::app:
        if (resource_concluded_) {
          ResourceResult result{resource::Status::failed,
                                outcome.original_hash,
                                {},
                                std::nullopt,
                                static_cast<std::size_t>(outcome.data_size)};
          post([callback = resource_concluded_, self = shared_from_this(), result] { callback(self, result); });
        }
        break;
      case ResourcePurpose::request:
        if (env_.log) env_.log->debug("An incoming request resource on " + to_hex(link_id_) + " failed");
        break;
    }
    if (outcome.corrupt) {
      // As the reference does: data that fails its hash means the link cannot be trusted.
      if (env_.log) env_.log->notice("Corrupt resource on " + to_hex(link_id_) + "; closing the link");
      close_locked(initiator_ ? TeardownReason::initiator_closed : TeardownReason::destination_closed, true, now);
    }
    return;
  }
  switch (outcome.purpose) {
    case ResourcePurpose::response: {
      if (outcome.packed_metadata) {
        // A file response: raw bytes with metadata, not a packed [id, value].
        if (outcome.request_id) {
          requests_.answer(*outcome.request_id, std::move(outcome.data), std::move(outcome.packed_metadata), now);
        }
        return;
      }
      std::optional<UnpackedResponse> response = unpack_response(outcome.data);
      if (!response) {
        if (outcome.request_id) {
          if (RequestReceiptRef request = requests_.find(*outcome.request_id)) {
            requests_.fail(request, now, RequestReceipt::Failure::transfer_failed);
          }
        }
        return;
      }
      requests_.answer(response->request_id, std::move(response->packed_value), std::nullopt, now);
      return;
    }
    case ResourcePurpose::request: {
      std::optional<std::size_t> limit = owner_ ? owner_->max_request_size() : std::nullopt;
      if (limit && outcome.data.size() > *limit) return;
      handle_request(truncated_hash(outcome.data), outcome.data, now);
      return;
    }
    case ResourcePurpose::app: {
      if (!resource_concluded_) return;
      std::size_t size = outcome.data.size();
      ResourceResult result{resource::Status::complete, outcome.original_hash, std::move(outcome.data),
                            std::move(outcome.packed_metadata), size};
      post([callback = resource_concluded_, self = shared_from_this(), result = std::move(result)] {
        callback(self, result);
      });
      return;
    }
  }
}

}  // namespace meshlark::rns
