// The interface's live view: the very page a render would load, built from
// the same request the render start takes, and the page calls of any frame
// of a route video (the render's own frame call), so the live view shows
// what the video will show. The page calls come ready to run, named by the
// page protocol (core/pages/page_protocol.h); the bridge method names keep
// the word "preview" the interface knows them by.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <variant>

#include "app/api.h"
#include "app/offline_maps.h"
#include "app/api_heightanim.h"
#include "app/api_renders.h"
#include "app/api_tourmap.h"
#include "app/jobs.h"
#include "app/paths.h"
#include "app/settings.h"
#include "core/animator/frame_call.h"
#include "core/animator/live_view.h"
#include "core/animator/tourmap.h"
#include "core/gpx/gpx.h"
#include "core/heightanim/heightanim.h"
#include "core/media/capture.h"
#include "core/media/render_scale.h"
#include "core/pages/page_protocol.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

constexpr const char* NO_TRACK = "GPX-Datei fehlt oder existiert nicht";

Json request_of(const Json& args) {
    Json req = arg(args, 0, Json::object());
    return req.is_object() ? req : Json::object();
}

// The track of a request, or nullopt when it is not an existing file.
std::optional<fs::path> request_track(const Json& req) {
    fs::path p = request_string(req, "gpx_path");
    std::error_code ec;
    if (p.empty() || !fs::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

// The map library the page loads. A page served over the loopback HTTP
// bridge cannot load file:// scripts, so it names its own copy; only a
// loopback address of plain URL characters is taken, since it is written
// into the page.
animator::MapboxGlAssets map_library(const Json& options) {
    animator::MapboxGlAssets assets = animator::mapbox_gl_assets(resources_root());
    const std::string base = options.is_object() ? request_string(options, "map_library_base") : "";
    if (base.empty()) return assets;
    static const std::regex loopback(R"(^http://(127\.0\.0\.1|localhost):[0-9]{1,5}/[A-Za-z0-9_\-./]*/$)");
    if (!std::regex_match(base, loopback) || base.find("..") != std::string::npos)
        throw Error(Msg("render.invalid_map_library_url"));
    assets.script_url = base + "mapbox-gl.js";
    assets.css_url = base + "mapbox-gl.css";
    assets.local = false;
    return assets;
}

// `notice`: why a free style gave way to the offline map, when it did.
animator::AnimatorConfig route_config(const Json& req, const fs::path& track, std::optional<Msg>* notice = nullptr) {
    const Json settings = load_settings();
    animator::AnimatorConfig cfg =
        render_config(req, track, fs::path(), {}, render_encoding(settings, false), false, active_mapbox_token());
    // The free styles' sources, as the render draws them.
    if (animator::map_style_is_free(cfg.map.style)) {
        auto why = attach_offline_maps(cfg, offline_map_files(req, settings));
        if (notice) *notice = std::move(why);
    }
    return cfg;
}

// The page draws the embedded offline map (not a free map of the network).
bool embedded_map(const animator::AnimatorConfig& cfg) {
    return animator::resolve_map_style(cfg.map.style) == animator::OFFLINE_MAP_STYLE;
}

// Scrubbing asks for many frames of one track in a row; the prepared track
// of the last request is kept while its file and the settings that shape it
// stay the same.
struct TrackCache {
    std::mutex mu;
    std::string key;
    std::shared_ptr<const animator::PreparedTrack> track;
};

std::shared_ptr<const animator::PreparedTrack> prepared_track(const animator::AnimatorConfig& cfg) {
    static TrackCache cache;
    std::error_code ec;
    const auto mtime = fs::last_write_time(cfg.job.gpx_path, ec).time_since_epoch().count();
    const auto size = fs::file_size(cfg.job.gpx_path, ec);
    const std::string key = Json::array({cfg.job.gpx_path, mtime, size, cfg.output.point_count, cfg.timing.render_start_anchor,
                                         cfg.timing.render_end_anchor, cfg.timing.stats_use_trim})
                                .dump();
    {
        std::lock_guard lock(cache.mu);
        if (cache.track && cache.key == key) return cache.track;
    }
    auto track = std::make_shared<const animator::PreparedTrack>(animator::prepare_track(cfg));
    std::lock_guard lock(cache.mu);
    cache.key = key;
    cache.track = track;
    return track;
}

// The expression that answers true once a route page is ready.
std::string ready_check() { return pages::call(pages::route::IS_READY) + " === true"; }

Json viewport_json(int width, int height) {
    const media::BrowserGeometry g = media::browser_geometry(width, height);
    return {{"width", g.viewport_width}, {"height", g.viewport_height}, {"dsf", media::_render_dsf(width, height)}};
}

Json frames_json(const animator::FrameBudget& b) {
    return {{"total", b.total_frames}, {"intro", b.intro_frames}, {"anim", b.anim_frames}, {"hold", b.hold_frames}};
}

// A route request made ready: its config and prepared track.
struct RouteRequest {
    animator::AnimatorConfig cfg;
    std::shared_ptr<const animator::PreparedTrack> track;
    std::optional<Msg> map_notice;
};

// The route request of a call, or the failure to answer with. A page needs
// at least two points; a single frame's camera does not.
std::variant<RouteRequest, Json> route_request(const Json& args, bool need_points) {
    const Json req = request_of(args);
    auto track_path = request_track(req);
    if (!track_path) return fail(NO_TRACK);
    RouteRequest r;
    r.cfg = route_config(req, *track_path, &r.map_notice);
    r.track = prepared_track(r.cfg);
    if (need_points && r.track->points.size() < 2) return fail(Msg("render.too_few_points"));
    return r;
}

Json route_page(Api&, const Json& args) {
    return guarded(
        [&]() -> Json {
            auto request = route_request(args, true);
            if (auto* failure = std::get_if<Json>(&request)) return *failure;
            const auto& [cfg, track, notice] = std::get<RouteRequest>(request);
            const animator::MapboxGlAssets library = map_library(arg(args, 1));
            const std::string html = animator::_make_html(cfg, track->points, track->cum_dist, track->cum_time,
                                                          track->totals, track->bbox, library);
            const animator::FrameBudget b = animator::frame_budget(cfg, track->points.size());
            Json out = ok_result({{"html", html},
                                  {"key", animator::live_look(cfg, *track, library).key},
                                  {"viewport", viewport_json(cfg.output.width, cfg.output.height)},
                                  {"fps", cfg.output.fps},
                                  {"frames", frames_json(b)},
                                  {"n_points", track->points.size()},
                                  {"offline", embedded_map(cfg)},
                                  {"ready_check", ready_check()},
                                  {"view_script", pages::call(pages::route::INITIAL_VIEW)}});
            add_map_notice(out, notice);
            return out;
        },
        true);
}

// A change of settings for the route page already shown: its key (equal to
// the shown page's: the script changes that page in place; else a new page
// is needed) and what the timeline needs of the changed request.
Json route_look(Api&, const Json& args) {
    return guarded(
        [&]() -> Json {
            auto request = route_request(args, true);
            if (auto* failure = std::get_if<Json>(&request)) return *failure;
            const auto& [cfg, track, notice] = std::get<RouteRequest>(request);
            const animator::LiveLook look = animator::live_look(cfg, *track, map_library(arg(args, 1)));
            const animator::FrameBudget b = animator::frame_budget(cfg, track->points.size());
            return ok_result({{"key", look.key},
                              {"script", look.script},
                              {"viewport", viewport_json(cfg.output.width, cfg.output.height)},
                              {"fps", cfg.output.fps},
                              {"frames", frames_json(b)}});
        },
        true);
}

Json route_frame(Api&, const Json& args) {
    return guarded(
        [&]() -> Json {
            auto request = route_request(args, false);
            if (auto* failure = std::get_if<Json>(&request)) return *failure;
            const auto& [cfg, track, notice] = std::get<RouteRequest>(request);
            const Json f = arg(args, 1, 0);
            const int frame = f.is_number() ? static_cast<int>(std::clamp(f.get<double>(), -1e9, 1e9)) : 0;
            const animator::InitialView view = animator::initial_view_from_json(arg(args, 2), track->bbox);
            const animator::LiveFrame lf = animator::live_frame(cfg, *track, frame, view);
            const animator::CameraFrame& c = lf.call.camera;
            Json camera = {{"bearing", c.bearing}, {"lon", c.lon}, {"lat", c.lat}, {"zoom", c.zoom}, {"pitch", c.pitch}};
            if (c.position) camera["position"] = {{"x", c.position->x}, {"y", c.position->y}};
            return ok_result({{"frame", lf.call.frame},
                              {"total_frames", lf.total_frames},
                              {"progress", lf.call.progress},
                              {"time_s", lf.time_s},
                              {"idx", lf.call.idx},
                              {"phase", lf.phase},
                              {"camera", camera},
                              {"padding",
                               {{"top", lf.padding.top},
                                {"bottom", lf.padding.bottom},
                                {"left", lf.padding.left},
                                {"right", lf.padding.right}}},
                              {"zoom_abs_shift", cfg.camera.zoom_correction - std::log2(media::_render_dsf(cfg.output.width, cfg.output.height))},
                              {"faithful_cams", lf.faithful_cams},
                              {"faithful_script", lf.faithful_cams.is_null()
                                                      ? Json(nullptr)
                                                      : Json(animator::faithful_prepare_script(lf.faithful_cams))},
                              {"script", lf.script}});
        },
        true);
}

Json tourmap_page(Api&, const Json& args) {
    return guarded(
        [&]() -> Json {
            const Json req = request_of(args);
            auto track_path = request_track(req);
            if (!track_path) return fail(NO_TRACK);
            animator::AnimatorConfig request_cfg = tourmap_config_from_request(req);
            request_cfg.job.gpx_path = track_path->string();
            request_cfg.job.mapbox_token = active_mapbox_token();
            // The free styles' sources, as the tour map draws them.
            std::optional<Msg> notice;
            if (animator::map_style_is_free(request_cfg.map.style))
                notice = attach_offline_maps(request_cfg, offline_map_files(req, load_settings()));
            // The whole tour, as the tour-map render shows it.
            const animator::AnimatorConfig cfg = animator::whole_tour(request_cfg);
            auto track = prepared_track(cfg);
            if (track->points.size() < 2) return fail(Msg("render.tourmap_too_few_points"));
            const std::string html = animator::_make_html(cfg, track->points, track->cum_dist, track->cum_time,
                                                          track->totals, track->bbox, map_library(arg(args, 1)));
            Json out = ok_result({{"html", html},
                                  {"viewport", viewport_json(cfg.output.width, cfg.output.height)},
                                  {"ready_check", ready_check()},
                                  {"ready_script", animator::still_view_script(cfg)},
                                  {"offline", embedded_map(cfg)}});
            add_map_notice(out, notice);
            return out;
        },
        true);
}

Json heightanim_page(Api&, const Json& args) {
    return guarded(
        [&]() -> Json {
            const Json req = request_of(args);
            auto track_path = request_track(req);
            if (!track_path) return fail(NO_TRACK);
            heightanim::HeightConfig cfg = height_config_from_request(req);
            gpx::ParsedTrack parsed = gpx::parse_gpx(*track_path);
            if (parsed.points.size() < 2) return fail(heightanim::TOO_FEW_POINTS);
            const heightanim::FrameBudget b = heightanim::frame_budget(cfg);
            return ok_result({{"html", heightanim::chart_page(cfg, parsed.points)},
                              {"viewport", {{"width", cfg.width}, {"height", cfg.height}, {"dsf", 1.0}}},
                              {"fps", cfg.fps},
                              {"frames", {{"total", b.total()}, {"anim", b.animation}, {"hold", b.hold}}},
                              {"ready_check", pages::global(pages::chart::READY_FLAG) + " === true"},
                              {"frame_function", std::string(pages::chart::ADVANCE_FRAME)}});
        },
        true);
}

}  // namespace

void register_live_view_methods(MethodTable& t) {
    t["animator_preview_page"] = route_page;
    t["animator_preview_frame"] = route_frame;
    t["animator_preview_look"] = route_look;
    t["tourmap_preview_page"] = tourmap_page;
    t["heightanim_preview_page"] = heightanim_page;
}

}  // namespace lt::app
