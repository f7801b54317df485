// Batch rendering from the interface: every track of a folder, one kind,
// the settings of a saved preset, on this machine with a pool of job
// processes. The command line's `lumotrek batch` runs the same tasks.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

#include "app/api.h"
#include "app/batch_runner.h"
#include "app/jobs.h"
#include "base/json_store.h"
#include "base/logger.h"
#include "base/text.h"
#include "core/batch/pool.h"
#include "core/imports/imports.h"
#include "core/media/job.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// start, the job's spec and cancel share this one logger name, so the lines of a batch stay
// together in its log.
constexpr const char* JOB_LOG = "batch.run";

// The extension is lower-cased first, so "Day1.GPX" passes. GPX is tested apart from the
// importable formats, and a name without an extension, such as "README", is turned down before the
// lookup.
bool is_track_file(const fs::path& p) {
    const std::string ext = to_lower(p.extension().string());
    if (ext == ".gpx") return true;
    return !ext.empty() && imports::IMPORT_EXTS().count(ext) > 0;
}

// The track files directly in `dir`, by name: no hidden files, no report of
// an earlier batch into the same folder, not the preset.
std::vector<fs::path> tracks_in(const fs::path& dir, const fs::path& preset) {
    std::vector<fs::path> out;
    // A folder that cannot be opened sets ec and gives an empty range; start then answers with
    // batch.no_tracks.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const fs::path p = e.path();
        const std::string name = p.filename().string();
        // rfind with position 0 can only match at the start, which makes it a prefix test. The
        // report is recognised by its stem, so batch-report is passed over with any extension.
        if (name.rfind('.', 0) == 0 || p.stem() == "batch-report") continue;
        // This compares the files themselves and not their spelling, so a preset given by a
        // relative path or through a link is still left out.
        if (!preset.empty() && fs::equivalent(p, preset, ec)) continue;
        if (e.is_regular_file(ec) && is_track_file(p)) out.push_back(p);
    }
    // The directory comes in no fixed order; sorting gives the manifest the same row order on
    // every run.
    std::sort(out.begin(), out.end());
    return out;
}

Json counts_json(const BatchProgress& p) {
    return {{"tasks", p.tasks}, {"done", p.done}, {"failed", p.failed}, {"running", p.running}, {"waiting", p.waiting}};
}

// {tracks_dir, kind, preset (file, optional), output_dir, settings (shared
// settings, optional), jobs (optional), force (optional)}.
Json start(Api& api, const Json& args) {
    // The request is checked before anything is written: kind, tracks folder, output folder, then
    // the tracks found. Only after that come the manifest, the log lines and the job. The call
    // returns once the job has started, and its outcome is read through batch_status.
    return guarded(
        [&]() -> Json {
            Json req = arg(args, 0, Json::object());
            if (!req.is_object()) req = Json::object();
            // An early answer that saves the work below. The one that counts is batch_job.start at
            // the end, which can still refuse.
            if (api.batch_job.running()) return fail(Msg("batch.already_running"));
            const std::string kind = request_string(req, "kind", "video");
            if (std::find_if(std::begin(batch::KINDS), std::end(batch::KINDS),
                             [&](const char* k) { return kind == k; }) == std::end(batch::KINDS))
                return fail(Msg("batch.unknown_kind", {{"kind", kind}}));
            const std::string dir_text = request_string(req, "tracks_dir");
            std::error_code ec;
            if (dir_text.empty() || !fs::is_directory(dir_text, ec))
                return fail(Msg("batch.tracks_folder_missing", {{"path", dir_text}}));
            // Made absolute so that the track paths in the manifest do not depend on the folder
            // the program was started in.
            const fs::path tracks_dir = fs::absolute(dir_text).lexically_normal();
            const std::string out_text = request_string(req, "output_dir");
            if (out_text.empty()) return fail(Msg("batch.output_dir_missing"));
            const fs::path out_dir = fs::absolute(out_text).lexically_normal();
            const std::string preset = request_string(req, "preset");
            const auto tracks = tracks_in(tracks_dir, preset);
            if (tracks.empty()) return fail(Msg("batch.no_tracks", {{"path", tracks_dir.string()}}));

            check_writable(out_dir);
            // The manifest the command line would take, kept beside the
            // batch's other files: the same run can be repeated there.
            Json rows = Json::array();
            // A row for "/tours/alps.gpx" gets the output "alps" plus the default extension of the
            // kind: a bare name, without a folder.
            for (const auto& t : tracks)
                rows.push_back({{"track", t.string()}, {"kind", kind},
                                {"output", t.stem().string() + batch::default_extension(kind)}});
            Json shared = req.contains("settings") && req["settings"].is_object() ? req["settings"] : Json::object();
            const fs::path manifest = batch::work_dir(out_dir) / "interface-manifest.json";
            fs::create_directories(manifest.parent_path());
            write_file_atomic(manifest, dump_store_json(Json{{"settings", shared}, {"jobs", rows}}));

            // load_batch reads the manifest back, so it has to come after the write. An empty
            // preset is handed over as no preset and not as an empty path.
            BatchSetup b = load_batch(manifest, out_dir, preset.empty() ? std::nullopt : std::optional<fs::path>(preset),
                                      request_bool(req, "force", false));
            // Zero, a negative number or no value takes the machine's default; 100 becomes 64. The
            // limit is applied while the number is still a long long, so a huge value cannot wrap
            // when it is cast to int.
            const long long want = request_int(req, "jobs", 0);
            const int jobs = want > 0 ? static_cast<int>(std::min<long long>(want, 64)) : batch::default_jobs();

            auto log = logger::get_logger(JOB_LOG);
            log->info("{}", log_rule());
            log->info("Batch gestartet");
            log->info("  Tracks:     {} ({})", tracks_dir.string(), tracks.size());
            log->info("  Art:        {}", kind);
            log->info("  Preset:     {}", preset.empty() ? "-" : preset);
            log->info("  Ausgabe:    {}", out_dir.string());
            log->info("  Jobs:       {}", jobs);
            {
                // Until the first tick, batch_status would otherwise show the counts of the batch
                // before.
                std::lock_guard lock(api.batch_mu);
                api.batch_counts = Json::object();
            }
            JobSpec spec;
            spec.log_name = JOB_LOG;
            spec.thread_name = "batch";
            spec.with_preview = false;
            spec.outcome_label = "Batch";
            // The work runs on after this call has returned. It therefore owns the batch setup and
            // reaches the Api through a pointer, and the Api has to stay alive until the work
            // ends.
            Api* self = &api;
            spec.work = [b = std::move(b), jobs, self](const JobCallbacks& cb) {
                auto tick = [&](const BatchProgress& p) {
                    {
                        // Held just for the assignment; status takes the same lock, and the
                        // progress callback below runs without it.
                        std::lock_guard lock(self->batch_mu);
                        self->batch_counts = counts_json(p);
                    }
                    // Failed tasks count as finished: 5 done and 1 failed of 8 reads as 6 of 8.
                    const Msg text("batch.progress", {{"finished", std::to_string(p.done + p.failed)},
                                                      {"tasks", std::to_string(p.tasks)},
                                                      {"done", std::to_string(p.done)},
                                                      {"failed", std::to_string(p.failed)},
                                                      {"running", std::to_string(p.running)}});
                    // A batch without tasks reports full progress, which also avoids a division by
                    // zero.
                    cb.progress(p.tasks ? p.work / p.tasks : 1.0, text.de());
                };
                run_batch_here(b, jobs, tick, [&] { return cb.is_cancelled(); });
                // The report says what ran before the stop.
                if (cb.is_cancelled()) throw media::RenderCancelled();
                // The job's result is the path of the report, the same file that batch_report
                // looks for in the output folder.
                return (b.out_dir / "batch-report.json").string();
            };
            JobState record = new_job_record(out_dir.string());
            if (!api.batch_job.start(std::move(record), std::move(spec))) return fail(Msg("batch.already_running"));
            return ok_result({{"tracks", tracks.size()}, {"output_dir", out_dir.string()}});
        },
        true);
}

// The snapshot is complete before batch_mu is taken, so the two locks are not nested. The counts
// can therefore be one tick newer than the rest of the answer.
Json status(Api& api, const Json&) {
    Json s = api.batch_job.snapshot();
    std::lock_guard lock(api.batch_mu);
    s["counts"] = api.batch_counts;
    return s;
}

Json cancel(Api& api, const Json&) { return api.batch_job.cancel(JOB_LOG, "batch_cancel angefordert"); }

// The report a batch left in `dir`: {ok, path, jobs: [...]}.
Json report(Api&, const Json& args) {
    const fs::path dir = fs::absolute(arg_string(args, 0)).lexically_normal();
    const fs::path file = dir / "batch-report.json";
    // Starting as discarded makes an unreadable file look like one that does not parse: parse is
    // told not to throw and returns discarded too. Both end in batch.report_missing.
    Json doc = Json::value_t::discarded;
    try {
        doc = Json::parse(read_file(file), nullptr, false);
    } catch (const std::exception&) {
    }
    if (!doc.is_object() || !doc.contains("jobs") || !doc["jobs"].is_array())
        return fail(Msg("batch.report_missing", {{"path", dir.string()}}));
    return ok_result({{"path", file.string()}, {"jobs", doc["jobs"]}});
}

}  // namespace

// Api::cancel_jobs calls "batch_cancel" by name, so that key must stay in step with it.
void register_batch_methods(MethodTable& t) {
    t["batch_start"] = start;
    t["batch_status"] = status;
    t["batch_cancel"] = cancel;
    t["batch_report"] = report;
}

}  // namespace lt::app
