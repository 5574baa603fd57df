// The router's record of one message it sends: the sender's message object and
// everything the router decides and learns about it on the way.
#pragma once

#include <memory>
#include <optional>

#include "lxmf/constants.h"
#include "lxmf/message.h"
#include "lxmf/outgoing_message.h"
#include "rns/destination.h"
#include "rns/link.h"

namespace meshlark::lxmf {

struct Outbound {
  OutgoingMessageRef message;
  Bytes destination_hash;
  rns::DestinationRef destination;  // the recipient's lxmf.delivery; null until its identity is known
  MessageContent content;
  PackedMessage packed;

  Method desired_method = Method::direct;
  Method method = Method::unknown;
  Representation representation = Representation::unknown;
  State state = State::generating;
  double progress = 0;

  // Stamps. The recipient stamp is made over the message id when the
  // recipient announces a cost; a ticket from the recipient replaces it.
  std::optional<int> stamp_cost;
  std::optional<Bytes> stamp;
  std::optional<Bytes> outbound_ticket;
  bool compression = true;  // the recipient takes compressed resources
  // Propagated delivery: the packed message without its destination hash,
  // encrypted to the recipient (kept across re-packs so the transient id
  // stays), the stamp over the transient id, the upload container.
  Bytes pn_cipher;
  Bytes transient_id;
  std::optional<Bytes> propagation_stamp;
  Bytes propagation_container;
  bool stamp_generation_failed = false;

  // Delivery attempts.
  int attempts = 0;
  std::optional<double> next_attempt;
  bool awaiting_path = false;
  bool sent_on_path = false;
  bool path_request_retried = false;
  rns::LinkRef delivery_link;  // the link it was last sent over
};
using OutboundRef = std::shared_ptr<Outbound>;

}  // namespace meshlark::lxmf
