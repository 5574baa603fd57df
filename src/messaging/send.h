// Sending messages and announcing the own delivery destination.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "messaging/context.h"
#include "messaging/message_store.h"
#include "messaging/reply.h"

namespace meshlark::messaging {

// How a send waits for a path to an unknown recipient, and where it reads the
// time: `path_polls` polls of has_path with `sleep(poll_interval)` after each
// that finds none (about 10 s in all by default). Tests pass their own.
struct SendOptions {
  int path_polls = 100;
  std::chrono::milliseconds poll_interval{100};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleep the calling thread
  std::function<double()> now;                           // empty: the system clock

  void pause() const;
  double current_time() const;
};

// POST /messages/send with the parsed JSON `body` (an empty object when the
// request had none). Replies 200 once the router has the message, or the
// error of the first check that fails.
Reply messages_send(Context& state, const base::Json& body, const SendOptions& options = {});

// POST /messages/announce.
Reply messages_announce(Context& state);

// The state callbacks of one outgoing message, bound to its record by `key`
// and to the recipient text: set "sent" / "failed" on the record when it is
// still in the store, persist, log. Run on router threads; never throw.
void _on_sent(Context& state, MessageStore::Key key, const std::string& recipient);
void _on_failed(Context& state, MessageStore::Key key, const std::string& recipient);

inline constexpr const char* kNotReady = "LXMF not ready";
inline constexpr const char* kRecipientRequired = "Recipient address is required";
inline constexpr const char* kMessageEmpty = "Message cannot be empty";
inline constexpr const char* kInvalidDestination = "Invalid destination hash";
inline constexpr const char* kIdentityUnknown =
    "Could not resolve identity for this address. The peer may not have announced yet. Try sending via "
    "propagation node instead.";

}  // namespace meshlark::messaging
