// Saving the message store to ~/.meshlark/messages.json and reading it back.
//
// The file holds the whole store, newest first, as one JSON array of records,
// in the layout of base/json_file.h. It is replaced atomically at every write,
// so a crash mid-write leaves the previous file whole. Every write and every
// removal holds the store's persist lock; the message lock is taken only to
// copy the store, never during file I/O.
#pragma once

#include <cstddef>
#include <vector>

#include "messaging/context.h"

namespace meshlark::messaging {

// Writes the whole store when the stored `save_messages` setting is on, and
// does nothing (leaving any file alone) when it is off. A failed write is
// logged as "Error persisting messages: <reason>" and otherwise ignored; a
// data directory that cannot be created throws.
void persist_messages(Context& state);

// The same write without the settings test (persistence just switched on).
void write_messages_file(Context& state);

// Removes the file when it exists; a failure to remove it is ignored.
void remove_messages_file(Context& state);

// Empties the store and removes the file, in one hold of the persist lock,
// whatever the setting, so no persist begun before can write an older
// snapshot after it.
void delete_all_messages(Context& state);

// Saves the settings record and then, in the same hold of the persist lock,
// writes the store (`save_messages` on) or removes the file (off). A persist
// that read the old setting just before the switch can then no longer leave
// a file behind that the new setting disowns, nor miss a record.
void save_settings_switching_persistence(Context& state, const base::Json& settings, bool save_messages);

// Puts the saved records into the store behind those it holds, unless an
// earlier write or removal of the file already did (a request served before
// start-up got this far); returns how many there were. Start-up calls it.
std::size_t load_saved_into_store(Context& state);

// The saved records, in file order: none while the setting is off, or when
// the file is missing, unreadable, malformed or not a list. Entries of the
// list that are not records (objects) are left out.
std::vector<base::Json> load_saved_messages(Context& state);

// Whether the stored settings have persistence switched on.
bool save_messages_setting(const base::Json& settings);

}  // namespace meshlark::messaging
