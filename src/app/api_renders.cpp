/*
 * Turns one request from the interface into a render on the shared render job. The request is read
 * into tours and a configuration and checked step by step; only then does the job get a copy of
 * the configuration and call the video or the still frame renderer. Status and cancel act on that
 * same job. The encoding comes from the saved settings, and transparency overrules its codec,
 * which in turn decides the file extension, so these steps must keep their order. The helpers
 * after the anonymous namespace need no Api object and build their results from their arguments
 * alone.
 */
#include "app/api_renders.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>

#include "app/api.h"
#include "app/api_imports.h"
#include "app/job_limits.h"
#include "app/jobs.h"
#include "app/offline_maps.h"
#include "app/paths.h"
#include "app/setting_tables.h"
#include "app/settings.h"
#include "core/animator/page.h"
#include "base/page_text.h"
#include "base/token.h"
#include "core/animator/render.h"
#include "core/animator/tourmap.h"
#include "base/logger.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

constexpr const char* JOB_LOG = "animator.render";

// Numbers in the log header read like the interface shows them: 40.0, 1.5.
std::string decimal(double v) {
    // Whole numbers below 1e15 get one decimal place; fractions, larger values, NaN and infinity
    // are left to js_number.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.1f}", v);
    return js_number(v);
}

Json start_render(Api& api, const Json& args) {
    return guarded(
        [&]() -> Json {
            Json req = arg(args, 0, Json::object());
            if (!req.is_object()) req = Json::object();
            // An early answer before files are read; the start of the job at the end makes the
            // binding check.
            if (api.render_job.running()) return fail(Msg("render.running"));

            std::vector<animator::TourSpec> tours = request_tours(req);
            fs::path gpx_path = request_string(req, "gpx_path");
            // A request with tours may leave out gpx_path; the first tour then stands in for it,
            // also when the output is named.
            if (gpx_path.empty() && !tours.empty()) gpx_path = tours.front().gpx_path;
            std::error_code ec;
            if (gpx_path.empty() || !fs::is_regular_file(gpx_path, ec))
                return fail(Msg("render.gpx_missing"));
            // Fewer than two tours is an ordinary single-track render, and an empty list is how
            // the code below recognises one. A lone tour's own name and colour are dropped with
            // it.
            if (tours.size() < 2) {
                tours.clear();
            } else {
                // The missing files are gathered first, so one message names them all.
                std::string missing;
                for (const auto& t : tours) {
                    if (fs::is_regular_file(t.gpx_path, ec)) continue;
                    if (!missing.empty()) missing += ", ";
                    missing += fs::path(t.gpx_path).filename().string();
                }
                if (!missing.empty()) return fail(Msg("render.tour_gpx_missing", {{"files", missing}}));
            }
            if (auto fault = request_limits_fault(animator_settings(), req)) return fail(*fault);

            const bool transparent =
                request_bool(req, "transparent_background", false) || request_string(req, "map_style") == "alpha";
            // Tested after a lone tour has been cleared, so a single entry in the list can still
            // be rendered transparent.
            if (transparent && !tours.empty()) return fail(animator::MULTI_TRACK_TRANSPARENT_REFUSED);
            // Read once, so the encoding and the map files come from the same state of the
            // settings.
            const Json settings = load_settings();
            const RenderEncoding enc = render_encoding(settings, transparent);
            const bool still = request_bool(req, "still_frame", false);
            // Needs the final codec, and the output path below needs the extension.
            const std::string ext = render_extension(still, transparent, enc.codec);
            const fs::path output = job_output_path(req, gpx_path, "", ext, app_paths().renders_dir);

            const std::string token = active_mapbox_token();
            animator::AnimatorConfig cfg = render_config(req, gpx_path, output, tours, enc, transparent, token);
            cfg.still.enabled = still;
            // Absent or null means the whole video. Anything that is not a string, or does not
            // parse, is refused and not ignored.
            if (auto f = req.find("frames"); f != req.end() && !f->is_null()) {
                auto span = f->is_string() ? animator::parse_frame_span(f->get<std::string>()) : std::nullopt;
                if (!span) return fail(Msg("batch.frames_syntax"));
                if (!tours.empty() || still) return fail(Msg("batch.frames_single_track"));
                cfg.job.frames = span;
            }
            // The timing matters only to a video; a still frame is let through whatever its
            // durations are.
            if (!still)
                if (auto fault = empty_video_fault(cfg.timing.intro_s, cfg.timing.duration_s, cfg.timing.hold_s, cfg.output.fps)) return fail(*fault);
            if (auto fault = frame_size_codec_fault(cfg.output.width, cfg.output.height, ext)) return fail(*fault);
            if (auto fault = prepared_output_fault(req, output)) return fail(*fault);
            // A bad map file fails here, before anything starts.
            const std::optional<Msg> map_notice = attach_offline_maps(cfg, offline_map_files(req, settings));
            // Comes after the faults of the request itself, so those are reported first.
            if (auto refusal = browser_missing_refusal()) return *refusal;

            auto log = logger::get_logger(JOB_LOG);
            // Written once the checks have passed, so a refused request leaves no "Render
            // gestartet" in the log.
            for (const auto& line : render_log_header(cfg)) log->info("{}", line);

            JobSpec spec;
            spec.log_name = JOB_LOG;
            spec.thread_name = "animator-render";
            const fs::path resources = resources_root();
            // A still frame is the tour map's renderer and has no preview.
            spec.with_preview = !still && request_bool(req, "previews", true);
            cfg.job.map_library = animator::mapbox_gl_assets(resources);
            cfg.job.log_name = JOB_LOG;
            // The configuration is copied into the job here, so anything set on it afterwards
            // would not reach the render.
            spec.work = [cfg](const JobCallbacks& cb) -> std::string {
                // A cancel keeps its type, so the job can tell it from a failure. Other errors are
                // rethrown with the token blotted out, since their text may quote an address that
                // contains it.
                try {
                    if (cfg.still.enabled) return animator::render_frame(cfg, cb);
                    return animator::render(cfg, cb);
                } catch (const media::RenderCancelled&) {
                    throw;
                } catch (const std::exception& e) {
                    rethrow_redacted(e, cfg.job.mapbox_token);
                }
            };
            // False means that another render started while this request was being checked.
            if (!api.render_job.start(new_job_record(cfg.job.output_path), std::move(spec)))
                return fail(Msg("render.running"));
            Json out = ok_result();
            // The render goes ahead even with a notice; it only tells the user about the map in
            // use.
            add_map_notice(out, map_notice);
            return out;
        },
        true);
}

Json status(Api& api, const Json&) { return api.render_job.snapshot(); }

Json cancel(Api& api, const Json&) { return api.render_job.cancel(JOB_LOG, "animator_cancel angefordert"); }

}  // namespace

RenderEncoding render_encoding(const Json& settings, bool transparent) {
    // A default object supplies the fallbacks, so the default values stay in the struct and are
    // not repeated here.
    const RenderEncoding d;
    RenderEncoding e;
    const Json section =
        settings.is_object() && settings.contains("render") && settings["render"].is_object() ? settings["render"]
                                                                                               : Json::object();
    std::string codec = to_lower(request_string(section, "codec"));
    e.codec = codec.empty() ? d.codec : codec;
    long long crf = request_int(section, "crf", 0);
    // Zero doubles as "not set", so 1 to 63 are kept and the rest falls back: 18 stays 18, while
    // 0, -1 and 70 give the default.
    e.crf = crf == 0 || crf > 63 || crf < 0 ? d.crf : static_cast<int>(crf);
    std::string ff = to_lower(request_string(section, "frame_format"));
    e.frame_format = ff.empty() ? d.frame_format : ff;
    long long q = request_int(section, "jpeg_quality", 0);
    // Unlike crf, a value out of range is clamped: 150 becomes 100 and -5 becomes 1. Only 0 or a
    // missing value gives the default.
    e.jpeg_quality = q == 0 ? d.jpeg_quality : static_cast<int>(std::clamp<long long>(q, 1, 100));
    std::string preset = to_lower(request_string(section, "encoder_preset"));
    e.preset = preset.empty() ? d.preset : preset;
    // Has to come last, as it replaces whatever codec the settings name.
    if (transparent) e.codec = "prores";
    return e;
}

std::vector<animator::TourSpec> request_tours(const Json& req) {
    std::vector<animator::TourSpec> out;
    auto it = req.find("tracks");
    // No list means no tours, which start_render takes as a single-track request.
    if (it == req.end() || !it->is_array()) return out;
    // Tour colours are written into the page like every other colour.
    std::string fallback_color = request_string(req, "line_color");
    if (!is_hex_color(fallback_color)) fallback_color = media::DEFAULT_TRACK_COLOR;
    for (const auto& t : *it) {
        // Entries that are no objects or have no path are skipped without a message, so the result
        // can be shorter than the list.
        if (!t.is_object()) continue;
        std::string path = request_string(t, "gpx_path");
        if (path.empty()) continue;
        animator::TourSpec s;
        s.gpx_path = _ensure_gpx(path).string();
        s.line_color = request_string(t, "line_color");
        // A tour without a valid colour takes the request's line colour, or the default track
        // colour if that is invalid too.
        if (!is_hex_color(s.line_color)) s.line_color = fallback_color;
        s.name = request_string(t, "name");
        // Named after the path as given, not after the file _ensure_gpx returned.
        if (s.name.empty()) s.name = fs::path(path).stem().string();
        out.push_back(std::move(s));
    }
    return out;
}

std::string render_extension(bool still_frame, bool transparent, const std::string& codec) {
    // The order matters: a still frame is a PNG even when it is transparent.
    if (still_frame) return ".png";
    if (transparent || codec == "prores" || codec == "prores4444") return ".mov";
    return ".mp4";
}

animator::AnimatorConfig render_config(const Json& req, const fs::path& gpx_path, const fs::path& output_path,
                                       const std::vector<animator::TourSpec>& tours, const RenderEncoding& enc,
                                       bool transparent, const std::string& token) {
    // The request is the base and the assignments below overwrite it, so a path, token or encoding
    // from the request cannot win over the values passed in.
    animator::AnimatorConfig cfg = animator::config_from_json(req);
    cfg.overlays.language = video_language(req);
    cfg.job.gpx_path = _ensure_gpx(gpx_path).string();
    cfg.job.output_path = output_path.string();
    cfg.job.mapbox_token = token;
    // "alpha" asks for transparency and is no map style, so a real style takes its place in the
    // configuration.
    if (request_string(req, "map_style") == "alpha") cfg.map.style = "satellite";
    cfg.output.transparent_background = transparent;
    cfg.encoding = enc;
    cfg.tours.tracks = tours;
    return cfg;
}

std::string token_state(const std::string& token) {
    // A token of 8 characters or fewer is reported as missing; a longer one appears only in its
    // redacted form.
    if (token.size() > 8) return "user (" + redact_token(token) + ")";
    return "MISSING/EMPTY";
}

// Returns the lines and leaves the writing to the caller, who picks the log.
std::vector<std::string> render_log_header(const animator::AnimatorConfig& cfg) {
    std::vector<std::string> l;
    l.push_back(log_rule());
    l.push_back("Render gestartet");
    if (!cfg.tours.tracks.empty()) {
        std::string names;
        for (const auto& t : cfg.tours.tracks) names += (names.empty() ? "" : ", ") + t.name;
        l.push_back(fmt::format("  Multi-Track: {} Touren ({}), Flug {}s", cfg.tours.tracks.size(), names,
                                decimal(cfg.tours.fly_duration_s)));
    }
    l.push_back("  GPX:        " + cfg.job.gpx_path);
    l.push_back("  Output:     " + cfg.job.output_path);
    // Style, codec and CRF are left out for a transparent render, whose mode line stands in their
    // place.
    if (cfg.output.transparent_background)
        l.push_back("  Modus:      Alpha-Kanal (.mov, ProRes 4444 für NLE-Composit)");
    else
        l.push_back(fmt::format("  Style:      {}   Codec: {}   CRF: {}", cfg.map.style, cfg.encoding.codec, cfg.encoding.crf));
    // A point count of 0 stands for the whole track and is shown as "alle".
    l.push_back(fmt::format("  Auflösung:  {}x{} @ {} fps   Track-Punkte: {}", cfg.output.width, cfg.output.height, cfg.output.fps,
                            cfg.output.point_count == 0 ? std::string("alle") : std::to_string(cfg.output.point_count)));
    l.push_back(fmt::format("  Dauer:      {}s intro + {}s anim + {}s hold", cfg.timing.intro_s, cfg.timing.duration_s, cfg.timing.hold_s));
    l.push_back(fmt::format("  Kamera:     pitch={}° rotation={}° exag={} terrain={}", decimal(cfg.camera.pitch),
                            decimal(cfg.camera.rotation), decimal(cfg.map.exaggeration), cfg.map.enable_terrain ? "True" : "False"));
    l.push_back("  Token:      " + token_state(cfg.job.mapbox_token));
    return l;
}

void register_render_methods(MethodTable& t) {
    t["animator_start_render"] = start_render;
    t["animator_status"] = status;
    t["animator_cancel"] = cancel;
}

}  // namespace lt::app
