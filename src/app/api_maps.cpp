// The map styles at the bridge: the interface's live view draws with the same
// style as the renders (the offline style with the user's map and terrain
// files), and the settings check a chosen file before it is kept.
#include "app/api.h"
#include "app/jobs.h"
#include "app/offline_maps.h"
#include "app/paths.h"
#include "app/settings.h"
#include "core/animator/config.h"
#include "core/animator/page.h"
#include "core/maps/tile_source.h"

namespace lt::app {

namespace {

// animator_map_style({map_style, map_file?, terrain_file?, enable_terrain?,
// exaggeration?, map_style_fallback?}) -> {ok, style, map_style, map_notice?}:
// the Mapbox style URL, or the offline style document with its tiles on the
// loopback server; map_style is the style drawn (the offline map where a
// free one gave way, map_notice saying why).
Json map_style(Api&, const Json& args) {
    return guarded([&]() -> Json {
        Json req = arg(args, 0, Json::object());
        if (!req.is_object()) req = Json::object();
        animator::AnimatorConfig cfg;
        cfg.map.style = animator::resolve_map_style(request_string(req, "map_style", animator::OFFLINE_MAP_STYLE));
        cfg.map.enable_terrain = request_bool(req, "enable_terrain", true);
        if (auto it = req.find("exaggeration"); it != req.end() && it->is_number()) cfg.map.exaggeration = *it;
        const std::optional<Msg> notice = attach_offline_maps(cfg, offline_map_files(req, load_settings()));
        Json out = ok_result(Json{{"style", animator::map_style_value(cfg)}, {"map_style", cfg.map.style}});
        add_map_notice(out, notice);
        return out;
    });
}

// settings_map_file_info(path, role = "map") -> {ok, kind, format, minzoom,
// maxzoom, bounds, name}: what the file holds, or why it cannot be used.
Json map_file_info(Api&, const Json& args) {
    return guarded([&]() -> Json {
        const std::string path = arg_string(args, 0);
        const bool terrain = arg_string(args, 1, "map") == "terrain";
        const maps::TileRole role = terrain ? maps::TileRole::terrain : maps::TileRole::map;
        auto archive = maps::open_tile_archive(path, terrain ? "Geländedatei" : "Kartendatei");
        const maps::TileSource s = maps::describe_tiles(*archive, role);
        Json bounds = nullptr;
        if (s.bounds) bounds = {(*s.bounds)[0], (*s.bounds)[1], (*s.bounds)[2], (*s.bounds)[3]};
        return ok_result(Json{{"kind", maps::tile_kind_name(s.kind)},
                              {"format", maps::tile_format_name(s.format)},
                              {"minzoom", s.minzoom},
                              {"maxzoom", s.maxzoom},
                              {"bounds", bounds},
                              {"tile_size", s.tile_size},
                              {"name", archive->info().name}});
    });
}

// ui_map_library() -> {ok, script_url, css_url, local}: where the window's
// own maps (geotagger, inspector, route builder) load the map library from;
// a page on the loopback bridge uses the bridge's copy instead.
Json ui_map_library(Api&, const Json&) {
    return guarded([&]() -> Json {
        const animator::MapboxGlAssets a = animator::mapbox_gl_assets(resources_root());
        return ok_result(Json{{"script_url", a.script_url}, {"css_url", a.css_url}, {"local", a.local}});
    });
}

}  // namespace

void register_map_methods(MethodTable& t) {
    t["animator_map_style"] = map_style;
    t["settings_map_file_info"] = map_file_info;
    t["ui_map_library"] = ui_map_library;
}

}  // namespace lt::app
