#pragma once
// The settings document settings.json in the support folder: factory
// defaults, load with fill-up and migration, atomic save, and the active
// Mapbox token. Every operation reads or writes the file anew.
#include <filesystem>
#include <functional>
#include <string>

#include "base/json.h"

namespace lt::app {

// Factory defaults, member order as stored (from the settings tables,
// setting_tables.h).
const Json& DEFAULT_SETTINGS();

// The full document, always complete; never fails (a missing or damaged
// file gives the defaults).
Json load_settings();
Json load_settings(const std::filesystem::path& file);
// Writes atomically under the store's locks (a temporary file unique to the
// writer, then rename); failures reach the caller.
void save_settings(const Json& doc);
void save_settings(const Json& doc, const std::filesystem::path& file);

// Runs one read-modify-write cycle under the settings locks (this process's
// and the lock file's, so other processes wait too): loads, lets `change`
// edit the document, saves, returns the saved document.
Json update_settings(const std::function<void(Json&)>& change);

// Applies a patch: sections merged one level deep, other members replaced;
// timeline events never kept in the animator section.
void apply_settings_patch(Json& doc, const Json& patch);

// The token to use for Mapbox, or "" (force_osm, or not a plausible pk. token).
std::string active_mapbox_token();

}  // namespace lt::app
