#pragma once
// The geotagger's background work on the bridge object: the metadata pass
// that reads capture times, positions and thumbnails of registered photos
// ("read" exiftool daemon), and the write job that backs the photos up and
// writes their positions ("write" daemon). Bridge methods in api_geotagger.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace lt::app {

class Api;

// A worker thread that can be waited for with a time limit. A thread that
// does not end in time is kept aside and joined when the owner goes away,
// so no thread ever outlives the bridge object it works on.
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

// Stops the background pass and the write job (flags under their locks),
// then waits for both threads. Called when the bridge object goes away.
void stop_geotagger_workers(Api& api);

// Tells a running background pass to stop (under thumb_lock) and waits up to
// `limit` for its thread.
void stop_thumb_pass(Api& api, std::chrono::milliseconds limit);
// Starts the background pass of `generation` over `paths`. The caller holds
// thumb_lock and has set the progress record.
void start_thumb_pass(Api& api, std::vector<std::string> paths, uint64_t generation);

// Capture time, position, camera and tz_known of one file as a result
// record of the pass (without thumb); failures of in-process readers escape.
Json read_meta_fast(const std::filesystem::path& path);

// Options of one write job, as geotagger_start_write received them.
struct WriteJobOptions {
    Json matches = Json::array();  // the matches to write, filtered
    bool make_backup = true;
    bool adjust_photo_time = false;
    double offset_seconds = 0.0;
    bool set_time_from_track = false;
};
// Starts the write job; the caller has installed the new write state.
void start_write_job(Api& api, WriteJobOptions options);

// True when `path` lies inside `folder`, compared by path components after
// resolving both (so "_drops2/x.jpg" is not inside "_drops").
bool is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The GPS time stamp of a match record: its matched_time_utc as an instant
// in microseconds, or none. Raises lt::Error for text that is no time.
std::optional<int64_t> match_timestamp_us(const Json& match);

// The geotagger thumbnail of a file as a data URL (memory cache on the
// bridge object), or none.
std::optional<std::string> photo_thumbnail_data_url(Api& api, const std::filesystem::path& path, int size = 220);

}  // namespace lt::app
