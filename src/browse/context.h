// What the browsing side works with: handed to its routes, views and
// listeners by the composition root, which owns every object named here and
// keeps them alive for the life of the process. Each table has its own lock.
#pragma once

#include "base/console.h"
#include "base/one_shot_event.h"
#include "base/paths.h"
#include "base/published.h"
#include "base/settings_store.h"
#include "browse/fetch_tracker.h"
#include "browse/identify_choices.h"
#include "browse/link_pool.h"
#include "browse/remembered_sightings.h"
#include "browse/sighting_table.h"
#include "mesh/reticulum.h"
#include "web/view_globals.h"

namespace meshlark::browse {

struct Context {
  base::Console& console;
  const base::Paths& paths;       // the bookmarks file, the mesh memory's files
  base::SettingsStore& settings;  // the Micron dialect, forget_after_days
  // Written once by mesh start-up, read by request threads.
  base::Published<mesh::Reticulum>& reticulum;
  base::OneShotEvent& rns_ready;
  SightingTable& discovered_nodes;
  SightingTable& discovered_peers;
  const web::ViewGlobals& view_globals;
  // Heard in earlier runs (mesh_memory.h): the "Heard before" lists.
  RememberedSightings& remembered_nodes;
  RememberedSightings& remembered_peers;
  FetchTracker& fetches;  // the fetches the user is waiting for
  // The nodes to identify to, and the identity shown to them: the LXMF
  // identity, written once by messaging start-up.
  IdentifyChoices& identify_choices;
  base::Published<const mesh::Identity>& lxmf_identity;
  LinkPool& links;  // links kept open to nodes for the next request
};

}  // namespace meshlark::browse
