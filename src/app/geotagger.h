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
#include "core/geotag/clock.h"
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
    // RAW files keep their bytes: position and times go into NAME.xmp
    // beside them, and the backup holds the sidecars that are replaced.
    bool raw_sidecar = false;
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
    ClockSettings clocks;  // per camera group
    std::vector<PlacedReference> references;  // each path once
};

// A camera group as the page shows it: the photos of one camera label, its
// own clock values, its references and the clock they give.
struct CameraGroup {
    std::optional<std::string> camera;  // none: unknown camera
    int count = 0;
    GroupClock own;
    geotag::ClockCorrection correction;  // in force for the group's photos
    std::vector<PlacedReference> references;
    std::optional<geotag::ClockFit> fit;  // with at least one reference
    std::optional<std::string> fit_error;  // the references give no usable clock
};

// The groups of the registered photos, in the order their first photo came.
std::vector<CameraGroup> camera_groups(const GeotaggerContents& c);
// The clock correction of one camera group under the workspace's settings:
// its references' fit when they give one, else its own offset and zone or
// the defaults. Groups without photos take the defaults.
geotag::ClockCorrection group_correction(const GeotaggerContents& c, const std::optional<std::string>& camera);
// The correction of a registered photo or video: its camera group's. With
// geotag::corrected_time_us this turns its capture time into UTC.
geotag::ClockCorrection photo_correction(const GeotaggerContents& c, const PhotoRecord& photo);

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

    // Replaces the track; the photos stay, and so do the clock references,
    // placed again on the new track from where they were clicked.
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
    // `previews` false: the pass reads only what matching needs (the command
    // line shows no thumbnails), over all usable cores.
    Registration register_photos(const std::vector<std::string>& candidates, bool previews = true);
    // Replaces the photo list as a whole (photos read at once).
    void replace_photos(std::vector<PhotoRecord> photos);
    // Drops the records and pass results of `paths`; how many records went.
    int remove_photos(const std::set<std::string>& paths);
    // Empties track, photos, pass results, clock settings and references and
    // stops the pass.
    void clear();

    // The per-group clock corrections in force from now on.
    void set_clocks(ClockSettings clocks);
    // Places the registered photo `path` as a reference where it was taken
    // (lat, lon) on the full track, the pass nearest to `near_time_us` when
    // the track comes there more than once. Replaces an earlier reference of
    // that photo. Raises lt::Error with a message for the user, and keeps
    // the references as they were, when there is no track, the photo is
    // unknown or has no capture time, or its group's clock fit would fail.
    // Returns the photo's group.
    CameraGroup add_reference(const std::string& path, double lat, double lon, std::optional<int64_t> near_time_us);
    // Drops the reference of `path`; whether there was one.
    bool remove_reference(const std::string& path);

    // Tells a running pass to stop and waits up to `limit` for its thread.
    void stop_pass(std::chrono::milliseconds limit);

    WriteJob& write_job() { return write_; }
    ThumbnailCache& thumbnails() { return thumbnails_; }

    // Closing the window: the pass is told to stop; no waiting.
    void abandon_pass();

private:
    void run_pass(const std::vector<std::string>& paths, uint64_t generation, bool previews);
    void read_one(const std::string& path, uint64_t generation, bool previews);
    // Under mu_: tells a running pass to stop; whether one was running.
    bool halt_pass_locked();
    // Under mu_: the references' track times looked up on a new track.
    void resnap_references_locked();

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
