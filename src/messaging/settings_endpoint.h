// POST /messages/settings: message persistence, display name, propagation
// node, how often messages are collected from it (sync_interval_minutes),
// the Micron dialect pages are read in (web/page_dialect.h), and the largest
// file download (max_download_mb, browse/file_routes.h).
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
// or "standard", a sync_interval_minutes that is not a whole number of
// minutes from 0 up, and a max_download_mb that is not a whole number from 1
// to 4096, before anything changes.
Reply messages_settings(Context& state, std::mutex& settings_update_lock, const base::Json& body);

inline constexpr const char* kInvalidPropagationNode = "Invalid propagation node hash: ";
inline constexpr const char* kInvalidSyncInterval =
    "Sync interval must be a whole number of minutes, 0 or more (0 turns automatic syncing off).";

}  // namespace meshlark::messaging
