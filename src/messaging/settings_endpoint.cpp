#include "messaging/settings_endpoint.h"

#include <exception>

#include "base/hex.h"
#include "base/unicode_text.h"
#include "browse/file_routes.h"
#include "browse/link_pool.h"
#include "browse/mesh_memory.h"
#include "browse/page_dialect.h"
#include "messaging/messaging_startup.h"
#include "messaging/persistence.h"
#include "messaging/times.h"
#include "micron/dialect.h"
#include "web/json_body.h"

namespace meshlark::messaging {
namespace {

bool has_key(const base::Json& body, const char* key) { return body.is_object() && body.contains(key); }

// Hands the propagation node to the running router; the failure's reason, or
// nothing on success.
std::optional<std::string> apply_propagation_node(Context& state, mesh::LXMRouter& router, const std::string& text) {
  try {
    if (text.empty()) {
      router.set_outbound_propagation_node(std::nullopt);
      state.console.log("Propagation node cleared");
      return std::nullopt;
    }
    auto decoded = base::decode_hash(text);
    if (!decoded.bytes) return decoded.error;
    router.set_outbound_propagation_node(*decoded.bytes);
    state.console.log("Propagation node set to " + text);
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

}  // namespace

Reply messages_settings(Context& state, std::mutex& settings_update_lock, const base::Json& body) {
  // Fields that must be text are checked before anything changes.
  std::optional<std::string> display_name;
  std::optional<std::string> propagation_node;
  if (has_key(body, "display_name")) {
    display_name = web::text_field(body, "display_name");
    if (!display_name) return Reply::error(400, "display_name must be text");
  }
  if (has_key(body, "propagation_node")) {
    propagation_node = web::text_field(body, "propagation_node");
    if (!propagation_node) return Reply::error(400, "propagation_node must be text");
  }
  std::optional<int> sync_interval;
  if (has_key(body, base::kSyncIntervalSetting)) {
    sync_interval = base::parse_sync_interval(body[base::kSyncIntervalSetting]);
    if (!sync_interval) return Reply::error(400, kInvalidSyncInterval);
  }
  std::optional<std::string> micron_dialect;
  if (has_key(body, browse::kMicronDialectSetting)) {
    const std::optional<std::string> text = web::text_field(body, browse::kMicronDialectSetting);
    if (!text || !micron::parse_dialect(base::trimmed(*text))) return Reply::error(400, browse::kMicronDialectError);
    micron_dialect = base::trimmed(*text);
  }

  std::optional<std::int64_t> forget_after_days;
  if (has_key(body, browse::kForgetAfterDaysSetting)) {
    forget_after_days = browse::parse_forget_after_days(body[browse::kForgetAfterDaysSetting]);
    if (!forget_after_days) return Reply::error(400, browse::kForgetAfterDaysError);
  }

  std::optional<bool> reuse_links;
  if (has_key(body, browse::kReuseLinksSetting)) {
    reuse_links = browse::parse_reuse_links(body[browse::kReuseLinksSetting]);
    if (!reuse_links) return Reply::error(400, browse::kReuseLinksError);
  }
  std::optional<std::int64_t> max_download_mb;
  if (has_key(body, browse::kMaxDownloadSetting)) {
    max_download_mb = browse::parse_max_download_mb(body[browse::kMaxDownloadSetting]);
    if (!max_download_mb) return Reply::error(400, browse::kMaxDownloadError);
  }

  std::lock_guard update(settings_update_lock);
  base::Json record = state.settings.load_settings();
  if (!record.is_object()) record = state.settings.default_record();

  // The propagation node is the one part the router may refuse: it goes first,
  // so a refused request leaves the settings and messages.json as they were.
  if (propagation_node) {
    std::string text = base::trimmed(*propagation_node);
    if (auto router = state.lxmf_router.load()) {
      if (auto failure = apply_propagation_node(state, *router, text)) {
        return Reply::error(400, kInvalidPropagationNode + *failure);
      }
    }
    record["propagation_node"] = text;
  }

  std::optional<bool> save_messages;
  if (has_key(body, "save_messages")) {
    const bool save = web::truthy(body["save_messages"]);
    save_messages = save;
    record["save_messages"] = save;
    if (save) {
      write_messages_file(state);
    } else {
      remove_messages_file(state);
    }
  }

  if (display_name) {
    std::string name = base::trimmed(*display_name);
    if (!name.empty()) record["display_name"] = name;
  }

  if (micron_dialect) record[browse::kMicronDialectSetting] = *micron_dialect;
  if (forget_after_days) record[browse::kForgetAfterDaysSetting] = *forget_after_days;
  if (reuse_links) record[browse::kReuseLinksSetting] = *reuse_links;
  if (max_download_mb) record[browse::kMaxDownloadSetting] = *max_download_mb;
  if (sync_interval) record[base::kSyncIntervalSetting] = *sync_interval;

  if (save_messages) {
    // Persists that ran since the switch above read the old setting; saving
    // the new one and redoing the switch in one hold of the persist lock
    // settles the file.
    save_settings_switching_persistence(state, record, *save_messages);
  } else {
    state.settings.save_settings(record);
  }
  if (sync_interval) state.message_sync.set_interval(*sync_interval, now_seconds());
  // A new node is collected from as soon as a path to it is known.
  if (propagation_node && !base::trimmed(*propagation_node).empty() && state.lxmf_router.load()) {
    state.message_sync.node_changed();
  }
  // The next announce (the button or an automatic one) carries the name now
  // in the settings, as the settings panel promises.
  if (display_name) {
    if (auto router = state.lxmf_router.load()) {
      router->set_display_name(startup_display_name(record, state.default_display_name));
    }
  }
  return Reply::ok();
}

}  // namespace meshlark::messaging
