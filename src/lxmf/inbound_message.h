// What the router hands its owner about received messages: each one it
// delivers (InboundMessage), and each one it drops as a forgery
// (DroppedMessage), both on the router's callback thread.
//
// The router checks each message's signature against the sender's identity
// when it knows that identity, and drops the message when the check fails.
// A message from a sender it has no identity for is delivered unvalidated,
// with the signature and the bytes it covers, so that the owner can check it
// once the sender's identity turns up: identity->verify(signature, signed_part).
#pragma once

#include <optional>
#include <string>

#include "rns/bytes.h"
#include "rns/destination.h"

namespace meshlark::lxmf {

struct InboundMessage {
  rns::Bytes source_hash;            // always present
  rns::DestinationRef source;        // the sender's lxmf.delivery; null when its identity is unknown
  std::string title;                 // bytes, may be empty
  std::string content;               // bytes, may be empty
  std::optional<double> timestamp;   // seconds since the epoch
  rns::Bytes hash;                   // the message id; may be empty
  bool signature_validated = false;  // checked against the sender's known identity
  rns::Bytes signature;              // when not validated: the sender's signature
  rns::Bytes signed_part;            // when not validated: what the signature covers
};

struct DroppedMessage {
  enum class Reason {
    signature_invalid,  // the signature is not the sender's known identity's
  };
  rns::Bytes source_hash;
  rns::Bytes hash;
  Reason reason = Reason::signature_invalid;
};

}  // namespace meshlark::lxmf
