/*
 * Settles stored messages whose signature could not be validated on arrival.
 * add_verification_fields marks such a record and keeps the evidence in it as hex text;
 * verify_sender later picks the sender's waiting records and either marks them verified or removes
 * them. An announce leads there directly with the identity it carries, while verify_if_known and
 * verify_known_senders first ask the stack to recall one. Checks may overlap, so each result is
 * applied by key and counted only by the call that made the change.
 */
#include "messaging/sender_verification.h"

#include "messaging/message_record.h"

#include <exception>
#include <set>
#include <vector>

#include "base/hex.h"
#include "base/text.h"
#include "browse/node_names.h"
#include "messaging/persistence.h"
#include "messaging/times.h"

namespace meshlark::messaging {
namespace {

constexpr const char* kVerified = "verified";
constexpr const char* kSignature = "signature";
constexpr const char* kSignedPart = "signed_part";

std::string string_field(const base::Json& record, const char* key) {
  auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An inbound record still waiting for its sender's identity, with the
// evidence to check it.
bool awaiting_check(const base::Json& record) {
  // A record that lacks either part of the evidence is passed over, since nothing could check it,
  // and it keeps its unverified mark.
  return record.is_object() && !record_verified(record) && stored_direction(record) == Direction::inbound &&
         !string_field(record, kSignature).empty() && !string_field(record, kSignedPart).empty();
}

std::string describe(const base::Json& record) {
  return "LXMF message " + base::first_chars(string_field(record, "id"), 16) + "\u2026 from " +
         base::first_chars(string_field(record, "source_hash"), 16) + "\u2026";
}

}  // namespace

bool record_verified(const base::Json& record) {
  if (!record.is_object()) return true;
  auto found = record.find(kVerified);
  // Only the boolean false marks a record as unverified. A missing key, true, or a value of
  // another type such as 0 or the text "false" counts as verified.
  return found == record.end() || !(found->is_boolean() && !found->get<bool>());
}

void add_verification_fields(base::Json& record, const mesh::InboundMessage& message) {
  if (message.signature_validated) return;
  record[kVerified] = false;
  // The two parts are stored together or not at all, because one is useless for a check without
  // the other.
  if (!message.signature.empty() && !message.signed_part.empty()) {
    record[kSignature] = base::hexrep(message.signature);
    record[kSignedPart] = base::hexrep(message.signed_part);
  }
}

VerificationOutcome verify_sender(Context& state, const mesh::Bytes& source_hash, const mesh::Identity& identity,
                                  const std::string& sender_name) {
  // Records keep the sender's address as text, so the hash is turned into hex once and compared as
  // a string.
  const std::string sender = base::hexrep(source_hash);
  auto pending = state.message_store.select([&sender](const base::Json& record) {
    return awaiting_check(record) && string_field(record, "source_hash") == sender;
  });

  VerificationOutcome outcome;
  std::vector<std::string> lines;
  for (const auto& entry : pending) {
    auto signature = base::hex_decode(string_field(entry.record, kSignature));
    auto signed_part = base::hex_decode(string_field(entry.record, kSignedPart));
    if (!signature || !signed_part) continue;  // unreadable evidence: stays unverified
    if (identity.validate(*signature, *signed_part)) {
      bool changed = false;
      // The signature was checked outside the store, so the record may have changed since it was
      // selected and is tested again here. If it is gone or already settled, changed stays false
      // and this call neither counts nor logs it.
      state.message_store.update(entry.key, [&](base::Json& record) {
        if (!awaiting_check(record)) return;  // another check got there first
        record[kVerified] = true;
        record.erase(kSignature);
        record.erase(kSignedPart);
        if (!sender_name.empty() && string_field(record, "source_name").empty()) record["source_name"] = sender_name;
        changed = true;
      });
      if (!changed) continue;
      outcome.verified += 1;
      // Collected here and logged after the save, so the log reports changes that have already
      // been handed to persistence.
      lines.push_back(describe(entry.record) + " verified: its signature is the sender's");
    } else if (state.message_store.remove(entry.key)) {
      outcome.forged += 1;
      lines.push_back(describe(entry.record) + " removed: its signature is not the sender's");
    }
  }
  // Three waiting records, two with a good signature and one without, give verified 2 and forged
  // 1, one save and three log lines.
  if (outcome.verified + outcome.forged > 0) persist_messages(state);
  for (const auto& line : lines) state.console.log(line);
  return outcome;
}

void verify_if_known(Context& state, const mesh::Bytes& source_hash) {
  try {
    auto reticulum = state.reticulum.load();
    if (!reticulum) return;
    auto identity = reticulum->recall(source_hash);
    // Without an identity the records are left as they are and wait for a later call or an
    // announce.
    if (!identity) return;
    verify_sender(state, source_hash, *identity, browse::_decode_node_name(reticulum->recall_app_data(source_hash)));
  } catch (const std::exception& error) {
    state.console.log(std::string("Error checking unverified messages: ") + error.what());
  }
}

void verify_known_senders(Context& state) {
  // A set, so a sender with several waiting messages is checked once: ten records from two senders
  // lead to two calls.
  std::set<std::string> senders;
  for (const auto& entry : state.message_store.select(awaiting_check)) {
    senders.insert(string_field(entry.record, "source_hash"));
  }
  for (const auto& sender : senders) {
    // A stored address that is not readable hex is skipped, and its records stay unverified.
    if (auto hash = base::hex_decode(sender)) verify_if_known(state, *hash);
  }
}

void SenderVerificationHandler::received_announce(const mesh::Bytes& destination_hash,
                                                  mesh::IdentityPtr announced_identity,
                                                  const std::optional<mesh::Bytes>& app_data) {
  if (!announced_identity) return;
  try {
    // The announced destination is matched against the records' source_hash. The name comes from
    // this announce's own data, where verify_if_known has to recall it.
    verify_sender(state_, destination_hash, *announced_identity, browse::_decode_node_name(app_data));
  } catch (const std::exception& error) {
    state_.console.log(std::string("Error checking unverified messages: ") + error.what());
  }
}

}  // namespace meshlark::messaging
