// Receiving: the router's delivery callback for inbound LXMF messages.
#pragma once

#include <string>

#include "mesh/lxmf.h"
#include "messaging/context.h"

namespace meshlark::messaging {

// The inbound record of `message`: id (the message hash in hex, else
// `received_at` as decimal text), source_hash, source_name, title, content
// (both decoded as UTF-8 with U+FFFD for ill-formed bytes), timestamp (the
// message's, else `received_at`), direction "inbound", state "delivered";
// then, when the router could not validate the signature, the unverified
// marks of messaging/sender_verification.h.
base::Json make_inbound_record(const mesh::InboundMessage& message, const std::string& source_name, double received_at);

// Puts the message at the front of the store as read-pending, persists and
// logs it, unless a record with its id is stored already (a message collected
// again from the propagation node, or delivered twice); an unverified one is checked at once when the stack knows its
// sender by now. Runs on router threads; never throws.
void _lxmf_delivery_callback(Context& state, const mesh::InboundMessage& message);

// Logs (verbose) a message the router dropped as forged. Runs on router
// threads; never throws.
void _lxmf_dropped_callback(Context& state, const mesh::DroppedMessage& message);

}  // namespace meshlark::messaging
