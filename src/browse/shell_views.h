// The render parameters of the shell's own views: home ("welcome"), nodes,
// bookmarks and about. The routes live in shell_routes.cpp; /go renders the
// home view through render_home().
#pragma once

#include <string>
#include <vector>

#include "browse/context.h"
#include "browse/sighting_table.h"
#include "browse/bookmarks.h"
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

// The nodes view's parameters for `nodes` (already newest sighting first):
// rows with times of day "%H:%M:%S" in the local zone.
web::Params nodes_params(const std::vector<SightingRecord>& nodes);

// The bookmarks view's parameters for `bookmarks`.
web::Params bookmarks_params(const std::vector<Bookmark>& bookmarks);

// The about view's parameters.
web::Params about_params();

}  // namespace meshlark::browse
