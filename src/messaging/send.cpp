/*
 * Handles sending a message and announcing the local destination. messages_send checks the
 * request, resolves the recipient, builds the message with its record, and hands the message to
 * the router. The record starts as sending; the router's callbacks later move it to sent or failed
 * through change_state. One store key links the callbacks, the record and the in-flight entry,
 * which is how a later delete can still find and cancel the message.
 */
#include "messaging/send.h"

#include <exception>
#include <thread>
#include <variant>

#include "base/hex.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "browse/node_names.h"
#include "messaging/message_record.h"
#include "messaging/persistence.h"
#include "messaging/times.h"
#include "web/json_body.h"

namespace meshlark::messaging {
namespace {

struct Outgoing {
  std::string recipient;
  std::string title;
  std::string content;
  std::string method;
};

// The request's fields, trimmed (recipient and method lower-cased too), or
// the name of the first field that is not text.
std::variant<Outgoing, std::string> read_fields(const base::Json& body) {
  auto to = web::text_field(body, "to");
  if (!to) return std::string("to");
  auto title = web::text_field(body, "title");
  if (!title) return std::string("title");
  auto content = web::text_field(body, "content");
  if (!content) return std::string("content");
  auto method = web::text_field(body, "method");
  if (!method) return std::string("method");
  Outgoing out;
  out.recipient = base::lower(base::trimmed(*to));
  out.title = base::trimmed(*title);
  out.content = base::trimmed(*content);
  out.method = base::lower(base::trimmed(method->empty() ? std::string("direct") : *method));
  return out;
}

// The recipient's identity; when none is known and no path either, asks for
// a path and waits for it before asking once more.
mesh::IdentityPtr resolve_identity(mesh::Reticulum& reticulum, const mesh::Bytes& hash, const SendOptions& options) {
  if (auto identity = reticulum.recall(hash)) return identity;
  if (!reticulum.has_path(hash)) {
    reticulum.request_path(hash);
    // The path is tested before each pause, so one that is already there costs no wait. With
    // path_polls at 3 and no path, that makes three tests and three pauses, then the loop ends
    // without an error.
    for (int poll = 0; poll < options.path_polls; ++poll) {
      if (reticulum.has_path(hash)) break;
      options.pause();
    }
  }
  // Asked again whether a path turned up, the wait ran out or a path existed from the start. A
  // null result means the identity is still unknown, and the caller decides whether that matters.
  return reticulum.recall(hash);
}

base::Json make_outbound_record(const Outgoing& out, const std::string& own_address, const std::string& dest_name,
                                double created_at) {
  MessageRecord record;
  // The id and the timestamp below come from the same created_at, so they agree within a record.
  record.id = "out_" + time_text(created_at);
  record.source_hash = own_address;
  record.source_name = "You";
  record.dest_hash = out.recipient;
  record.dest_name = dest_name;
  record.title = out.title;
  record.content = out.content;
  record.timestamp = created_at;
  record.direction = Direction::outbound;
  record.state = MessageState::sending;
  record.method = out.method;
  return to_json(record);
}

// Shared end of both callbacks. Nothing here tests whether a record was changed, so the save and
// the log line follow even when the message has been deleted meanwhile. Both catch branches are
// needed to keep exceptions of whatever type out of the router's thread.
void change_state(Context& state, MessageStore::Key key, MessageState new_state, const std::string& recipient,
                  const char* log_text) {
  try {
    state.message_store.update(key, [new_state](MessageStore::Record& record) { set_state(record, new_state); });
    persist_messages(state);
    state.console.log(log_text + base::first_chars(recipient, 16) + "\u2026");
  } catch (const std::exception& error) {
    state.console.log(std::string("LXMF message callback error: ") + error.what());
  } catch (...) {
    state.console.log("LXMF message callback error: unknown error");
  }
}

}  // namespace

void SendOptions::pause() const {
  if (sleep) {
    sleep(poll_interval);
  } else {
    std::this_thread::sleep_for(poll_interval);
  }
}

double SendOptions::current_time() const { return now ? now() : now_seconds(); }

void _on_sent(Context& state, MessageStore::Key key, const std::string& recipient) {
  // The in-flight entry is dropped before the record changes, as the router is done with the
  // message and a later delete has nothing to cancel.
  state.messages_in_flight.finished(key);
  change_state(state, key, MessageState::sent, recipient, "LXMF message sent to ");
}

void _on_failed(Context& state, MessageStore::Key key, const std::string& recipient) {
  state.messages_in_flight.finished(key);
  change_state(state, key, MessageState::failed, recipient, "LXMF message failed to ");
}

Reply messages_send(Context& state, const base::Json& body, const SendOptions& options) {
  auto router = state.lxmf_router.load();
  auto local = state.local_lxmf_destination.load();
  auto reticulum = state.reticulum.load();
  if (!router || !local || !reticulum) return Reply::error(503, kNotReady);

  auto fields = read_fields(body);
  if (auto* bad = std::get_if<std::string>(&fields)) return Reply::error(400, *bad + " must be text");
  // A reference into fields, which must therefore stay alive to the end of the function. The error
  // alternative has already returned, so this get cannot throw.
  const Outgoing& out = std::get<Outgoing>(fields);

  if (out.recipient.empty()) return Reply::error(400, kRecipientRequired);
  // A title or a content alone is enough. Both were trimmed, so text made only of blanks counts as
  // empty.
  if (out.content.empty() && out.title.empty()) return Reply::error(400, kMessageEmpty);
  auto hash = base::hex_decode(out.recipient);
  if (!hash) return Reply::error(400, kInvalidDestination);

  // Only this exact word, after trimming and lower-casing, selects propagation; other values are
  // treated as direct.
  const bool propagated = out.method == "propagated";
  // May block for the whole path wait. Propagated messages go through it too, because a known
  // identity gives them a full destination below instead of a bare hash.
  auto identity = resolve_identity(*reticulum, *hash, options);
  if (!identity && !propagated) return Reply::error(404, kIdentityUnknown);

  try {
    const auto method = propagated ? mesh::LXMessage::PROPAGATED : mesh::LXMessage::DIRECT;
    mesh::LXMessagePtr message;
    if (identity) {
      auto destination = reticulum->outbound_destination(identity, "lxmf", "delivery");
      message = std::make_shared<mesh::LXMessage>(destination, local, out.content, out.title, method);
    } else {
      // Reached only for propagated messages, since a direct one without an identity has already
      // been answered with 404. The raw hash takes the place of the missing destination.
      message =
          std::make_shared<mesh::LXMessage>(nullptr, local, out.content, out.title, mesh::LXMessage::PROPAGATED, *hash);
    }

    const std::string dest_name = browse::_resolve_peer_name(state.discovered_peers, state.reticulum, out.recipient);
    base::Json record = make_outbound_record(out, base::hexrep(local->hash()), dest_name, options.current_time());

    // Reserved ahead of the insert because the callbacks have to capture the key before the record
    // is stored.
    const auto key = state.message_store.reserve_key();
    Context* state_ptr = &state;
    // The key and recipient are copied because the callback can run after this function has
    // returned. The context is held by plain pointer, so it must outlive the message.
    message->register_delivery_callback(
        [state_ptr, key, recipient = out.recipient](mesh::LXMessage&) { _on_sent(*state_ptr, key, recipient); });
    message->register_failed_callback(
        [state_ptr, key, recipient = out.recipient](mesh::LXMessage&) { _on_failed(*state_ptr, key, recipient); });

    // The record is stored and the message listed as in flight before the router gets it: a
    // callback may run on a router thread at once and has to find both.
    state.message_store.insert_front(key, std::move(record), /*unread=*/false);
    persist_messages(state);
    state.messages_in_flight.add(key, message);
    try {
      router->handle_outbound(message);
    } catch (...) {
      // Takes the in-flight entry back when the hand-over throws, then rethrows so that the outer
      // catch can log the reason and reply 500.
      state.messages_in_flight.finished(key);
      throw;
    }
    return Reply::ok();
  } catch (const std::exception& error) {
    state.console.log(std::string("LXMF send error: ") + error.what());
    return Reply::error(500, error.what());
  }
}

Reply messages_announce(Context& state) {
  auto router = state.lxmf_router.load();
  auto local = state.local_lxmf_destination.load();
  // Unlike a send, an announce does not look at the reticulum handle; the router and the local
  // destination are enough.
  if (!router || !local) return Reply::error(503, kNotReady);
  try {
    router->announce(local->hash());
    state.console.log("LXMF announce sent");
    return Reply::ok();
  } catch (const std::exception& error) {
    state.console.log(std::string("LXMF announce error: ") + error.what());
    return Reply::error(500, error.what());
  }
}

}  // namespace meshlark::messaging
