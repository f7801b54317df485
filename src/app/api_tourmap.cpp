/*
 * Renders a tour map, a single still image of a track, as a background job that the interface
 * starts, polls and cancels. A start request runs through a chain of checks, is turned into a
 * configuration with a fixed output path, and is then handed to the job object in Api, which the
 * status and cancel calls share. Every refusal is answered before the job starts; later failures
 * surface through the job. The two public functions hold the rules for configuration and file name
 * and need no running job.
 */
#include "app/api_tourmap.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <string>

#include "app/api.h"
#include "base/message_json.h"
#include "app/api_imports.h"
#include "app/job_limits.h"
#include "app/jobs.h"
#include "app/offline_maps.h"
#include "app/paths.h"
#include "app/setting_tables.h"
#include "app/settings.h"
#include "core/animator/page.h"
#include "core/animator/tourmap.h"
#include "base/logger.h"
#include "base/error.h"
#include "base/text.h"
#include "base/token.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// The start, the render itself and the cancel call all use this one name, so a job's lines end up
// in the same log.
constexpr const char* JOB_LOG = "tourmap.render";

// The configuration a tour map starts from: the route video's record with
// the tour map's own defaults (settings table) over it.
const animator::AnimatorConfig& tourmap_defaults() {
    // Built once on first use and kept for the life of the program, which is why a reference can
    // be returned. Later calls do not read the settings table again.
    static const animator::AnimatorConfig base = animator::config_from_json(defaults_of(tourmap_settings()));
    return base;
}

// Ignores case, so "Karte.PNG" counts. The length test must come first: for a three-letter name
// size() - 4 would wrap around and compare would throw.
bool ends_with_png(const std::string& name) {
    std::string lower = to_lower(name);
    return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".png") == 0;
}

// "tour.jpg" becomes "tour.jpg.png", while "tour.PNG" stays as it is.
std::string with_png(std::string name) { return ends_with_png(name) ? name : name + ".png"; }

// Uses localtime_r because localtime shares one static buffer between threads. The result has 15
// characters, such as 20240131-094500.
std::string local_stamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

Json start_render(Api& api, const Json& args) {
    return guarded(
        [&]() -> Json {
            // Anything but an object is treated as an empty request, so it ends in the ordinary
            // refusal for a missing track.
            Json req = arg(args, 0, Json::object());
            if (!req.is_object()) req = Json::object();
            // An early refusal that saves the work below. It does not reserve the job; the result
            // of start() further down decides.
            if (api.tourmap_job.running()) return fail(Msg("render.tourmap_running"));

            fs::path gpx_path = request_string(req, "gpx_path");
            std::error_code ec;
            if (gpx_path.empty() || !fs::is_regular_file(gpx_path, ec))
                return fail(Msg("render.gpx_missing"));

            // Limits are checked on the raw request, before its values are merged into the
            // configuration.
            if (auto fault = request_limits_fault(tourmap_settings(), req)) return fail(*fault);
            animator::AnimatorConfig cfg = tourmap_config_from_request(req);
            // The language is set apart from the merged keys, after the configuration has been
            // built.
            cfg.overlays.language = video_language(req);
            const std::string token = active_mapbox_token();
            // The offline style draws without Mapbox, so it needs no token.
            if (!animator::map_style_is_offline(cfg.map.style) && !is_public_token(token))
            {
                // Built by hand and not with fail(), because this answer also carries an
                // "error_code" that the interface can test without reading the text.
                const Msg why("render.tourmap_needs_token");
                Json out{{"ok", false}, {"error_code", "mapbox_token_missing"}, {"error", why.de()}};
                add_message_id(out, why);
                return out;
            }

            // _ensure_gpx may return another file than the one requested. The render reads that
            // file, but the output name below is still derived from the requested track.
            cfg.job.gpx_path = _ensure_gpx(gpx_path).string();
            cfg.job.output_path = tourmap_output_path(req, gpx_path, app_paths().tourmaps_dir, std::time(nullptr)).string();
            if (auto fault = prepared_output_fault(req, cfg.job.output_path)) return fail(*fault);
            if (auto refusal = browser_missing_refusal()) return *refusal;
            cfg.job.mapbox_token = token;
            // A bad map file fails here, before anything starts.
            const std::optional<Msg> map_notice = attach_offline_maps(cfg, offline_map_files(req, load_settings()));

            JobSpec spec;
            spec.log_name = JOB_LOG;
            spec.thread_name = "tourmap-render";
            spec.with_preview = false;
            spec.outcome_label = "Tour-Karte";
            cfg.job.map_library = animator::mapbox_gl_assets(app_paths().root);
            cfg.job.log_name = JOB_LOG;
            // Captures cfg by value, because the job goes on after this call has returned. Every
            // change to cfg must therefore stand above this line; a later one would not reach the
            // render.
            spec.work = [cfg](const JobCallbacks& cb) {
                try {
                    return animator::render_frame(cfg, cb);
                } catch (const media::RenderCancelled&) {
                    // Handled ahead of the general case so that a cancel keeps its type and is not
                    // reported as a failed render.
                    throw;
                } catch (const std::exception& e) {
                    // A failure that carries the cancel text (e.g. rethrown
                    // by a lower layer) is still the user's cancel.
                    if (std::strstr(e.what(), media::RENDER_CANCELLED_MESSAGE)) throw media::RenderCancelled();
                    // Hands the token along so that it can be removed from the error text before
                    // the job records it.
                    rethrow_redacted(e, cfg.job.mapbox_token);
                }
            };

            auto log = logger::get_logger(JOB_LOG);
            log->info("{}", log_rule());
            log->info("Tour-Karte-Render gestartet");
            log->info("  GPX:        {}", cfg.job.gpx_path);
            log->info("  Output:     {}", cfg.job.output_path);
            log->info("  Style:      {}   Auflösung: {}x{}", cfg.map.style, cfg.output.width, cfg.output.height);
            log->info("  Kamera:     pitch={:.1f}° bearing={:.1f}° padding={:.1f}%", cfg.camera.pitch, cfg.still.bearing,
                      cfg.still.padding_pct);
            // Another request may have started a job since the check at the top, so a refusal here
            // gives the same answer as there.
            if (!api.tourmap_job.start(new_job_record(cfg.job.output_path), std::move(spec)))
                return fail(Msg("render.tourmap_running"));
            Json out = ok_result();
            // The notice accompanies a successful start; it does not stop the render.
            add_map_notice(out, map_notice);
            return out;
        },
        true);
}

Json status(Api& api, const Json&) { return api.tourmap_job.snapshot(); }

Json cancel(Api& api, const Json&) { return api.tourmap_job.cancel(JOB_LOG, "tourmap_cancel angefordert"); }

}  // namespace

// The start time is a parameter, so the same input gives the same name. With /t/alps.gpx, no name
// and no path, the result is alps_20240131-094500.png in tourmaps_dir.
fs::path tourmap_output_path(const Json& req, const fs::path& gpx_path, const fs::path& tourmaps_dir,
                             std::time_t started) {
    std::string name = request_string(req, "output_name");
    if (name.empty()) name = gpx_path.stem().string() + "_" + local_stamp(started) + ".png";
    std::string path = request_string(req, "output_path");
    std::error_code ec;
    // An existing folder gets the map under its default name.
    if (!path.empty() && fs::is_directory(path, ec)) return fs::path(path) / with_png(name);
    // A path that is not an existing folder is taken as the file itself, and `output_name` is then
    // ignored: /out/karte gives /out/karte.png.
    if (!path.empty()) return fs::path(with_png(path));
    return tourmaps_dir / with_png(name);
}

animator::AnimatorConfig tourmap_config_from_request(const Json& request) {
    // Only the keys a tour map takes; the rest of the configuration keeps
    // its defaults (no trim, no timeline, no encoder settings).
    Json picked = Json::object();
    // A request that is not an object picks nothing and yields the plain defaults. A key that is
    // present is copied with whatever value it has, null included.
    if (request.is_object())
        for (const auto& row : tourmap_settings())
            if (auto it = request.find(row.key); it != request.end()) picked[row.key] = *it;
    animator::AnimatorConfig cfg = animator::config_from_json(picked, tourmap_defaults());
    // start_render tests for an offline style on the resolved name, so this has to happen before
    // the configuration is returned.
    cfg.map.style = animator::resolve_map_style(cfg.map.style);
    // These three are set after the merge, so neither the defaults nor the request can change
    // them.
    cfg.still.enabled = true;
    cfg.overlays.live_enabled = false;
    cfg.output.transparent_background = false;
    return cfg;
}

void register_tourmap_methods(MethodTable& t) {
    t["tourmap_render"] = start_render;
    t["tourmap_status"] = status;
    t["tourmap_cancel"] = cancel;
}

}  // namespace lt::app
