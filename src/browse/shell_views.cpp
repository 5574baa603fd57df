/*
 * Builds the parameter objects that the shell's templates are filled from. Most functions here
 * only turn their arguments into a web::Params, so a view can be checked without a server;
 * render_home goes one step further and renders the document. The templates get ready-made flags,
 * counts, links and captions. For the nodes view they also get the table rows as finished HTML,
 * written by the node_rows functions.
 */
#include "browse/shell_views.h"

#include <chrono>
#include <ctime>

#include "base/version.h"
#include "browse/node_rows.h"

namespace meshlark::browse {
namespace {

// The first `count` characters of `text`, then "…". Hashes are ASCII; a
// multi-byte character is never cut in half all the same.
std::string shortened(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  std::size_t characters = 0;
  while (end < text.size() && characters < count) {
    auto lead = static_cast<unsigned char>(text[end]);
    // The lead byte tells how many bytes a UTF-8 character takes: 0xC3, which starts "é", gives 2.
    // A stray continuation byte (0x80 to 0xBF) counts as one character of one byte, so the loop
    // moves forward on malformed text too.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Clamped because a sequence broken off at the end of the text would otherwise carry the
    // position past it.
    end = std::min(text.size(), end + length);
    ++characters;
  }
  return text.substr(0, end) + "\u2026";
}

}  // namespace

// Two community entries without a published destination hash: they are shown
// dimmed with the chip "hash unknown" until a real hash is filled in.
const std::vector<DirectoryEntry> NODE_DIRECTORY = {
    {"Reticulum Testnet",
     "",
     "The public test network run by the Reticulum community; Nomad Network nodes reachable through it show up "
     "in the Nodes tab as they announce.",
     {"community", "testnet"}},
    {"Distributed Backbone",
     "",
     "Community-hosted Reticulum entry points that join local meshes into one wide-area network.",
     {"community", "backbone"}},
};

web::Params home_params(const std::vector<DirectoryEntry>& directory) {
  web::Params starter_nodes = web::Params::array();
  for (const auto& entry : directory) {
    web::Params node = web::Params::object();
    node["name"] = entry.name;
    node["hash"] = entry.hash;
    node["description"] = entry.description;
    node["tags"] = entry.tags;
    // An entry without a hash still gets both keys, as empty strings, so the template can test
    // them for every entry.
    node["href"] = entry.hash.empty() ? std::string() : web::page_href(entry.hash);
    // A 32-digit hash appears as its first 20 digits and the ellipsis.
    node["hash_short"] = entry.hash.empty() ? std::string() : shortened(entry.hash, 20);
    starter_nodes.push_back(std::move(node));
  }
  web::Params params = web::Params::object();
  params["title"] = "";
  params["current_addr"] = "";
  params["starter_nodes"] = std::move(starter_nodes);
  return params;
}

web::Document render_home(const Context& state) {
  return render_document(state.view_globals, "welcome", home_params());
}

web::Params nodes_params(const std::vector<SightingRecord>& nodes, const std::vector<RememberedSighting>& heard_before,
                         LocalTime now, bool show_all, std::int64_t forget_after_days) {
  // The limit applies to each list separately. With 600 session nodes and 10 remembered ones it is
  // 500, or 610 when all are asked for; the sum is at least as long as either list, so neither is
  // cut.
  const std::size_t limit = show_all ? nodes.size() + heard_before.size() : kNodesShown;
  std::string rows;
  append_node_rows(rows, nodes, limit);
  std::string before_rows;
  append_heard_before_rows(before_rows, heard_before, now, limit);
  web::Params params = web::Params::object();
  params["current_addr"] = "";
  params["is_bookmarked"] = false;
  params["has_any_nodes"] = !nodes.empty() || !heard_before.empty();
  params["has_nodes"] = !nodes.empty();
  // Counts cover the whole list, not just the rows written, so the view can give the true total
  // beside a shortened table.
  params["node_count"] = nodes.size();
  params["one_node"] = nodes.size() == 1;
  params["node_rows_html"] = std::move(rows);
  // Compared with the limit in force rather than kNodesShown, so this is false once every row is
  // shown.
  params["nodes_limited"] = nodes.size() > limit;
  params["nodes_shown"] = kNodesShown;
  params["show_all_href"] = kShowAllNodesHref;
  params["has_heard_before"] = !heard_before.empty();
  params["heard_before_count"] = heard_before.size();
  params["one_heard_before"] = heard_before.size() == 1;
  params["heard_before_rows_html"] = std::move(before_rows);
  params["heard_before_limited"] = heard_before.size() > limit;
  params["forget_after_days"] = forget_after_days;
  return params;
}

web::Params bookmarks_params(const std::vector<Bookmark>& bookmarks) {
  web::Params items = web::Params::array();
  for (const auto& bookmark : bookmarks) {
    web::Params item = web::Params::object();
    item["addr"] = bookmark.addr;
    item["label"] = bookmark.label;
    // An empty label falls back to the address, so that each link has something to show.
    item["caption"] = bookmark.label.empty() ? bookmark.addr : bookmark.label;
    item["href"] = web::page_href(bookmark.addr);
    // The address is escaped separately as a script string, because it ends up inside JavaScript
    // and not only in HTML text.
    item["addr_js"] = web::script_string(bookmark.addr);  // for the remove button's handler
    items.push_back(std::move(item));
  }
  web::Params params = web::Params::object();
  params["title"] = "Bookmarks";
  params["current_addr"] = "";
  params["bookmarks"] = std::move(items);
  return params;
}

web::Params about_params() {
  web::Params params = web::Params::object();
  params["title"] = "About";
  params["current_addr"] = "";
  params["version"] = base::kVersion;  // the banner's version
  return params;
}

}  // namespace meshlark::browse
