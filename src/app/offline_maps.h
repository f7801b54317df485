#pragma once
// The user's own map and terrain files for the offline style: which files a
// render or the live view uses (request over settings), opened, checked and
// registered with the local tile server before anything starts, so a bad
// file fails at once with its German message.
#include <string>

#include "core/animator/config.h"
#include "base/json.h"

namespace lt::app {

// Settings members naming the files ("" = none).
inline constexpr const char* MAP_FILE_SETTING = "offline_map_file";
inline constexpr const char* TERRAIN_FILE_SETTING = "offline_terrain_file";

struct OfflineMapFiles {
    std::string map;      // .pmtiles or .mbtiles with the map; "" = the world map alone
    std::string terrain;  // .pmtiles or .mbtiles with elevations; "" = none
};

// The request's `map_file` and `terrain_file` where present (a blank text
// turns the setting's file off for this request), else the settings'.
OfflineMapFiles offline_map_files(const Json& request, const Json& settings);

// For a configuration on the offline style with an opaque background: opens
// and registers the files and fills cfg.job.offline_map and cfg.job.offline_terrain.
// Other configurations are left alone. Throws maps::MapFileError.
void attach_offline_maps(animator::AnimatorConfig& cfg, const OfflineMapFiles& files);

}  // namespace lt::app
