#include "messaging/inbound.h"

#include <exception>

#include "base/hex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "browse/node_names.h"
#include "messaging/message_record.h"
#include "messaging/persistence.h"
#include "messaging/sender_verification.h"
#include "messaging/times.h"

namespace meshlark::messaging {
namespace {

// The name the sender last announced, when the router knows the sender;
// empty on any failure.
std::string sender_name(Context& state, const mesh::InboundMessage& message) {
  if (!message.source) return {};
  try {
    auto reticulum = state.reticulum.load();
    if (!reticulum) return {};
    auto app_data = reticulum->recall_app_data(message.source_hash);
    if (!app_data || app_data->empty()) return {};
    return browse::_decode_node_name(app_data);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

base::Json make_inbound_record(const mesh::InboundMessage& message, const std::string& source_name,
                               double received_at) {
  MessageRecord typed;
  typed.id = message.hash.empty() ? time_text(received_at) : base::hexrep(message.hash);
  typed.source_hash = base::hexrep(message.source_hash);
  typed.source_name = source_name;
  typed.title = base::decode_utf8_replace(message.title);
  typed.content = base::decode_utf8_replace(message.content);
  typed.timestamp = message.timestamp.value_or(received_at);
  typed.direction = Direction::inbound;
  typed.state = MessageState::delivered;
  base::Json record = to_json(typed);
  add_verification_fields(record, message);
  return record;
}

void _lxmf_delivery_callback(Context& state, const mesh::InboundMessage& message) {
  try {
    const std::string source_name = sender_name(state, message);
    base::Json record = make_inbound_record(message, source_name, now_seconds());
    const std::string sender = record["source_hash"].get<std::string>();
    const std::string title = record["title"].get<std::string>();
    // A message already stored (collected again from the propagation node,
    // or delivered twice) is not stored again. One without a hash has the
    // receive time as its id and is always new.
    if (message.hash.empty()) {
      state.message_store.insert_front(std::move(record), /*unread=*/true);
    } else if (!state.message_store.insert_front_if_new(std::move(record), /*unread=*/true)) {
      state.console.log("LXMF message " + base::first_chars(base::hexrep(message.hash), 16) +
                        "\u2026 is stored already");
      return;
    }
    persist_messages(state);
    state.console.log("LXMF inbound from " + base::first_chars(sender, 16) + "\u2026 \u2014 " +
                      (title.empty() ? std::string("(no subject)") : title) +
                      (message.signature_validated ? "" : " (unverified sender)"));
    // The sender's announce may have arrived after the router looked for its
    // identity and before the record was stored, when no check would find it.
    if (!message.signature_validated) verify_if_known(state, message.source_hash);
  } catch (const std::exception& error) {
    state.console.log(std::string("LXMF delivery callback error: ") + error.what());
  } catch (...) {
    state.console.log("LXMF delivery callback error: unknown error");
  }
}

void _lxmf_dropped_callback(Context& state, const mesh::DroppedMessage& message) {
  try {
    state.console.log("LXMF message " + base::first_chars(base::hexrep(message.hash), 16) +
                      "\u2026 claiming to be from " + base::first_chars(base::hexrep(message.source_hash), 16) +
                      "\u2026 dropped: its signature is not the sender's");
  } catch (...) {
  }
}

}  // namespace meshlark::messaging
