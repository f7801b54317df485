#pragma once
// The map and terrain sources of our own style: the user's own files or
// web addresses (request over settings), and for the free styles the free
// sources of the network. All are opened, checked and registered with the
// local tile server before anything starts, so a bad file or a source that
// cannot be reached fails at once with its German message.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/animator/config.h"
#include "core/maps/online_sources.h"
#include "base/json.h"
#include "base/messages.h"

namespace lt::app {

// Settings members naming the files or addresses ("" = none).
inline constexpr const char* MAP_FILE_SETTING = "offline_map_file";
inline constexpr const char* TERRAIN_FILE_SETTING = "offline_terrain_file";
// The built-in sources' addresses ("" = as published; tests point them at a
// local server), the cache's size limit, and "offline only".
inline constexpr const char* SOURCE_URL_SETTINGS[][2] = {
    {maps::OPENFREEMAP_SOURCE, "map_source_openfreemap"},
    {maps::TERRARIUM_SOURCE, "map_source_terrarium"},
    {maps::IMAGERY_SOURCE, "map_source_imagery"},
};
inline constexpr const char* TILE_CACHE_LIMIT_SETTING = "tile_cache_limit_mb";
inline constexpr int DEFAULT_TILE_CACHE_MB = 2048;
inline constexpr const char* OFFLINE_ONLY_SETTING = "force_osm";

struct OfflineMapFiles {
    std::string map;      // file or http(s) address with the map; "" = the style's own
    std::string terrain;  // file or http(s) address with elevations; "" = the style's own
    // Built-in source id → address in use.
    std::map<std::string, std::string> source_urls;
    uint64_t cache_limit_bytes = uint64_t{DEFAULT_TILE_CACHE_MB} << 20;
    bool offline_only = false;
    // The request's `map_style_fallback`: the free style stands in for one
    // that cannot draw (no token), so a free source that cannot be reached
    // gives the offline style instead of a failure.
    bool fallback_offline = false;
};

// The request's `map_file` and `terrain_file` where present (a blank text
// turns the setting's file off for this request), else the settings'; the
// sources' addresses and the cache from the settings.
OfflineMapFiles offline_map_files(const Json& request, const Json& settings);

// The built-in source `id` with the address in use.
maps::OnlineSource online_source(const OfflineMapFiles& files, const std::string& id);

// For a configuration on one of our own styles with an opaque background:
// opens and registers its sources and fills cfg.job.offline_map and
// cfg.job.offline_terrain. With "offline only" a free style becomes the
// offline style and no address of the network is used. Other
// configurations are left alone. Throws maps::MapFileError.
// When a free style gave way to the embedded offline map (offline only, or
// the stand-in that fell back), answers the notice saying why, for the user
// to read (it is logged too).
std::optional<Msg> attach_offline_maps(animator::AnimatorConfig& cfg, const OfflineMapFiles& files);

// Adds the notice to a bridge answer: `map_notice` (German) with
// `map_notice_id` and `map_notice_args`; nothing without one.
void add_map_notice(Json& answer, const std::optional<Msg>& notice);

// Opens and registers the free streets map (within 5 s): "" when it
// answers, else why not (German), for the choice of the default style.
std::string free_map_unreachable(const OfflineMapFiles& files);

}  // namespace lt::app
