// Overlays synced to video clips: one transparent video per clip, the
// track at the clip's real time. The track is a file given or the
// geotagger's own, with the geotagger's clock of the clip's camera.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <filesystem>

#include "app/api.h"
#include "app/api_imports.h"
#include "app/geotagger.h"
#include "app/jobs.h"
#include "app/paths.h"
#include "base/error.h"
#include "base/logger.h"
#include "core/clips/clip_overlay.h"
#include "core/exif/kinds.h"
#include "core/gpx/gpx.h"

namespace lt::app {
namespace fs = std::filesystem;

namespace {

// The log lines of a start, the job itself and a cancel go under this one name.
constexpr const char* JOB_LOG = "clips.overlay";

// NAME_overlay.mov in `dir`, numbered where that name is taken (an earlier
// overlay stays).
fs::path overlay_path(const fs::path& dir, const fs::path& clip, std::set<fs::path>& taken) {
    // Folder and extension of the clip are dropped, so a/ride.mp4 and b/ride.mov both ask for
    // ride_overlay.mov.
    const std::string stem = clip.stem().string() + "_overlay";
    fs::path p = dir / (stem + ".mov");
    std::error_code ec;
    // The disk alone cannot settle a name, since the files of this batch are not written yet;
    // `taken` holds the names already given out. With ride_overlay.mov in use the next clip gets
    // ride_overlay_2.mov, then ride_overlay_3.mov. An error while looking at the disk counts as
    // "not there".
    for (int n = 2; fs::exists(p, ec) || taken.count(p); ++n) p = dir / fmt::format("{}_{}.mov", stem, n);
    taken.insert(p);
    return p;
}

// Lenient reading: a value that is no array gives an empty list, and entries that are no strings
// are skipped.
std::vector<std::string> string_list(const Json& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& x : v)
            if (x.is_string()) out.push_back(x.get<std::string>());
    return out;
}

// The clips of the request: files, and the video files of folders.
std::vector<fs::path> clip_paths(const Json& req) {
    std::vector<fs::path> out;
    // The order of the request is kept and nothing is merged: a clip given by itself and again
    // through its folder stays in twice and gets two numbered outputs.
    for (const auto& given : string_list(req.value("clips", Json::array()))) {
        std::error_code ec;
        const fs::path p = fs::absolute(given, ec);
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> found;
            for (const auto& e : fs::directory_iterator(p, ec))
                if (e.is_regular_file(ec) && exif::is_video(e.path())) found.push_back(e.path());
            // Directory order is unspecified; sorting makes the render order and the numbering of
            // equal names repeatable. Only the folder's direct entries are searched.
            std::sort(found.begin(), found.end());
            out.insert(out.end(), found.begin(), found.end());
        } else {
            // Kept without a look at the disk; a missing or unreadable file shows when start
            // probes it.
            out.push_back(p);
        }
    }
    return out;
}

// Builds a complete configuration per clip on the calling thread, then hands the list to the
// overlay job. Refusals, the question about long clips and check_only return before the job
// starts.
Json start(Api& api, const Json& args) {
    return guarded(
        [&]() -> Json {
            Json req = arg(args, 0, Json::object());
            if (!req.is_object()) req = Json::object();
            // Turns a second request away before the slow probing. The start of the job further
            // down decides for good, as another request may get in between.
            if (api.overlay_job.running()) return fail(Msg("render.overlay_running"));
            const std::vector<fs::path> clips = clip_paths(req);
            if (clips.empty()) return fail(Msg("render.no_clips"));

            // The track: a file, or the geotagger's with its camera clocks.
            const std::string track_path = request_string(req, "track_path");
            std::vector<gpx::TrackPoint> points;
            // Filled only when the track comes from the geotagger, so it also tells the clip loop
            // which clock to use.
            std::optional<GeotaggerContents> workspace;
            if (!track_path.empty()) {
                std::error_code ec;
                if (!fs::is_regular_file(track_path, ec)) return fail(Msg("render.track_not_found", {{"path", track_path}}));
                points = gpx::parse_gpx(_ensure_gpx(track_path)).points;
            } else {
                // The lambda returns the contents by value, so the checks below work on a copy and
                // not on the geotagger's own state.
                workspace = api.geotagger.inspect([](const GeotaggerContents& c) { return c; });
                if (workspace->track.empty()) return fail(Msg("geotag.track_not_loaded"));
                points = workspace->track;
            }
            // These request values count only with a track file; with the geotagger's track the
            // clock of each clip replaces them.
            geotag::ClockCorrection given;
            given.offset_seconds = request_number(req, "offset_seconds", 0.0);
            // The interface sends the zone in minutes: 120 becomes 7200 seconds.
            given.tz_offset_seconds = request_number(req, "tz_offset_minutes", 0.0) * 60.0;
            // NaN or infinity would have no meaning as a start time, so both are refused before
            // any clip is timed.
            if (!std::isfinite(given.offset_seconds) || !std::isfinite(given.tz_offset_seconds))
                return fail(Msg("render.invalid_offset"));

            std::error_code ec;
            const std::string out_text = request_string(req, "output_dir");
            const fs::path out_dir = out_text.empty() ? app_paths().renders_dir : fs::absolute(out_text, ec);
            // The error code is not looked at; the directory test after it decides, which also
            // accepts a folder that was there before.
            fs::create_directories(out_dir, ec);
            if (!fs::is_directory(out_dir, ec)) return fail(Msg("render.target_folder_missing", {{"path", out_dir.string()}}));
            if (auto refusal = browser_missing_refusal()) return *refusal;

            // Every clip is checked before the first frame: a batch with a
            // clip that cannot work writes nothing.
            std::vector<clips::ClipOverlayConfig> jobs;
            std::vector<Msg> faults;
            std::vector<std::string> long_clips;
            std::set<fs::path> taken;
            const bool confirmed = request_bool(req, "confirm_long", false);
            for (const auto& path : clips) {
                // One try per clip: a refused clip adds its reason and the loop goes on, so the
                // user sees the faults of the whole batch at once. Exceptions other than Error
                // leave the loop and end the request.
                try {
                    clips::ClipOverlayConfig cfg;
                    cfg.points = points;
                    cfg.clip = clips::probe_clip(path);
                    cfg.fields = string_list(req.value("fields", Json::array()));
                    cfg.language = video_language(req);
                    geotag::ClockCorrection clock = given;
                    if (workspace) {
                        bool found = false;
                        // Matched by the exact path string. A clip the geotagger does not list
                        // takes the correction of its camera's group instead.
                        for (const auto& p : workspace->photos)
                            if (p.path == path.string()) {
                                clock = photo_correction(*workspace, p);
                                found = true;
                            }
                        if (!found) clock = group_correction(*workspace, cfg.clip.camera);
                    }
                    cfg.start_us = clips::clip_start_us(cfg.clip, clock);
                    // The returned data is dropped; the call is made for what it throws. Points,
                    // fields and start time have to be set before it.
                    clips::clip_page_data(cfg);  // refuses a clip outside the track, unknown fields
                    // Only collected here; 5400 seconds would be listed as "1.5 h".
                    if (cfg.clip.duration_s > clips::LONG_CLIP_S)
                        long_clips.push_back(fmt::format("{} ({:.1f} h)", path.filename().string(),
                                                         cfg.clip.duration_s / 3600.0));
                    // Comes after the checks, so a refused clip uses up no name.
                    cfg.output_path = overlay_path(out_dir, path, taken).string();
                    jobs.push_back(std::move(cfg));
                } catch (const Error& e) {
                    // An error with a message id keeps it and stays translatable. Otherwise its
                    // text is matched against the known messages, and failing that it is shown as
                    // it is.
                    if (!e.message_id().empty()) faults.emplace_back(e.message_id(), e.message_args());
                    else faults.push_back(match_message(e.what()).value_or(Msg("frame.plain", {{"text", e.what()}})));
                }
            }
            if (!faults.empty()) {
                if (faults.size() == 1) return fail(faults[0]);
                // Several faults become one message, with the list built in both languages because
                // the reader's language is not chosen here.
                std::string de, en;
                for (const auto& f : faults) {
                    de += "\n– " + f.text(Lang::de);
                    en += "\n– " + f.text(Lang::en);
                }
                return fail(Msg("render.no_overlays", {{"faults", MsgValue::forms(de, en)}}));
            }
            // Asked only once the batch has no faults, so nobody confirms a render that would then
            // be refused. The same request with confirm_long set passes.
            if (!long_clips.empty() && !confirmed) {
                std::string names;
                for (const auto& n : long_clips) names += (names.empty() ? "" : ", ") + n;
                Json r = fail(Msg("render.overlay_long_clips", {{"names", names}}));
                r["needs_confirm"] = true;
                return r;
            }

            // A dry run ends here. It has gone through the same checks, the question about long
            // clips included, and the output folder has been created by now.
            if (request_bool(req, "check_only", false)) return ok_result({{"clips", jobs.size()}});

            auto log = logger::get_logger(JOB_LOG);
            log->info("Clip-Overlays gestartet: {} Clips nach {}", jobs.size(), out_dir.string());
            Json outputs = Json::array();
            for (const auto& j : jobs) {
                log->info("  {}: ab {} ({} Frames, {} fps, Track {:.0f} %)", j.clip.path.string(),
                          gpx::format_iso_time_utc(j.start_us), j.clip.frames, j.clip.rate_text(),
                          100.0 * clips::track_coverage(j));
                outputs.push_back(j.output_path);
            }
            JobSpec spec;
            spec.log_name = JOB_LOG;
            spec.thread_name = "clip-overlays";
            spec.outcome_label = "Overlay";
            // Captured by value, because the work outlives this call and its local variables.
            spec.work = [jobs, out_dir](const JobCallbacks& cb) {
                const size_t n = jobs.size();
                for (size_t k = 0; k < n; ++k) {
                    JobCallbacks sub = cb;
                    const std::string name = jobs[k].clip.path.filename().string();
                    // Scales a clip's own progress to the batch: with 4 clips, the second one (k =
                    // 1) at 0.5 reports (1 + 0.5) / 4 = 0.375 and the text "(2/4)".
                    sub.progress = [&, k](double f, const std::string& text) {
                        if (cb.progress)
                            cb.progress((static_cast<double>(k) + f) / static_cast<double>(n),
                                        fmt::format("{} ({}/{}): {}", name, k + 1, n, text));
                    };
                    try {
                        clips::render_clip_overlay(jobs[k], sub);
                    } catch (...) {
                        // The clip's cut-off file goes; finished ones stay.
                        std::error_code ec;
                        // The error code overload does not throw, so the failure being handled is
                        // the one passed on. The rethrow also ends the batch, cancelled or failed,
                        // before the remaining clips.
                        fs::remove(jobs[k].output_path, ec);
                        throw;
                    }
                }
                // One clip gives its file as the result, several give their folder; the job record
                // below follows the same rule.
                return n == 1 ? jobs[0].output_path : out_dir.string();
            };
            // False means that another overlay job got in after the check at the top.
            if (!api.overlay_job.start(new_job_record(jobs.size() == 1 ? jobs[0].output_path : out_dir.string()),
                                       std::move(spec)))
                return fail(Msg("render.overlay_running"));
            // The paths are returned while the job is still working, so the files may not exist
            // yet.
            return ok_result({{"outputs", std::move(outputs)}});
        },
        true);
}

Json status(Api& api, const Json&) { return api.overlay_job.snapshot(); }

Json cancel(Api& api, const Json&) { return api.overlay_job.cancel(JOB_LOG, "overlay_cancel angefordert"); }

}  // namespace

void register_overlay_methods(MethodTable& t) {
    t["overlay_start_render"] = start;
    t["overlay_status"] = status;
    t["overlay_cancel"] = cancel;
}

}  // namespace lt::app
