/*
 * Turns a request and the settings into the map and terrain sources of one job. offline_map_files
 * gathers paths, addresses and limits without opening anything; attach_offline_maps then settles
 * the style, opens what it needs through serve_any or serve_online and writes the results into the
 * configuration. serve_online keeps a process-wide table of recent failures, which
 * attach_offline_maps and free_map_unreachable share, so a failure met by one is answered from
 * memory for the other.
 */
#include "app/offline_maps.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <mutex>

#include "app/jobs.h"
#include "app/media_server.h"
#include "app/paths.h"
#include "base/logger.h"
#include "base/message_json.h"
#include "base/messages.h"
#include "base/text.h"

namespace lt::app {

namespace {

// Text in the request wins even when it is blank, and the setting is then not looked at. A member
// that is null or a number counts as absent and the setting decides.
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

maps::RemoteOptions remote_options(const OfflineMapFiles& files) {
    maps::RemoteOptions o;
    // The options hold a pointer to the shared cache and do not own it.
    o.cache = &maps::shared_tile_cache(app_paths().app_support / "tile_cache", files.cache_limit_bytes);
    o.user_agent = std::string("Lumotrek/") + APP_VERSION;
    return o;
}

// A source that could not be opened is not asked again for this long: the
// interface asks for styles often.
constexpr auto RETRY_AFTER = std::chrono::seconds(30);

maps::TileSource serve_online(const maps::OnlineSource& source, maps::TileRole role, const OfflineMapFiles& files) {
    static std::mutex mu;
    static std::map<std::string, std::pair<std::chrono::steady_clock::time_point, maps::MapFileError>> failed;
    // Role, id and address together name a source. A changed address is therefore tried at once,
    // even while the old one is still marked as failed.
    const std::string key = (role == maps::TileRole::terrain ? "terrain " : "map ") + source.id + " " + source.address;
    {
        std::lock_guard g(mu);
        if (auto it = failed.find(key); it != failed.end()) {
            // A failure at second 0 is thrown again from memory at second 29; from second 30 on
            // the entry is dropped and the source is asked anew. The steady clock keeps this right
            // when the system time is changed.
            if (std::chrono::steady_clock::now() - it->second.first < RETRY_AFTER)
                throw it->second.second;
            failed.erase(it);
        }
    }
    // The lock is released before this point, so a slow source does not hold up callers asking for
    // others. Two threads may thus try the same source at the same time.
    try {
        return serve_remote_tiles(
            key, [&] { return maps::open_remote_tiles(source, role, remote_options(files)); }, role);
    } catch (const maps::MapFileError& e) {
        std::lock_guard g(mu);
        // Another thread may have stored a failure for this key in the meantime; the newer one
        // replaces it and starts the wait again. Other exception types pass through without being
        // remembered.
        failed.insert_or_assign(key, std::make_pair(std::chrono::steady_clock::now(), e));
        throw;
    }
}

// A file, or an address of the network (the user's own source).
maps::TileSource serve_any(const std::string& what, maps::TileRole role, const OfflineMapFiles& files) {
    // Failures of local files do not enter the table, so a corrected file can be used straight
    // away.
    if (!maps::is_web_address(what)) return serve_tiles(what, role);
    maps::OnlineSource own;
    own.id = role == maps::TileRole::terrain ? "user-terrain" : "user-map";
    // An address of 80 bytes becomes 57 bytes and an ellipsis, which is three bytes in UTF-8, so
    // 60 in all. The address itself stays whole.
    own.name = what.size() > 60 ? what.substr(0, 57) + "…" : what;
    own.address = what;
    own.maxzoom = role == maps::TileRole::terrain ? 15 : 14;
    maps::address_kind(own.name, own.address);  // a bad address fails before any request
    return serve_online(own, role, files);
}

// Where a stand-in server keeps each built-in source.
std::string stand_in_path(const std::string& id) {
    if (id == maps::OPENFREEMAP_SOURCE) return "/openfreemap/planet";
    if (id == maps::TERRARIUM_SOURCE) return "/terrarium/{z}/{x}/{y}.png";
    // Any id other than the two above ends here. The row comes before the column in this path,
    // unlike in the terrain path.
    return "/imagery/{z}/{y}/{x}.jpg";
}

}  // namespace

OfflineMapFiles offline_map_files(const Json& request, const Json& settings) {
    OfflineMapFiles f;
    f.map = pick(request, "map_file", settings, MAP_FILE_SETTING);
    f.terrain = pick(request, "terrain_file", settings, TERRAIN_FILE_SETTING);
    // LT_MAP_SOURCES_URL: one stand-in server for all built-in sources
    // (tests, a mirror), below the settings' own addresses.
    const auto stand_in = lt::env("LT_MAP_SOURCES_URL");
    for (const auto& [id, setting] : SOURCE_URL_SETTINGS) {
        std::string url = trim(request_string(settings, setting));
        if (url.empty() && stand_in && !stand_in->empty()) url = *stand_in + stand_in_path(id);
        f.source_urls[id] = url.empty() ? maps::builtin_source(id).address : url;
    }
    const long long mb = request_int(settings, TILE_CACHE_LIMIT_SETTING, DEFAULT_TILE_CACHE_MB);
    // Shifting by 20 turns megabytes into bytes: 2048 becomes 2147483648. A negative setting is
    // raised to 0 first, since the cast would make a huge limit of it.
    f.cache_limit_bytes = static_cast<uint64_t>(std::max(0LL, mb)) << 20;
    const Json& off = settings.is_object() && settings.contains(OFFLINE_ONLY_SETTING) ? settings[OFFLINE_ONLY_SETTING] : Json();
    // True and any number but 0 switch it on; text, null or a missing member leave it off.
    f.offline_only = (off.is_boolean() && off.get<bool>()) || (off.is_number() && off.get<double>() != 0.0);
    f.fallback_offline = request_bool(request, "map_style_fallback", false);
    return f;
}

maps::OnlineSource online_source(const OfflineMapFiles& files, const std::string& id) {
    // Only the address is replaced, so the other details of the built-in source stay in force.
    maps::OnlineSource s = maps::builtin_source(id);
    if (auto it = files.source_urls.find(id); it != files.source_urls.end() && !it->second.empty())
        s.address = it->second;
    return s;
}

std::optional<Msg> attach_offline_maps(animator::AnimatorConfig& cfg, const OfflineMapFiles& files_in) {
    if (!animator::map_style_is_offline(cfg.map.style) || cfg.output.transparent_background) return std::nullopt;
    auto log = logger::get_logger("app");
    if (files_in.fallback_offline && animator::map_style_is_free(cfg.map.style)) {
        // The attempt runs on a copy. If the map opens and the terrain then fails, cfg keeps its
        // old state instead of a half-filled job.
        animator::AnimatorConfig trial = cfg;
        OfflineMapFiles strict = files_in;
        // With the flag cleared the inner call skips this block, so the recursion ends after one
        // level.
        strict.fallback_offline = false;
        try {
            auto notice = attach_offline_maps(trial, strict);
            cfg = std::move(trial);
            return notice;
        } catch (const maps::MapFileError& e) {
            Msg notice("map.free_unusable_offline", {{"why", maps::reason_value(e)}});
            log->warn("{}", notice.de());
            cfg.map.style = animator::OFFLINE_MAP_STYLE;
            // The user's own files are opened again for the offline style. If one of them is the
            // cause, its error now reaches the caller.
            attach_offline_maps(cfg, strict);
            return notice;
        }
    }
    OfflineMapFiles files = files_in;
    std::optional<Msg> notice;
    if (files.offline_only) {
        if (animator::map_style_is_free(cfg.map.style)) {
            log->info("{}", Msg("map.offline_only_style", {{"style", cfg.map.style}}).de());
            cfg.map.style = animator::OFFLINE_MAP_STYLE;
            notice = Msg("map.offline_only_notice");
        }
        // File paths stay. An emptied entry is not replaced by a network source below, because the
        // style is no longer a free one.
        for (std::string* own : {&files.map, &files.terrain})
            if (maps::is_web_address(*own)) {
                log->info("Nur offline: Kartenquelle {} wird nicht genutzt", *own);
                own->clear();
            }
    }
    // Asked after the offline-only step, which may have changed the style; an earlier answer would
    // open network sources in spite of the setting.
    const bool free = animator::map_style_is_free(cfg.map.style);
    if (!files.map.empty()) {
        cfg.job.offline_map = serve_any(files.map, maps::TileRole::map, files);
        log_source("Offline-Karte", files.map, cfg.job.offline_map);
    } else if (free) {
        const bool imagery = animator::map_style_look(cfg.map.style) == maps::StyleLook::imagery;
        const maps::OnlineSource s = online_source(files, imagery ? maps::IMAGERY_SOURCE : maps::OPENFREEMAP_SOURCE);
        cfg.job.offline_map = serve_online(s, maps::TileRole::map, files);
        log_source("Karte", s.address, cfg.job.offline_map);
    }
    // Terrain is decided apart from the map, so a user's map file can go together with the free
    // terrain.
    if (!files.terrain.empty()) {
        cfg.job.offline_terrain = serve_any(files.terrain, maps::TileRole::terrain, files);
        log_source("Offline-Gelände", files.terrain, cfg.job.offline_terrain);
    } else if (free) {
        const maps::OnlineSource s = online_source(files, maps::TERRARIUM_SOURCE);
        cfg.job.offline_terrain = serve_online(s, maps::TileRole::terrain, files);
        log_source("Gelände", s.address, cfg.job.offline_terrain);
    }
    return notice;
}

void add_map_notice(Json& answer, const std::optional<Msg>& notice) {
    if (!notice) return;
    answer["map_notice"] = notice->de();
    add_message_id(answer, *notice, "map_notice");
}

std::string free_map_unreachable(const OfflineMapFiles& files) {
    if (files.offline_only) return "nur offline eingestellt";
    try {
        // The returned source is dropped; what counts is whether opening it throws.
        serve_online(online_source(files, maps::OPENFREEMAP_SOURCE), maps::TileRole::map, files);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace lt::app
