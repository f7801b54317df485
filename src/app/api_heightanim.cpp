/*
 * Serves the elevation animation's bridge calls: reading a track's profile for the page, and
 * starting, polling and cancelling a render. A start request passes its checks first, becomes a
 * HeightConfig and is then handed to a job that works on its own copy. start_render, status and
 * cancel share the job slot api.height_job, while load_gpx uses no job state.
 * height_config_from_request and height_mode_label need no job either.
 */
#include "app/api_heightanim.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "app/api.h"
#include "app/api_imports.h"
#include "app/job_limits.h"
#include "app/jobs.h"
#include "app/paths.h"
#include "app/setting_tables.h"
#include "core/media/encoder.h"
#include "core/gpx/gpx.h"
#include "base/logger.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// One logger name for the start lines, the job and the cancel note, so a render's messages stay
// together.
constexpr const char* JOB_LOG = "heightanim.render";

// Out-of-range numbers give `def` instead of being clamped. If request_int returns 5000000000, the
// result is `def`, where a bare cast to a 32-bit int would leave 705032704.
int whole(const Json& req, const char* key, int def) {
    long long v = request_int(req, key, def);
    if (v > 1000000000LL || v < -1000000000LL) return def;
    return static_cast<int>(v);
}

// A missing elevation extreme reaches the page as null, not as a height of 0.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json load_gpx(Api&, const Json& args) {
    try {
        fs::path path = arg_string(args, 0);
        gpx::ParsedTrack track = gpx::parse_gpx(_ensure_gpx(path));
        // Only the curve is thinned. The figures below, n_points included, come from the full
        // track.
        std::vector<gpx::TrackPoint> points = gpx::downsample(track.points, heightanim::CURVE_POINTS);
        Json elevations = Json::array(), distances = Json::array();
        for (const auto& p : points) {
            // A point without elevation still adds an entry, so index i means the same point in
            // both arrays.
            elevations.push_back(p.ele.value_or(0.0));
            distances.push_back(p.dist_m);
        }
        const gpx::TrackStats& s = track.stats;
        Json stats = {{"n_points", static_cast<int>(track.points.size())},
                      {"distance_m", s.distance_m},
                      {"ele_min", optional_number(s.ele_min)},
                      {"ele_max", optional_number(s.ele_max)},
                      {"ascent_m", s.ascent_m},
                      {"descent_m", s.descent_m},
                      {"bbox", gpx::to_json(s.bbox)}};
        return ok_result({{"elevations", elevations}, {"distances_m", distances}, {"stats", stats}});
    } catch (...) {
        std::string message = message_of_current();
        logger::get_logger("app")->error("heightanim_load_gpx fehlgeschlagen: {}", message);
        return fail(message);
    }
}

Json start_render(Api& api, const Json& args) {
    return guarded(
        [&]() -> Json {
            Json req = arg(args, 0, Json::object());
            if (!req.is_object()) req = Json::object();
            // An early answer, before any conversion work. The result of start() below still has
            // to be checked, since another job may begin in between.
            if (api.height_job.running()) return fail(Msg("render.running"));

            fs::path gpx_path = request_string(req, "gpx_path");
            std::error_code ec;
            if (gpx_path.empty() || !fs::is_regular_file(gpx_path, ec))
                return fail(Msg("render.gpx_missing"));

            // Tested on the raw request, because whole() would quietly swap a number beyond one
            // billion for its default and hide it from this check.
            if (auto fault = request_limits_fault(heightanim_settings(), req)) return fail(*fault);

            heightanim::HeightConfig cfg = height_config_from_request(req);
            const std::string ext = media::video_extension(cfg.codec, cfg.transparent_background);
            cfg.gpx_path = _ensure_gpx(gpx_path).string();
            // The output path is worked out from the requested track, not from cfg.gpx_path, which
            // may point to a converted file in the import cache.
            cfg.output_path = job_output_path(req, gpx_path, "_height", ext, app_paths().renders_dir).string();
            if (auto fault = prepared_output_fault(req, cfg.output_path)) return fail(*fault);
            if (auto refusal = browser_missing_refusal()) return *refusal;

            auto log = logger::get_logger(JOB_LOG);
            log->info("{}", log_rule());
            log->info("Höhen-Animator-Render gestartet");
            log->info("  GPX:        {}", cfg.gpx_path);
            log->info("  Output:     {}", cfg.output_path);
            log->info("  Modus:      {}", height_mode_label(cfg, ext));
            log->info("  Auflösung:  {}x{} @ {} fps   Trim: {:.2f}..{:.2f}", cfg.width, cfg.height, cfg.fps,
                      cfg.trim_start, cfg.trim_end);
            log->info("  Dauer:      {}s anim + {}s hold", cfg.duration_s, cfg.hold_s);
            JobSpec spec;
            spec.log_name = JOB_LOG;
            spec.thread_name = "heightanim-render";
            // The configuration is captured by value: the work can outlast this call, and a
            // reference to the local cfg would then dangle.
            spec.work = [cfg](const JobCallbacks& cb) {
                return heightanim::render(cfg, cb);
            };
            if (!api.height_job.start(new_job_record(cfg.output_path), std::move(spec)))
                return fail(Msg("render.running"));
            return ok_result();
        },
        true);
}

Json status(Api& api, const Json&) { return api.height_job.snapshot(); }

Json cancel(Api& api, const Json&) { return api.height_job.cancel(JOB_LOG, "heightanim_cancel angefordert"); }

}  // namespace

heightanim::HeightConfig height_config_from_request(const Json& req) {
    heightanim::HeightConfig c;
    c.duration_s = whole(req, "duration_s", c.duration_s);
    c.hold_s = whole(req, "hold_s", c.hold_s);
    c.fps = whole(req, "fps", c.fps);
    c.width = whole(req, "width", c.width);
    c.height = whole(req, "height", c.height);
    c.crf = whole(req, "crf", c.crf);
    // These two fall back to false, not to the value HeightConfig starts with as the fields around
    // them do.
    c.max_sharpness = request_bool(req, "max_sharpness", false);
    c.transparent_background = request_bool(req, "transparent_background", false);
    std::string codec = to_lower(request_string(req, "codec"));
    c.codec = codec.empty() ? "h264" : codec;
    // Must follow the reading of the codec, so that transparency wins: a request for h264 with a
    // transparent background ends as prores. start_render picks the file extension from this
    // result.
    if (c.transparent_background) c.codec = "prores";
    c.background_color = heightanim::valid_color(request_string(req, "background_color", c.background_color),
                                                 heightanim::DEFAULT_BACKGROUND_COLOR);
    c.line_color =
        heightanim::valid_color(request_string(req, "line_color", c.line_color), heightanim::DEFAULT_LINE_COLOR);
    c.line_width = request_number(req, "line_width", c.line_width);
    c.grid_enabled = request_bool(req, "grid_enabled", c.grid_enabled);
    c.show_axes = request_bool(req, "show_axes", c.show_axes);
    c.show_marker = request_bool(req, "show_marker", c.show_marker);
    c.trim_start = request_number(req, "trim_start", c.trim_start);
    c.trim_end = request_number(req, "trim_end", c.trim_end);
    return c;
}

std::string height_mode_label(const heightanim::HeightConfig& cfg, const std::string& extension) {
    if (cfg.transparent_background) return "Alpha (.mov, ProRes 4444)";
    std::string upper = cfg.codec;
    // std::toupper is undefined for negative values, which a plain char can hold, hence the step
    // through unsigned char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return upper + " " + extension;
}

void register_heightanim_methods(MethodTable& t) {
    t["heightanim_load_gpx"] = load_gpx;
    t["heightanim_start_render"] = start_render;
    t["heightanim_status"] = status;
    t["heightanim_cancel"] = cancel;
}

}  // namespace lt::app
