#include "messaging/views.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "base/hex.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "browse/file_routes.h"
#include "browse/link_pool.h"
#include "browse/mesh_memory.h"
#include "browse/node_names.h"
#include "browse/page_dialect.h"
#include "messaging/message_record.h"
#include "messaging/persistence.h"
#include "messaging/sender_verification.h"
#include "messaging/times.h"
#include "web/json_body.h"

namespace meshlark::messaging {
namespace {

// A record field as text: text as itself, missing or null as empty, any
// other value by its JSON form.
std::string field_text(const base::Json& record, const char* key) {
  if (!record.is_object()) return {};
  auto found = record.find(key);
  if (found == record.end() || found->is_null()) return {};
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

// The record's time as whole seconds, truncated toward zero; a value that
// cannot be read as a number counts as 0.
double whole_seconds(const base::Json& record) {
  if (!record.is_object()) return 0;
  auto found = record.find("timestamp");
  if (found == record.end()) return 0;
  double seconds = 0;
  if (found->is_number()) {
    seconds = found->get<double>();
  } else if (found->is_boolean()) {
    seconds = found->get<bool>() ? 1 : 0;
  } else if (found->is_string()) {
    const std::string text = base::trimmed(found->get<std::string>());
    char* end = nullptr;
    seconds = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || text.find_first_of("xXpP") != std::string::npos)
      seconds = 0;
  }
  if (!std::isfinite(seconds)) return 0;
  return std::trunc(seconds);
}

bool needs_dest_name(const base::Json& record) {
  if (stored_direction(record) != Direction::outbound) return false;
  if (field_text(record, "dest_hash").empty()) return false;
  auto found = record.find("dest_name");
  return found == record.end() || !web::truthy(*found);
}

}  // namespace

web::Params message_item(const base::Json& record) {
  const bool inbound = stored_direction(record) == Direction::inbound;
  web::Params item = web::Params::object();
  const base::Json id = record.is_object() && record.contains("id") ? record["id"] : base::Json("");
  item["dom_id"] = "msg-" + field_text(record, "id");
  item["id_js"] = web::script_json(id);
  item["direction"] = field_text(record, "direction");
  item["inbound"] = inbound;
  if (inbound) {
    const std::string name = field_text(record, "source_name");
    const std::string hash = field_text(record, "source_hash");
    item["from"] = name.empty() ? std::string("Unknown") : name;
    item["hash_short"] = base::first_chars(hash, 16) + "\u2026";
    item["direction_label"] = "\u2190 inbound";
    item["reply_href"] = "/messages/compose?to=" + web::query_encode(hash);
    item["unverified"] = !record_verified(record);
  } else {
    item["from"] = "You \u2192 " + field_text(record, "dest_name");
    item["hash_short"] = base::first_chars(field_text(record, "dest_hash"), 16) + "\u2026";
    item["direction_label"] = field_text(record, "method") == "propagated" ? "outbound (via prop. node)" : "outbound";
  }
  item["state"] = field_text(record, "state");
  item["time"] = web::timestamp_fmt(whole_seconds(record));
  item["title"] = field_text(record, "title");
  item["content"] = field_text(record, "content");
  return item;
}

namespace {

// The Sync button's label for a state.
std::string sync_button_label(mesh::PropagationSync::State state) {
  using State = mesh::PropagationSync::State;
  switch (state) {
    case State::path: return "\u21C5 Finding path\u2026";
    case State::connecting: return "\u21C5 Connecting\u2026";
    case State::receiving: return "\u21C5 Receiving\u2026";
    case State::done: return "\u21C5 Synced \u2713";
    case State::failed: return "\u21C5 Sync failed";
    case State::idle: break;
  }
  return "\u21C5 Sync";
}

// The line beside the Sync button: how the last download went.
std::string sync_summary(const SyncReport& report) {
  if (!report.last_sync) return "";
  std::string line = "Last sync " + web::timestamp_fmt(std::trunc(*report.last_sync));
  if (report.error) return line + " failed: " + *report.error;
  const std::size_t received = report.received.value_or(0);
  return line + ": " +
         (received == 0 ? std::string("no new messages")
                        : std::to_string(received) + (received == 1 ? " new message" : " new messages"));
}

std::string hops_text(const std::optional<int>& hops) {
  if (!hops) return "no path";
  return std::to_string(*hops) + (*hops == 1 ? " hop" : " hops");
}

}  // namespace

web::Params sync_params(const SyncReport& report) {
  web::Params sync = web::Params::object();
  sync["state"] = sync_state_name(report.state);
  sync["label"] = sync_button_label(report.state);
  sync["summary"] = sync_summary(report);
  sync["failed"] = report.error.has_value();
  return sync;
}

web::Params propagation_node_items(Context& state) {
  auto reticulum = state.reticulum.load();
  web::Params items = web::Params::array();
  for (const auto& node : state.propagation_nodes.snapshot_newest_first()) {
    std::optional<int> hops;
    if (reticulum) {
      try {
        if (auto bytes = base::hex_decode(node.hash)) hops = reticulum->hops_to(*bytes);
      } catch (const std::exception&) {
      }
    }
    web::Params item = web::Params::object();
    item["name"] = node.name.empty() ? std::string("unnamed") : node.name;
    item["hash"] = node.hash;
    item["hash_js"] = web::script_string(node.hash);
    item["last_heard"] = web::timestamp_fmt(std::trunc(node.last_heard));
    item["hops"] = hops_text(hops);
    item["accepts"] = node.accepts_messages;
    item["stamp_cost"] = node.stamp_cost;
    items.push_back(std::move(item));
  }
  return items;
}

web::Params messages_page_params(Context& state) {
  auto local = state.local_lxmf_destination.load();
  const std::string own_address = local ? base::hexrep(local->hash()) : std::string();

  // Senders whose identity reached the stack without an announce (a path
  // response) have their messages checked here.
  verify_known_senders(state);
  auto entries = state.message_store.mark_read_and_copy();
  for (auto& entry : entries) {
    if (!needs_dest_name(entry.record)) continue;
    const std::string name =
        browse::_resolve_peer_name(state.discovered_peers, state.reticulum, field_text(entry.record, "dest_hash"));
    state.message_store.update(entry.key, [&name](MessageStore::Record& record) { record["dest_name"] = name; });
    entry.record["dest_name"] = name;
  }

  web::Params params = web::Params::object();
  params["title"] = "Messages";
  params["current_addr"] = "";
  params["my_lxmf_addr"] = own_address;
  const base::Json settings = state.settings.load_settings();
  params["save_messages"] = save_messages_setting(settings);
  params["micron_standard"] = browse::dialect_setting(settings) == micron::MicronDialect::kStandard;
  params["forget_after_days"] = std::to_string(browse::forget_after_days_setting(settings));
  params["reuse_links"] = browse::reuse_links_setting(settings);
  params["max_download_mb"] = std::to_string(browse::max_download_mb(settings));
  params["sync_interval_minutes"] = base::sync_interval_minutes(settings);
  SyncReport report;
  if (auto router = state.lxmf_router.load()) report = state.message_sync.report(*router, now_seconds());
  params["sync"] = sync_params(report);
  web::Params nodes = propagation_node_items(state);
  params["has_propagation_nodes"] = !nodes.empty();
  params["propagation_nodes"] = std::move(nodes);
  web::Params items = web::Params::array();
  for (const auto& entry : entries) items.push_back(message_item(entry.record));
  params["has_messages"] = !items.empty();
  params["messages"] = std::move(items);
  return params;
}

web::Params messages_compose_params(Context& state, const std::string& prefill_to) {
  web::Params params = web::Params::object();
  params["title"] = "Compose";
  params["current_addr"] = "";
  params["prefill_to"] = prefill_to;
  web::Params peers = web::Params::array();
  const auto session = state.discovered_peers.snapshot_newest_first();
  for (const auto& peer : session) {
    web::Params item = web::Params::object();
    item["name"] = peer.name.empty() ? std::string("unnamed") : peer.name;
    item["hash_short"] = base::first_chars(peer.hash, 20) + "\u2026";
    item["hash_js"] = web::script_string(peer.hash);
    peers.push_back(std::move(item));
  }
  params["has_peers"] = !peers.empty();
  params["peers"] = std::move(peers);
  // Peers heard in earlier runs and not yet this session, with how long ago.
  const auto now = std::chrono::system_clock::now();
  const auto days = browse::forget_after_days_setting(state.settings.load_settings());
  web::Params before = web::Params::array();
  for (const auto& peer : state.remembered_peers.heard_before(session, browse::forget_cutoff(days, now))) {
    web::Params item = web::Params::object();
    item["name"] = peer.name.empty() ? std::string("unnamed") : peer.name;
    item["hash_short"] = base::first_chars(peer.hash, 20) + "\u2026";
    item["hash_js"] = web::script_string(peer.hash);
    item["age"] = browse::age_text(peer.last_heard, now);
    before.push_back(std::move(item));
  }
  params["has_peers_before"] = !before.empty();
  params["has_peer_picker"] = !session.empty() || !before.empty();
  params["peers_before"] = std::move(before);
  return params;
}

void messages_page(Context& state, web::Response& response) {
  web::reply_view(response, state.view_globals, "messages", messages_page_params(state));
}

void messages_compose(Context& state, const web::Request& request, web::Response& response) {
  const std::string prefill = request.has_param("to") ? request.get_param_value("to") : std::string();
  web::reply_view(response, state.view_globals, "compose", messages_compose_params(state, prefill));
}

}  // namespace meshlark::messaging
