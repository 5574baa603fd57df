// POST /messages/settings: message persistence, display name, propagation
// node, and the Micron dialect pages are read in (web/page_dialect.h).
#pragma once

#include <mutex>

#include "messaging/context.h"
#include "messaging/reply.h"

namespace meshlark::messaging {

// Applies the keys present in `body` to the stored settings record and saves
// it. Holds `settings_update_lock` throughout, so concurrent updates never
// lose each other's change; inside it the messages file is written or removed
// under the persist lock. A propagation node that cannot be decoded, or that
// the running router refuses, replies 400 and saves nothing (a change to the
// messages file stays done); so does a micron_dialect other than "meshlark"
// or "standard", before anything changes.
Reply messages_settings(Context& state, std::mutex& settings_update_lock, const base::Json& body);

inline constexpr const char* kInvalidPropagationNode = "Invalid propagation node hash: ";

}  // namespace meshlark::messaging
