// The geotagger's background pass and write job.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/api.h"
#include "app/geotagger.h"
#include "app/paths.h"
#include "core/backup/backup.h"
#include "core/exif/exiftool.h"
#include "core/exif/kinds.h"
#include "core/exif/read.h"
#include "core/exif/write.h"
#include "base/logger.h"
#include "base/background_close.h"

namespace lt::app {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger::get_logger("app"); }

Json opt_num(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json gps_json(double lat, double lon, const std::optional<double>& alt) {
    return Json{{"lat", lat}, {"lon", lon}, {"alt", opt_num(alt)}};
}

Json failure_record(const std::string& error) {
    return Json{{"photo_time", nullptr}, {"existing_gps", nullptr}, {"thumb", nullptr}, {"camera", nullptr},
                {"error", error}};
}

// Whether the pass of `generation` may go on.
bool pass_current(Api& api, uint64_t generation) {
    return api.thumb_generation == generation && api.thumb_progress.value("running", false);
}

void run_thumb_pass(Api& api, std::vector<std::string> paths, uint64_t generation) {
    for (const auto& path : paths) {
        // A short breath per file keeps the interface's polling responsive.
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        {
            std::lock_guard lock(api.thumb_lock);
            if (!pass_current(api, generation)) return;
        }
        Json result;
        try {
            result = read_meta_fast(path);
            const auto thumb = photo_thumbnail_data_url(api, path, 220);
            result["thumb"] = thumb ? Json(*thumb) : Json(nullptr);
            // Record order of the interface: time, gps, thumb, camera, tz_known,
            // tz_minutes (the offset tag, for the camera zone's suggestion).
            result = Json{{"photo_time", result["photo_time"]}, {"existing_gps", result["existing_gps"]},
                          {"thumb", result["thumb"]},           {"camera", result["camera"]},
                          {"tz_known", result["tz_known"]},     {"tz_minutes", result["tz_minutes"]}};
        } catch (...) {
            result = failure_record(message_of_current());
        }
        std::lock_guard lock(api.thumb_lock);
        // A pass that was stopped while reading drops what it read: the queue
        // and the counts now belong to the next pass.
        if (api.thumb_generation != generation) return;
        api.thumb_queue_ready[path] = result;
        api.thumb_progress["done"] = api.thumb_progress.value("done", 0) + 1;
        if (result.contains("error")) continue;
        for (auto& rec : api.gtg_photos) {
            if (rec.value("path", "") != path) continue;
            for (const char* key : {"photo_time", "existing_gps", "thumb", "camera", "tz_known", "tz_minutes"})
                rec[key] = result[key];
            break;
        }
    }
    std::lock_guard lock(api.thumb_lock);
    if (api.thumb_generation == generation) api.thumb_progress["running"] = false;
}

void set_write(Api& api, const std::function<void(Json&)>& change) {
    std::lock_guard lock(api.write_lock);
    change(api.write_state);
}

void append_error(Api& api, const std::string& line) {
    set_write(api, [&](Json& s) { s["errors"].push_back(line); });
}

bool write_cancelled(Api& api) {
    std::lock_guard lock(api.write_lock);
    return api.write_state.value("cancel", false);
}

exif::Instant instant_of(int64_t us) { return exif::Instant(std::chrono::microseconds(us)); }

void run_write_job(Api& api, const WriteJobOptions& opt) {
    const Json& matches = opt.matches;
    std::vector<fs::path> paths;
    for (const auto& m : matches) paths.emplace_back(m.value("path", ""));
    const fs::path drops = app_paths().drops_dir;
    const bool from_drops =
        std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return is_inside_folder(p, drops); });
    set_write(api, [&](Json& s) { s["from_drops"] = from_drops; });

    if (opt.make_backup) {
        set_write(api, [](Json& s) { s["current_name"] = "Backup wird erstellt …"; });
        try {
            const fs::path archive = backup::make_photo_backup(
                paths, app_paths().backups_dir, "geotag", [&] { return write_cancelled(api); },
                [&](size_t index, size_t total, const std::string& name) {
                    const std::string text =
                        "Backup " + std::to_string(index + 1) + "/" + std::to_string(total) + ": " + name;
                    set_write(api, [&](Json& s) { s["current_name"] = text; });
                });
            set_write(api, [&](Json& s) { s["backup_path"] = archive.string(); });
            log()->info("geotagger_start_write: Backup erstellt: {}", archive.string());
        } catch (const backup::BackupCancelled&) {
            log()->info("geotagger_start_write: Backup abgebrochen — nichts geschrieben");
            set_write(api, [](Json& s) { s["cancelled"] = true; });
            return;
        } catch (...) {
            // Writing without the backup the user asked for could lose
            // originals: the job ends before any photo is touched.
            const std::string text = "Backup fehlgeschlagen: " + message_of_current();
            log()->error("geotagger_start_write: {} — nichts geschrieben", text);
            append_error(api, text);
            return;
        }
    }

    for (const auto& m : matches) {
        const std::string path = m.value("path", "");
        {
            std::lock_guard lock(api.write_lock);
            if (api.write_state.value("cancel", false)) break;
            api.write_state["current_name"] = fs::path(path).filename().string();
            api.write_state["current_path"] = path;
        }
        std::optional<int64_t> ts;
        try {
            ts = match_timestamp_us(m);
            const std::optional<double> alt =
                m.contains("alt") && m["alt"].is_number() ? std::optional<double>(m["alt"].get<double>()) : std::nullopt;
            exif::write_gps(path, m.at("lat").get<double>(), m.at("lon").get<double>(), alt,
                            ts ? std::optional<exif::Instant>(instant_of(*ts)) : std::nullopt);
        } catch (...) {
            append_error(api, path + ": " + message_of_current());
            set_write(api, [](Json& s) { s["skipped"] = s.value("skipped", 0) + 1; });
            continue;
        }
        if (opt.set_time_from_track && m.value("manual", false) && ts) {
            try {
                exif::set_datetime(path, instant_of(*ts));
            } catch (...) {
                append_error(api, path + ": Aufnahmezeit aus Track fehlgeschlagen: " + message_of_current());
            }
        }
        if (opt.adjust_photo_time && opt.offset_seconds != 0.0) {
            try {
                exif::shift_datetime(path, opt.offset_seconds);
            } catch (...) {
                append_error(api, path + ": Zeit-Korrektur fehlgeschlagen: " + message_of_current());
            }
        }
        set_write(api, [](Json& s) { s["done"] = s.value("done", 0) + 1; });
    }
    // The job ends when the replaced originals are let go as well.
    wait_for_background_closes();
}

}  // namespace

// --- WorkerThread ---

WorkerThread::~WorkerThread() { join_all(); }

void WorkerThread::start(const std::string& name, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (current_.joinable()) {
        if (finished_ && finished_->load())
            current_.join();
        else
            retired_.push_back(std::move(current_));
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    finished_ = finished;
    current_ = logger::start_thread(name, [fn = std::move(fn), finished] {
        struct Mark {
            std::shared_ptr<std::atomic<bool>> f;
            ~Mark() { f->store(true); }
        } mark{finished};
        fn();
    });
}

bool WorkerThread::wait_for(std::chrono::milliseconds limit) {
    std::shared_ptr<std::atomic<bool>> finished;
    {
        std::lock_guard lock(mu_);
        if (!current_.joinable()) return true;
        finished = finished_;
    }
    // Polled without the lock: the thread may need locks of its own to end,
    // and another caller may start the next thread meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished->load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mu_);
    if (finished_ == finished && current_.joinable()) current_.join();
    return true;
}

void WorkerThread::join_all() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        if (current_.joinable()) threads.push_back(std::move(current_));
        for (auto& t : retired_) threads.push_back(std::move(t));
        retired_.clear();
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// --- background pass ---

void stop_thumb_pass(Api& api, std::chrono::milliseconds limit) {
    bool was_running = false;
    {
        std::lock_guard lock(api.thumb_lock);
        was_running = api.thumb_progress.value("running", false);
        api.thumb_progress["running"] = false;
        ++api.thumb_generation;
    }
    if (was_running && !api.thumb_worker.wait_for(limit))
        log()->warn("Hintergrund-Durchlauf endet nicht innerhalb von {} ms; seine Ergebnisse werden verworfen",
                       limit.count());
}

void start_thumb_pass(Api& api, std::vector<std::string> paths, uint64_t generation) {
    api.thumb_worker.start("geotagger-thumbs",
                           [&api, paths = std::move(paths), generation] { run_thumb_pass(api, paths, generation); });
}

Json read_meta_fast(const fs::path& path) {
    Json out{{"photo_time", nullptr}, {"existing_gps", nullptr}, {"camera", nullptr}, {"tz_known", false},
             {"tz_minutes", nullptr}};
    if (exif::is_video(path) || exif::is_raw(path)) {
        try {
            const exif::MetaRecord r =
                exif::is_video(path) ? exif::_exiftool_read_video_meta(path) : exif::_exiftool_read_meta(path);
            if (r.datetime) out["photo_time"] = exif::format_capture_time(*r.datetime);
            if (r.lat && r.lon && exif::_gps_is_meaningful(r.lat, r.lon)) out["existing_gps"] = gps_json(*r.lat, *r.lon, r.alt);
            if (r.camera) out["camera"] = *r.camera;
            out["tz_known"] = r.tz_minutes.has_value();
            if (r.tz_minutes) out["tz_minutes"] = *r.tz_minutes;
        } catch (...) {
            // A missing exiftool or an unreadable file: nothing known.
        }
        return out;
    }
    const exif::TimeReading t = exif::read_datetime_with_tz(path);
    if (t.time) out["photo_time"] = exif::format_capture_time(*t.time);
    if (auto g = exif::read_gps(path)) out["existing_gps"] = gps_json(g->lat, g->lon, g->alt);
    if (auto c = exif::read_camera(path)) out["camera"] = *c;
    out["tz_known"] = t.tz_known;
    if (t.tz_minutes) out["tz_minutes"] = *t.tz_minutes;
    return out;
}

// --- write job ---

void start_write_job(Api& api, WriteJobOptions options) {
    api.write_worker.start("geotagger-write", [&api, options = std::move(options)] {
        try {
            run_write_job(api, options);
        } catch (...) {
            log()->error("geotagger_start_write: unerwarteter Fehler: {}", message_of_current());
            append_error(api, message_of_current());
        }
        int done = 0, skipped = 0;
        size_t errors = 0;
        {
            std::lock_guard lock(api.write_lock);
            Json& s = api.write_state;
            s["running"] = false;
            s["completed"] = true;
            s["current_name"] = nullptr;
            s["current_path"] = nullptr;
            done = s.value("done", 0);
            skipped = s.value("skipped", 0);
            errors = s["errors"].size();
        }
        log()->info("geotagger_start_write: fertig — {} geschrieben, {} übersprungen, {} Fehler", done, skipped, errors);
    });
}

void stop_geotagger_workers(Api& api) {
    {
        std::lock_guard lock(api.thumb_lock);
        api.thumb_progress["running"] = false;
        ++api.thumb_generation;
    }
    {
        std::lock_guard lock(api.write_lock);
        if (api.write_state.value("running", false)) api.write_state["cancel"] = true;
    }
    api.thumb_worker.join_all();
    api.write_worker.join_all();
}

bool is_inside_folder(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) p = fs::absolute(path).lexically_normal();
    fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) f = fs::absolute(folder).lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty() && std::next(fi) == f.end()) break;  // trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return pi != p.end();
}

std::optional<int64_t> match_timestamp_us(const Json& match) {
    if (!match.contains("matched_time_utc") || match["matched_time_utc"].is_null()) return std::nullopt;
    const std::string text = match["matched_time_utc"].get<std::string>();
    const auto us = gpx::parse_iso_time_us(text);
    if (!us) throw Error("Ungültige Zeit: " + text);
    return us;
}

}  // namespace lt::app
