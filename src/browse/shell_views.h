// The render parameters of the shell's own views: home ("welcome"), nodes,
// bookmarks and about. The routes live in shell_routes.cpp; /go renders the
// home view through render_home().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "browse/bookmarks.h"
#include "browse/context.h"
#include "browse/remembered_sightings.h"
#include "browse/sighting_table.h"
#include "web/template.h"

namespace meshlark::browse {

// One entry of the built-in node directory shown on the home view.
struct DirectoryEntry {
  std::string name;
  std::string hash;  // 32 lower-case hex digits, or empty when no hash is known
  std::string description;
  std::vector<std::string> tags;
};

// The built-in node directory, in display order.
extern const std::vector<DirectoryEntry> NODE_DIRECTORY;

// The home view's parameters: empty title and current address, and
// `starter_nodes` made from `directory` (each entry with its fields plus
// `href` and `hash_short` for an entry with a hash).
web::Params home_params(const std::vector<DirectoryEntry>& directory = NODE_DIRECTORY);
// The whole home view document, as GET / answers it.
web::Document render_home(const Context& state);

// How many rows of each list the nodes view shows unless asked for all.
inline constexpr std::size_t kNodesShown = 500;
inline constexpr const char* kShowAllNodesHref = "/nodes?all=1";

// The nodes view's parameters for `nodes` (this session's, already newest
// sighting first) and `heard_before` (remembered from earlier runs, not
// heard again, newest first): the rows of each list written as HTML
// (node_rows.h), the newest kNodesShown of each unless `show_all`, with the
// ages of the remembered ones as seen at `now`.
web::Params nodes_params(const std::vector<SightingRecord>& nodes,
                         const std::vector<RememberedSighting>& heard_before = {}, LocalTime now = {},
                         bool show_all = false, std::int64_t forget_after_days = 30);

// The bookmarks view's parameters for `bookmarks`.
web::Params bookmarks_params(const std::vector<Bookmark>& bookmarks);

// The about view's parameters.
web::Params about_params();

}  // namespace meshlark::browse
