#include "app/offline_maps.h"

#include <spdlog/spdlog.h>

#include "app/jobs.h"
#include "app/media_server.h"
#include "base/logger.h"
#include "base/text.h"

namespace lt::app {

namespace {

std::string pick(const Json& request, const char* request_key, const Json& settings, const char* setting_key) {
    if (request.is_object() && request.contains(request_key) && request[request_key].is_string())
        return trim(request[request_key].get<std::string>());
    return trim(request_string(settings, setting_key));
}

void log_source(const char* what, const std::string& path, const maps::TileSource& s) {
    logger::get_logger("app")->info("{}: {} ({}, {}, Zoom {}–{}, Kacheln {} px)", what, path,
                                    maps::tile_kind_name(s.kind), maps::tile_format_name(s.format), s.minzoom,
                                    s.maxzoom, s.tile_size);
}

}  // namespace

OfflineMapFiles offline_map_files(const Json& request, const Json& settings) {
    return {pick(request, "map_file", settings, MAP_FILE_SETTING),
            pick(request, "terrain_file", settings, TERRAIN_FILE_SETTING)};
}

void attach_offline_maps(animator::AnimatorConfig& cfg, const OfflineMapFiles& files) {
    if (!animator::map_style_is_offline(cfg.map.style) || cfg.output.transparent_background) return;
    if (!files.map.empty()) {
        cfg.job.offline_map = serve_tiles(files.map, maps::TileRole::map);
        log_source("Offline-Karte", files.map, cfg.job.offline_map);
    }
    if (!files.terrain.empty()) {
        cfg.job.offline_terrain = serve_tiles(files.terrain, maps::TileRole::terrain);
        log_source("Offline-Gelände", files.terrain, cfg.job.offline_terrain);
    }
}

}  // namespace lt::app
