// POST /messages/settings: message persistence, display name, propagation node.
#pragma once

#include <mutex>

#include "app/state.h"
#include "messaging/reply.h"

namespace meshlark::messaging {

// Applies the keys present in `body` to the stored settings record and saves
// it. Holds `settings_update_lock` throughout, so concurrent updates never
// lose each other's change; inside it the messages file is written or removed
// under the persist lock. A propagation node that cannot be decoded, or that
// the running router refuses, replies 400 and saves nothing (a change to the
// messages file stays done).
Reply messages_settings(app::State& state, std::mutex& settings_update_lock, const app::Json& body);

inline constexpr const char* kInvalidPropagationNode = "Invalid propagation node hash: ";

}  // namespace meshlark::messaging
