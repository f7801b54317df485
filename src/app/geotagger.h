#pragma once
// The geotagger's workspace on the bridge object: the loaded track, the
// registered photos, the background pass that reads their capture times,
// positions and thumbnails ("read" exiftool daemon), and the write job that
// backs the photos up and writes their positions ("write" daemon). Each
// part keeps its lock to itself; bridge methods (api_geotagger.cpp) turn
// what they get into JSON.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/geotagger_records.h"
#include "app/thumbnail_cache.h"
#include "base/json.h"
#include "core/gpx/gpx.h"

namespace lt::app {

// A worker thread that can be waited for with a time limit. A thread that
// does not end in time is kept aside and joined when the owner goes away,
// so no thread ever outlives the object it works on.
class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts `fn` on a new thread; a previous thread is joined when it has
    // ended, else kept aside.
    void start(const std::string& name, std::function<void()> fn);
    // Waits up to `limit` for the current thread; true when it has ended
    // (or there is none).
    bool wait_for(std::chrono::milliseconds limit);
    // Joins every thread, however long that takes.
    void join_all();

private:
    std::mutex mu_;  // guards the members below; not held while waiting for a running thread
    std::thread current_;
    std::shared_ptr<std::atomic<bool>> finished_;
    std::vector<std::thread> retired_;
};

// Options of one write job, as geotagger_start_write received them.
struct WriteJobOptions {
    Json matches = Json::array();  // the match records to write, filtered
    bool make_backup = true;
    bool adjust_photo_time = false;
    double offset_seconds = 0.0;
    bool set_time_from_track = false;
};

// The write job: at most one runs at a time; its state is read whole by
// status calls and changed field by field by the job and by cancel.
class WriteJob {
public:
    WriteJob() = default;
    // Asks a running job to stop and waits for it.
    ~WriteJob();
    WriteJob(const WriteJob&) = delete;
    WriteJob& operator=(const WriteJob&) = delete;

    WriteState status() const;
    bool running() const;
    // Puts `initial` in place and starts the job, unless one runs (then
    // false and nothing changes). Test and replacement happen under one
    // lock, so of two starts racing only one wins.
    bool start(WriteState initial, WriteJobOptions options);
    // Sets `cancel` on a running job; false when none runs.
    bool cancel();
    // Closing the window: the state says the job is over and asked to
    // stop, whether or not its thread has ended yet.
    void abandon();

private:
    void run(const WriteJobOptions& options);
    void update(const std::function<void(WriteState&)>& change);
    bool cancel_requested() const;

    mutable std::mutex mu_;
    WriteState state_;
    WorkerThread worker_;
};

// What the workspace holds. Read through GeotaggerWorkspace::inspect; only
// the workspace's own operations change it.
struct GeotaggerContents {
    std::vector<gpx::TrackPoint> track;    // the full loaded track
    std::vector<gpx::TrackPoint> display;  // the downsampled track the map draws
    std::optional<gpx::TrackStats> stats;
    std::vector<PhotoRecord> photos;  // in registration order, each path once
    // Results of the background pass not yet removed, in the order they
    // came, each path once.
    std::vector<std::pair<std::string, PassResult>> pass_results;
    PassProgress progress;
};

class GeotaggerWorkspace {
public:
    // Thumbnails come through `thumbnails`, which must outlive the workspace.
    explicit GeotaggerWorkspace(ThumbnailCache& thumbnails);
    // Stops the background pass and the write job and waits for both.
    ~GeotaggerWorkspace();
    GeotaggerWorkspace(const GeotaggerWorkspace&) = delete;
    GeotaggerWorkspace& operator=(const GeotaggerWorkspace&) = delete;

    // Runs `read` on the contents under the workspace's lock and returns
    // what it returns. `read` must not call back into the workspace.
    template <class Read>
    auto inspect(Read&& read) const {
        std::lock_guard lock(mu_);
        return read(static_cast<const GeotaggerContents&>(contents_));
    }

    // Replaces the track; the photos stay.
    void set_track(std::vector<gpx::TrackPoint> track, std::vector<gpx::TrackPoint> display, gpx::TrackStats stats);

    struct Registration {
        std::vector<PhotoRecord> photos;  // the whole list after registering
        int added = 0;
        int without_exiftool = 0;  // RAW files and videos left out: no exiftool
    };
    // Stops a running pass (waiting up to 2 s), clears its results and adds
    // the `candidates` (absolute paths of regular media files) that are not
    // registered yet; RAW files and videos only when exiftool is there. The
    // background pass then reads the added ones.
    Registration register_photos(const std::vector<std::string>& candidates);
    // Replaces the photo list as a whole (photos read at once).
    void replace_photos(std::vector<PhotoRecord> photos);
    // Drops the records and pass results of `paths`; how many records went.
    int remove_photos(const std::set<std::string>& paths);
    // Empties track, photos and pass results and stops the pass.
    void clear();

    // Tells a running pass to stop and waits up to `limit` for its thread.
    void stop_pass(std::chrono::milliseconds limit);

    WriteJob& write_job() { return write_; }
    ThumbnailCache& thumbnails() { return thumbnails_; }

    // Closing the window: the pass is told to stop; no waiting.
    void abandon_pass();

private:
    void run_pass(const std::vector<std::string>& paths, uint64_t generation);
    // Under mu_: tells a running pass to stop; whether one was running.
    bool halt_pass_locked();

    ThumbnailCache& thumbnails_;
    mutable std::mutex mu_;  // guards contents_ and generation_
    GeotaggerContents contents_;
    // Each pass carries the generation it was started with; stopping a pass
    // moves the generation on, so a pass that outlives its stop drops its
    // results instead of counting into the next one.
    uint64_t generation_ = 0;
    WorkerThread pass_worker_;
    WriteJob write_;
};

// Capture time, position, camera and tz_known of one file as the fast
// reading of the background pass (without thumbnail); failures of
// in-process readers escape.
PhotoMeta read_meta_fast(const std::filesystem::path& path);

// True when `path` lies inside `folder`, compared by path components after
// resolving both (so "_drops2/x.jpg" is not inside "_drops").
bool is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The GPS time stamp of a match record: its matched_time_utc as an instant
// in microseconds, or none. Raises lt::Error for text that is no time.
std::optional<int64_t> match_timestamp_us(const Json& match);

}  // namespace lt::app
