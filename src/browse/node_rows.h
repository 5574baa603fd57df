// The nodes view's rows, written straight into the page: one pass over the
// records, escaping as it goes, with no per-row parameters built first (a
// busy mesh lists thousands of nodes, and the template engine would copy
// every row's values twice).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "browse/remembered_sightings.h"
#include "browse/sighting_table.h"

namespace meshlark::browse {

// Appends one table row per node, in the order given: the name (or
// "unnamed node"), the first 20 characters of the hash and "…", the times of
// day of the first and last sighting ("%H:%M:%S", local), the announce count
// and the "Visit" link to the node's index page.
void append_node_rows(std::string& out, const std::vector<SightingRecord>& nodes, std::size_t limit);

// Appends one table row per node heard in an earlier run: the name, the
// shortened hash, how long before `now` it was last heard (age_text), and
// the "Visit" link.
void append_heard_before_rows(std::string& out, const std::vector<RememberedSighting>& nodes, LocalTime now,
                              std::size_t limit);

}  // namespace meshlark::browse
