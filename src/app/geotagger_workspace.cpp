// The geotagger's workspace: track, photos and the background pass.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/geotagger.h"
#include "base/cores.h"
#include "base/error.h"
#include "base/logger.h"
#include "core/exif/exiftool.h"
#include "core/exif/kinds.h"
#include "core/photos/thumbnails.h"

namespace lt::app {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger::get_logger("app"); }

// Fills in only what the path gives; meta stays empty until the background pass has read the file.
PhotoRecord registered_record(const std::string& path) {
    PhotoRecord r;
    r.path = path;
    r.name = fs::path(path).filename().string();
    r.is_raw = exif::is_raw(path);
    r.is_video = exif::is_video(path);
    return r;
}

// Puts `result` under `path`, in place when the path has one already.
void put_result(std::vector<std::pair<std::string, PassResult>>& results, const std::string& path, PassResult result) {
    for (auto& [p, r] : results)
        if (p == path) {
            r = std::move(result);
            return;
        }
    results.emplace_back(path, std::move(result));
}

}  // namespace

GeotaggerWorkspace::GeotaggerWorkspace(ThumbnailCache& thumbnails) : thumbnails_(thumbnails) {}

GeotaggerWorkspace::~GeotaggerWorkspace() {
    // The pass thread works on this object: it must be gone first. Both
    // workers are asked before either is waited for.
    {
        std::lock_guard lock(mu_);
        halt_pass_locked();
    }
    write_.cancel();
    // Only the pass is joined here; the write job joins its own thread when it is destroyed.
    pass_worker_.join_all();
}

void GeotaggerWorkspace::set_track(std::vector<gpx::TrackPoint> track, std::vector<gpx::TrackPoint> display,
                                   gpx::TrackStats stats) {
    std::lock_guard lock(mu_);
    contents_.track = std::move(track);
    contents_.display = std::move(display);
    contents_.stats = std::move(stats);
    // References hold times taken from the track, so they are renewed under the same lock: no
    // other caller sees the new track with the old times.
    resnap_references_locked();
}

// Adds the candidates not yet in the workspace and starts a pass over just those. Must be called
// without mu_ held.
GeotaggerWorkspace::Registration GeotaggerWorkspace::register_photos(const std::vector<std::string>& candidates,
                                                                    bool previews) {
    // Comes before the lock, because the pass's threads need mu_ to finish their file and end.
    stop_pass(std::chrono::seconds(2));
    std::lock_guard lock(mu_);
    contents_.pass_results.clear();
    std::set<std::string> known;
    for (const auto& r : contents_.photos) known.insert(r.path);
    std::vector<std::string> taken;
    Registration out;
    std::optional<bool> have_exiftool;
    for (const auto& path : candidates) {
        // The insert is also the duplicate test, against the workspace and within the list: with a
        // present and a, b, b as candidates, only one b is added.
        if (!known.insert(path).second) continue;
        if (exif::is_raw(path) || exif::is_video(path)) {
            // Looked up at most once per call, and only when a RAW file or video turns up.
            if (!have_exiftool) have_exiftool = exif::find_exiftool().has_value();
            if (!*have_exiftool) {
                ++out.without_exiftool;
                continue;
            }
        }
        taken.push_back(path);
        contents_.photos.push_back(registered_record(path));
    }
    out.added = static_cast<int>(taken.size());
    // With nothing added, running stays false, so nobody polls for the end of a pass that was
    // never started.
    contents_.progress = PassProgress{out.added, 0, out.added > 0};
    out.photos = contents_.photos;
    // Started under the lock, so the pass's generation is the one this
    // registration set up.
    if (!taken.empty()) {
        const uint64_t generation = generation_;
        pass_worker_.start("geotagger-thumbs",
                           [this, taken = std::move(taken), generation, previews] { run_pass(taken, generation, previews); });
    }
    return out;
}

// A running pass is not stopped: it still fills a new record whose path it reads, since read_one
// finds records by path.
void GeotaggerWorkspace::replace_photos(std::vector<PhotoRecord> photos) {
    std::lock_guard lock(mu_);
    contents_.photos = std::move(photos);
    std::erase_if(contents_.references, [&](const PlacedReference& r) {
        return std::none_of(contents_.photos.begin(), contents_.photos.end(),
                            [&](const PhotoRecord& p) { return p.path == r.path; });
    });
}

// Returns how many records went; unknown paths do not count. A running pass still reads and counts
// a removed path, so done can reach total.
int GeotaggerWorkspace::remove_photos(const std::set<std::string>& paths) {
    std::lock_guard lock(mu_);
    const size_t before = contents_.photos.size();
    std::erase_if(contents_.photos, [&](const PhotoRecord& r) { return paths.count(r.path) > 0; });
    std::erase_if(contents_.pass_results, [&](const auto& entry) { return paths.count(entry.first) > 0; });
    std::erase_if(contents_.references, [&](const PlacedReference& r) { return paths.count(r.path) > 0; });
    return static_cast<int>(before - contents_.photos.size());
}

void GeotaggerWorkspace::clear() {
    std::lock_guard lock(mu_);
    contents_.progress = PassProgress{};
    // Makes a running pass drop its readings, so clearing does not have to wait for it.
    ++generation_;
    contents_.pass_results.clear();
    contents_.track.clear();
    contents_.display.clear();
    contents_.stats.reset();
    contents_.photos.clear();
    contents_.clocks = ClockSettings{};
    contents_.references.clear();
}

// The caller holds mu_. Clearing running stops further files from being taken up, and the new
// generation makes readings still under way count for nothing.
bool GeotaggerWorkspace::halt_pass_locked() {
    const bool was_running = contents_.progress.running;
    contents_.progress.running = false;
    ++generation_;
    return was_running;
}

// The lock is released before the wait, as the pass needs it to end. Running out of time is
// harmless to the data: the late thread has the old generation, and the next start retires it.
void GeotaggerWorkspace::stop_pass(std::chrono::milliseconds limit) {
    bool was_running = false;
    {
        std::lock_guard lock(mu_);
        was_running = halt_pass_locked();
    }
    if (was_running && !pass_worker_.wait_for(limit))
        log()->warn("Hintergrund-Durchlauf endet nicht innerhalb von {} ms; seine Ergebnisse werden verworfen",
                    limit.count());
}

// Unlike halt_pass_locked this keeps the generation, so files already being read still store their
// results; only further ones are not begun.
void GeotaggerWorkspace::abandon_pass() {
    std::lock_guard lock(mu_);
    contents_.progress.running = false;
}

void GeotaggerWorkspace::run_pass(const std::vector<std::string>& paths, uint64_t generation, bool previews) {
    // Thumbnails are made one at a time (the image library spreads each over
    // the cores itself); metadata alone is read by one thread per core.
    unsigned threads = 1;
    if (!previews) {
        // Never more threads than files: 3 files on 8 cores give 3 threads, 100 files give 8.
        threads = static_cast<unsigned>(std::clamp<size_t>(paths.size(), 1, static_cast<size_t>(usable_cores())));
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The shared counter hands each index to exactly one thread, so a slow file holds up only
        // the thread reading it.
        for (size_t i = next++; i < paths.size(); i = next++) {
            {
                std::lock_guard lock(mu_);
                if (generation_ != generation || !contents_.progress.running) return;
            }
            read_one(paths[i], generation, previews);
        }
    };
    std::vector<std::thread> helpers;
    // Counts from 1 because this thread works as well: 8 threads mean 7 helpers. They use this
    // call's locals by reference and must be joined before it returns.
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (auto& h : helpers) h.join();
    std::lock_guard lock(mu_);
    // A superseded pass must not clear the mark, which may already belong to its successor.
    if (generation_ == generation) contents_.progress.running = false;
}

// Reads the file without the lock, so threads can read side by side, and takes mu_ only to store
// the outcome.
void GeotaggerWorkspace::read_one(const std::string& path, uint64_t generation, bool previews) {
    // A short breath per file keeps the interface's polling responsive.
    if (previews) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    PassResult result;
    try {
        result.meta = read_meta_fast(path);
        if (previews) result.meta.thumb = thumbnails_.photo_thumbnail_data_url(path, photos::GEOTAGGER_THUMB_PX);
    } catch (...) {
        // Replaces the whole result: if the thumbnail fails after the metadata was read, no
        // half-filled reading stays beside the error.
        result = PassResult{PhotoMeta{}, message_of_current()};
    }
    std::lock_guard lock(mu_);
    // A pass that was stopped while reading drops what it read: the
    // results and the counts now belong to the next pass.
    if (generation_ != generation) return;
    put_result(contents_.pass_results, path, result);
    // Failed files count too, so done reaches total in a pass that runs to its end.
    ++contents_.progress.done;
    // After a failure the record keeps what it had and pass_read stays as it was; the error is
    // found only in pass_results.
    if (result.error) return;
    for (auto& rec : contents_.photos) {
        if (rec.path != path) continue;
        rec.meta = result.meta;
        rec.pass_read = true;
        break;
    }
}

}  // namespace lt::app
