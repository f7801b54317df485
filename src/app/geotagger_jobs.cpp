// The geotagger's write job and the readings it and the background pass share.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/geotagger.h"
#include "app/paths.h"
#include "base/background_close.h"
#include "base/error.h"
#include "base/logger.h"
#include "core/backup/backup.h"
#include "core/exif/exiftool.h"
#include "core/exif/kinds.h"
#include "core/exif/read.h"
#include "core/exif/sidecar.h"
#include "core/exif/write.h"

namespace lt::app {
namespace fs = std::filesystem;

namespace {

// Fetched by name at each call instead of being held in a static, so no logger object of this unit
// has to outlive the worker threads.
std::shared_ptr<spdlog::logger> log() { return logger::get_logger("app"); }

exif::Instant instant_of(int64_t us) { return exif::Instant(std::chrono::microseconds(us)); }

}  // namespace

// --- WorkerThread ---

WorkerThread::~WorkerThread() { join_all(); }

// Does not wait for an earlier thread that is still working: its handle moves to retired_, where
// join_all later collects it. Assigning over a joinable std::thread would end the process, so
// current_ must be joined or moved out first.
void WorkerThread::start(const std::string& name, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (current_.joinable()) {
        // With the flag set, fn has already returned, so this join under the lock waits only for
        // the thread to wind down.
        if (finished_ && finished_->load())
            current_.join();
        else
            retired_.push_back(std::move(current_));
    }
    // Each start gets its own flag. A retired thread that ends late then marks its own flag and
    // cannot make the newer thread look finished.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    finished_ = finished;
    current_ = logger::start_thread(name, [fn = std::move(fn), finished] {
        // Set from a destructor, so the flag goes up when fn is left by an exception as well as by
        // a return.
        struct Mark {
            std::shared_ptr<std::atomic<bool>> f;
            ~Mark() { f->store(true); }
        } mark{finished};
        fn();
    });
}

// True when no thread is left to wait for or it ended in time; false leaves it running and still
// joinable. The flag is tested before the deadline, in steps of about 5 ms: a limit of 12 ms gives
// tests near 0, 5, 10 and 15 ms, and the last one gives up.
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
    // The same flag means current_ is still the thread waited for. If another start came in
    // between, it has already joined or retired the old thread, and a join here would block on the
    // new one with the lock held.
    if (finished_ == finished && current_.joinable()) current_.join();
    return true;
}

// Takes the handles out under the lock and joins them after releasing it, so other callers are not
// blocked meanwhile. A thread started after the handles were taken is not covered.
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

// --- write job ---

WriteJob::~WriteJob() {
    // The job's thread works on this object: it must be gone first.
    cancel();
    // The cancel is only a request, noticed between photos or by the backup, so this join can last
    // as long as the photo in hand takes.
    worker_.join_all();
}

// Returned by value: the caller reads one consistent state while the job goes on changing its own.
WriteState WriteJob::status() const {
    std::lock_guard lock(mu_);
    return state_;
}

bool WriteJob::running() const {
    std::lock_guard lock(mu_);
    return state_.running;
}

// Only leaves a request; false means there was no running job to ask. The loop in run tests it
// before each photo, so a photo already begun gets its position and time steps completed.
bool WriteJob::cancel() {
    std::lock_guard lock(mu_);
    if (!state_.running) return false;
    state_.cancel = true;
    return true;
}

// Takes the running mark away at once without waiting for the thread, which learns from the cancel
// flag at its next check that it should stop.
void WriteJob::abandon() {
    std::lock_guard lock(mu_);
    state_.running = false;
    state_.cancel = true;
}

// The change runs with mu_ held. Keep it short, and do not call the methods that lock mu_ from
// inside it; results are carried out through captured locals, as run does with its stop flag.
void WriteJob::update(const std::function<void(WriteState&)>& change) {
    std::lock_guard lock(mu_);
    change(state_);
}

bool WriteJob::cancel_requested() const {
    std::lock_guard lock(mu_);
    return state_.cancel;
}

// The test for a running job and the new state share one lock, so two starts at the same time
// cannot both pass. The initial state must come with running set, as started_write makes it, or a
// second start would get through before the first job ends.
bool WriteJob::start(WriteState initial, WriteJobOptions options) {
    {
        std::lock_guard lock(mu_);
        if (state_.running) return false;
        state_ = std::move(initial);
    }
    worker_.start("geotagger-write", [this, options = std::move(options)] {
        // Whatever run throws ends here, so the closing update below is still reached and running
        // cannot stay set after a failure.
        try {
            run(options);
        } catch (...) {
            log()->error("geotagger_start_write: unerwarteter Fehler: {}", message_of_current());
            update([&](WriteState& s) { s.errors.push_back(message_of_current()); });
        }
        int done = 0, skipped = 0;
        size_t errors = 0;
        update([&](WriteState& s) {
            s.running = false;
            // Says that the job ended, not that it succeeded: a cancelled job and one whose backup
            // failed get it too.
            s.completed = true;
            s.current_name.reset();
            s.current_path.reset();
            done = s.done;
            skipped = s.skipped;
            errors = s.errors.size();
        });
        log()->info("geotagger_start_write: fertig — {} geschrieben, {} übersprungen, {} Fehler", done, skipped, errors);
    });
    return true;
}

// Works on the worker thread in a fixed order: collect the paths, make the backup, then write
// photo by photo. A failed photo is noted and the loop goes on, while a cancelled or failed backup
// ends the job before the first write.
void WriteJob::run(const WriteJobOptions& opt) {
    const Json& matches = opt.matches;
    std::vector<fs::path> paths;
    for (const auto& m : matches) paths.emplace_back(m.value("path", ""));
    const fs::path drops = app_paths().drops_dir;
    // One photo inside the drops folder is enough to set the mark for the whole job.
    const bool from_drops =
        std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return is_inside_folder(p, drops); });
    auto to_sidecar = [&](const fs::path& p) { return opt.raw_sidecar && exif::is_raw(p); };
    // What the write changes is what the backup holds: a RAW file written
    // through its sidecar stays as it is, its existing sidecar does not.
    std::vector<fs::path> backup_paths;
    for (const auto& p : paths) {
        if (!to_sidecar(p)) {
            backup_paths.push_back(p);
            continue;
        }
        std::error_code ec;
        // A RAW file without a sidecar adds nothing, as there is no earlier content to keep. With
        // the error code passed, a status that cannot be read counts as absent instead of
        // throwing.
        if (fs::exists(exif::sidecar_path(p), ec)) backup_paths.push_back(exif::sidecar_path(p));
    }
    update([&](WriteState& s) { s.from_drops = from_drops; });
    auto append_error = [&](const std::string& line) { update([&](WriteState& s) { s.errors.push_back(line); }); };

    if (opt.make_backup) {
        update([](WriteState& s) { s.current_name = "Backup wird erstellt …"; });
        try {
            const fs::path archive = backup::make_photo_backup(
                backup_paths, app_paths().backups_dir, "geotag", [&] { return cancel_requested(); },
                [&](size_t index, size_t total, const std::string& name) {
                    // The index counts from 0: index 0 of 12 is shown as 1/12.
                    const std::string text =
                        "Backup " + std::to_string(index + 1) + "/" + std::to_string(total) + ": " + name;
                    update([&](WriteState& s) { s.current_name = text; });
                });
            update([&](WriteState& s) { s.backup_path = archive.string(); });
            log()->info("geotagger_start_write: Backup erstellt: {}", archive.string());
        } catch (const backup::BackupCancelled&) {
            log()->info("geotagger_start_write: Backup abgebrochen — nichts geschrieben");
            update([](WriteState& s) { s.cancelled = true; });
            return;
        } catch (...) {
            // Writing without the backup the user asked for could lose
            // originals: the job ends before any photo is touched.
            const std::string text = "Backup fehlgeschlagen: " + message_of_current();
            log()->error("geotagger_start_write: {} — nichts geschrieben", text);
            append_error(text);
            return;
        }
    }

    for (const auto& m : matches) {
        const std::string path = m.value("path", "");
        bool stop = false;
        // Cancel test and new name share one lock, so after a cancel the state never names a photo
        // that will not be written.
        update([&](WriteState& s) {
            stop = s.cancel;
            if (stop) return;
            s.current_name = fs::path(path).filename().string();
            s.current_path = path;
        });
        // Photos not reached are counted nowhere: with 10 matches and a cancel seen before the
        // fifth, done plus skipped is 4.
        if (stop) break;
        // Declared outside the try because the capture time step below needs it again.
        std::optional<int64_t> ts;
        try {
            // Throws on a time that cannot be parsed, before the file is touched, so such a match
            // counts as skipped.
            ts = match_timestamp_us(m);
            // A missing or null altitude is passed on as none, not as 0, which would be a real
            // height.
            const std::optional<double> alt =
                m.contains("alt") && m["alt"].is_number() ? std::optional<double>(m["alt"].get<double>()) : std::nullopt;
            const auto stamp = ts ? std::optional<exif::Instant>(instant_of(*ts)) : std::nullopt;
            if (to_sidecar(path))
                exif::write_gps_sidecar(path, m.at("lat").get<double>(), m.at("lon").get<double>(), alt, stamp);
            else
                exif::write_gps(path, m.at("lat").get<double>(), m.at("lon").get<double>(), alt, stamp);
        } catch (...) {
            const std::string line = path + ": " + message_of_current();
            update([&](WriteState& s) {
                s.errors.push_back(line);
                ++s.skipped;
            });
            // Without a written position the time steps are left out too, so a skipped photo does
            // not get its capture time changed.
            continue;
        }
        // Applies only to matches marked manual that have a track time. A failure here or in the
        // shift below adds an error line but does not undo the position: a photo where both fail
        // still counts as done, with two lines in errors.
        if (opt.set_time_from_track && m.value("manual", false) && ts) {
            try {
                if (to_sidecar(path))
                    exif::set_sidecar_datetime(path, instant_of(*ts));
                else
                    exif::set_datetime(path, instant_of(*ts));
            } catch (...) {
                append_error(path + ": Aufnahmezeit aus Track fehlgeschlagen: " + message_of_current());
            }
        }
        // A match of a per-camera run carries its own clock offset (each
        // camera, and a drifting one at each time, has another).
        const double shift = m.contains("offset_seconds") && m["offset_seconds"].is_number()
                                 ? m["offset_seconds"].get<double>()
                                 : opt.offset_seconds;
        // A match's own 0 counts as a value: with offset_seconds 0 in the match and 3600 in the
        // options the photo keeps its time, while a match without the member is shifted by 3600.
        if (opt.adjust_photo_time && shift != 0.0) {
            try {
                if (to_sidecar(path))
                    exif::shift_sidecar_datetime(path, shift);
                else
                    exif::shift_datetime(path, shift);
            } catch (...) {
                append_error(path + ": Zeit-Korrektur fehlgeschlagen: " + message_of_current());
            }
        }
        // Counted last, so whoever polls the state sees done rise only after the photo's time
        // steps are over.
        update([](WriteState& s) { ++s.done; });
    }
    // The job ends when the replaced originals are let go as well.
    wait_for_background_closes();
}

// --- readings ---

PhotoMeta read_meta_fast(const fs::path& path) {
    PhotoMeta out;
    // Video and RAW get all their fields from a single exiftool reading; other files go through
    // the separate readers below.
    if (exif::is_video(path) || exif::is_raw(path)) {
        try {
            const exif::MetaRecord r =
                exif::is_video(path) ? exif::_exiftool_read_video_meta(path) : exif::_exiftool_read_meta(path);
            if (r.datetime) out.photo_time = exif::format_capture_time(*r.datetime);
            // Both coordinates must be there and pass the check, or the photo counts as having no
            // position. The altitude may be missing.
            if (r.lat && r.lon && exif::_gps_is_meaningful(r.lat, r.lon)) out.existing_gps = GpsPosition{*r.lat, *r.lon, r.alt};
            out.camera = r.camera;
            out.tz_known = r.tz_minutes.has_value();
            out.tz_minutes = r.tz_minutes;
        } catch (...) {
            // A missing exiftool or an unreadable file: nothing known.
        }
        return out;
    }
    // Nothing is caught from here on: an exception goes to the caller, and the background pass
    // stores it as this file's error. The branch above returns empty metadata instead.
    const exif::TimeReading t = exif::read_datetime_with_tz(path);
    if (t.time) out.photo_time = exif::format_capture_time(*t.time);
    if (auto g = exif::read_gps(path)) out.existing_gps = GpsPosition{g->lat, g->lon, g->alt};
    out.camera = exif::read_camera(path);
    out.tz_known = t.tz_known;
    out.tz_minutes = t.tz_minutes;
    return out;
}

// Compares whole path components, not text: with the folder /a/drops, /a/drops/x.jpg is inside,
// /a/drops2/x.jpg is not, and neither is the folder itself, since at least one component must
// remain after the folder's.
bool is_inside_folder(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    // Resolves symbolic links in the part that exists, so two spellings of one place compare
    // equal. If that fails, the path is only normalised as text.
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) p = fs::absolute(path).lexically_normal();
    fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) f = fs::absolute(folder).lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty() && std::next(fi) == f.end()) break;  // trailing separator
        // The end test must come first: a path shorter than the folder has no component left to
        // compare.
        if (pi == p.end() || *pi != *fi) return false;
    }
    return pi != p.end();
}

// No time and a bad time are different outcomes: a missing or null member gives none and the
// position is written without a stamp, while text that cannot be parsed throws.
std::optional<int64_t> match_timestamp_us(const Json& match) {
    if (!match.contains("matched_time_utc") || match["matched_time_utc"].is_null()) return std::nullopt;
    const std::string text = match["matched_time_utc"].get<std::string>();
    const auto us = gpx::parse_iso_time_us(text);
    if (!us) throw Error(Msg("geotag.invalid_time", {{"value", text}}));
    return us;
}

}  // namespace lt::app
