// Requests over a link as the link makes, serves and answers them. The
// requests it waits on are its LinkRequests; large requests and responses
// travel through its LinkResources.
#include <algorithm>
#include <stdexcept>

#include "rns/hash.h"
#include "rns/link.h"
#include "rns/request_codec.h"

namespace meshlark::rns {

RequestReceiptRef Link::request(const std::string& path, ByteView packed_data, RequestReceipt::Callbacks callbacks,
                                std::optional<double> timeout, double now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  if (!established()) {
    throw std::runtime_error(state_ == LinkState::closed ? "the link is closed" : "the link is not established yet");
  }
  if (!packed_data.empty() && !msgpack_is_value(packed_data)) {
    throw std::invalid_argument("request data must be one packed MessagePack value");
  }
  Bytes packed = pack_request(now, truncated_hash(to_bytes(path)), packed_data);
  double limit = timeout.value_or(rtt_.value_or(0.0) * link::TRAFFIC_TIMEOUT_FACTOR + link::REQUEST_GRACE);
  auto receipt = std::make_shared<RequestReceipt>(path, limit, std::move(callbacks), now);

  if (packed.size() <= mdu_) {
    Packet packet = build(PacketType::data, context::REQUEST, token_->encrypt(packed));
    receipt->set_request_id(packet.truncated_packet_hash());
    receipt->set_deadline(now + limit);
    requests_.add(receipt);
    if (!transmit(packet)) requests_.fail(receipt, now, RequestReceipt::Failure::transfer_failed);
    return receipt;
  }
  // Too large for one packet: the request travels as a resource, and the
  // wait for the response starts once the peer has received it.
  Bytes request_id = truncated_hash(packed);
  receipt->set_request_id(request_id);
  requests_.add(receipt);
  OutgoingResource::Options options;
  options.request_id = request_id;
  options.is_response = false;
  options.advertisement_timeout = limit;
  resources_.queue(std::move(packed), std::move(options), resource::sdu_for_mtu(mtu_), receipt, now);
  settle_resources(now);
  return receipt;
}

// ---------------------------------------------------------------- responder

void Link::handle_request_packet(const Packet& packet, double now) {
  if (!owner_) return;  // requests are made to destinations, not to initiators
  std::optional<Bytes> plaintext = decrypt(packet.data);
  if (!plaintext) return;
  std::optional<std::size_t> limit = owner_->max_request_size();
  if (limit && plaintext->size() > *limit) {
    if (env_.log) env_.log->debug("Ignored an oversized request on " + to_hex(link_id_));
    return;
  }
  handle_request(packet.truncated_packet_hash(), *plaintext, now);
}

void Link::handle_request(const Bytes& request_id, ByteView packed_request, double) {
  if (state_ != LinkState::active || !owner_) return;
  std::optional<UnpackedRequest> request = unpack_request(packed_request);
  if (!request) return;
  std::optional<RequestHandler> handler = owner_->handler_for(request->path_hash);
  if (!handler || !handler->generator) return;  // unknown paths get no answer at all
  bool allowed = false;
  switch (handler->policy) {
    case RequestPolicy::allow_all: allowed = true; break;
    case RequestPolicy::allow_list:
      allowed = remote_identity_ && std::find(handler->allowed_identities.begin(), handler->allowed_identities.end(),
                                              remote_identity_->hash()) != handler->allowed_identities.end();
      break;
    case RequestPolicy::allow_none: break;
  }
  if (!allowed) {
    if (env_.log) env_.log->debug("Request for " + handler->path + " on " + to_hex(link_id_) + " not allowed");
    return;
  }
  RequestContext context{handler->path,        std::move(request->packed_data), request_id, link_id_, remote_identity_,
                         request->requested_at};
  // The handler is application code: it runs on the callback thread, without the link's lock.
  post([self = shared_from_this(), handler = std::move(*handler), context = std::move(context)] {
    std::optional<Response> response = handler.generator(context);
    if (response) self->respond(context.request_id, std::move(*response), handler);
  });
}

void Link::respond(const Bytes& request_id, Response response, const RequestHandler& handler) {
  std::lock_guard lock(mutex_);
  if (env_.clock) clock_ = env_.clock();
  double now = clock_;
  if (!established()) return;
  OutgoingResource::Options options;
  options.request_id = request_id;
  options.is_response = true;
  options.auto_compress = handler.auto_compress;
  options.compress_limit = handler.compress_limit;
  Bytes payload;
  if (response.is_file) {
    options.packed_metadata = response.packed_metadata.value_or(msgpack_nil());
    payload = std::move(response.payload);
  } else {
    if (!response.payload.empty() && !msgpack_is_value(response.payload)) {
      if (env_.log) env_.log->error("Handler for " + handler.path + " returned a value that is not packed MessagePack");
      return;
    }
    payload = pack_response(request_id, response.payload);
    if (payload.size() <= mdu_) {
      send_packet(PacketType::data, context::RESPONSE, payload);
      return;
    }
  }
  resources_.queue(std::move(payload), std::move(options), resource::sdu_for_mtu(mtu_), nullptr, now);
  settle_resources(now);
}

// ---------------------------------------------------------------- requester

void Link::handle_response_packet(const Packet& packet, double now) {
  std::optional<Bytes> plaintext = decrypt(packet.data);
  if (!plaintext) return;
  std::optional<UnpackedResponse> response = unpack_response(*plaintext);
  if (!response) return;
  requests_.answer(response->request_id, std::move(response->packed_value), std::nullopt, now);
}

}  // namespace meshlark::rns
