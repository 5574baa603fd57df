// Messaging start-up: settings, identity, router, delivery destination,
// inbound callback, propagation node, saved messages, address lines.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "mesh/lxmf.h"
#include "messaging/context.h"

namespace meshlark::messaging {

// Runs on the main thread during mesh start-up; publishes the state's
// lxmf_router, then local_lxmf_destination. Errors it does not handle
// (identity file, directories, the router's creation or registration) end
// start-up.
void start_messaging(Context& state, mesh::MeshProvider& provider, const std::shared_ptr<mesh::Reticulum>& reticulum);

// The display name to register: the stored one when the settings hold the
// key (even empty), else `default_name`.
std::string startup_display_name(const base::Json& settings, const std::string& default_name);
// The propagation node text: the stored one when not empty, else the
// command line's when not empty, else empty.
std::string startup_propagation_node(const base::Json& settings, const std::optional<std::string>& command_line);

// Copies the legacy identity file to `target` with its permission bits and
// access and modification times, through a temporary file renamed into
// place, so `target` appears whole or not at all. Throws on failure.
void copy_identity_file(const std::filesystem::path& legacy, const std::filesystem::path& target);

}  // namespace meshlark::messaging
