// Trust in inbound messages whose sender was unknown when they arrived.
//
// The router checks each message's signature against the sender's identity
// when it knows that identity, and drops forgeries. A message from a sender
// it does not know yet is stored unverified: its record ends in
//   "verified": false, "signature": <hex>, "signed_part": <hex>
// (the last two only when the router handed them over), so that it can be
// checked later, also after a restart. Once the sender's identity is known
// (its lxmf.delivery announce arrives, or the stack knows it when start-up
// loads the saved messages, when a message arrives or when the messages view
// opens), each such record is checked: one whose signature holds becomes
// "verified": true, loses the two evidence keys and takes the sender's
// announced name when it had none; one whose signature fails is a forgery
// and leaves the store.
//
// A record without the "verified" key counts as verified: that is every
// outbound record (ours) and every inbound record from a known sender, as
// well as every record saved before these checks existed, which were shown
// as genuine and keep nothing that could check them now; marking all of
// those unverified for good would teach the reader to ignore the mark.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "mesh/lxmf.h"
#include "mesh/reticulum.h"
#include "messaging/context.h"

namespace meshlark::messaging {

// False only when the record's "verified" key holds false.
bool record_verified(const base::Json& record);

// Appends the unverified marks to the inbound record of `message` when the
// router could not validate its signature; leaves the record alone otherwise.
void add_verification_fields(base::Json& record, const mesh::InboundMessage& message);

struct VerificationOutcome {
  std::size_t verified = 0;  // records that became verified
  std::size_t forged = 0;    // records removed as forgeries
};

// Checks every unverified record from `source_hash` that keeps its evidence
// against `identity` (the sender's, as the stack learnt it), as described
// above; `sender_name` fills an empty source_name of a verified record. Logs
// each record's fate (verbose) and persists once when anything changed.
// Takes the message lock only briefly; never calls the stack.
VerificationOutcome verify_sender(Context& state, const mesh::Bytes& source_hash, const mesh::Identity& identity,
                                  const std::string& sender_name);

// verify_sender for `source_hash` when the stack knows its identity by now,
// with the name from its last announce. Never throws.
void verify_if_known(Context& state, const mesh::Bytes& source_hash);
// verify_if_known for each sender of an unverified record.
void verify_known_senders(Context& state);

// Listens for lxmf.delivery announces and checks the announcing sender's
// unverified records. Errors are logged, never thrown into the stack.
class SenderVerificationHandler : public mesh::AnnounceHandler {
 public:
  explicit SenderVerificationHandler(Context& state) : state_(state) {}
  std::string aspect_filter() const override { return "lxmf.delivery"; }
  void received_announce(const mesh::Bytes& destination_hash, mesh::IdentityPtr announced_identity,
                         const std::optional<mesh::Bytes>& app_data) override;

 private:
  Context& state_;
};

}  // namespace meshlark::messaging
