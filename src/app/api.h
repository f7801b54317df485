#pragma once
// The bridge object: every method the interface (and the `lumotrek call`
// command) can call, by name, with JSON positional arguments and a JSON
// result. Handlers are grouped by area in api_<area>.cpp.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/geotagger.h"
#include "app/jobs.h"
#include "core/gpx/gpx.h"
#include "base/error.h"
#include "base/json.h"

namespace lt::app {

LT_DECLARE_ERROR(UnknownMethod);

class Api;
using Handler = std::function<Json(Api&, const Json& args)>;
using MethodTable = std::map<std::string, Handler>;

class Api {
public:
    Api();
    // Stops the geotagger's background pass and write job and waits for them.
    ~Api();

    // Calls `method` with the positional arguments in `args` (an array).
    // Throws UnknownMethod for a name not in the table; query methods let
    // their failures escape, action methods never do.
    Json call(const std::string& method, const Json& args = Json::array());

    static const MethodTable& methods();
    static bool has_method(const std::string& method);

    // Asks every running job to stop and waits for them until `within` has
    // passed; true when none runs any more.
    bool stop_jobs(std::chrono::milliseconds within);

    // --- state groups ---
    void* window = nullptr;  // set by set_window

    JobSlot render_job;   // route animation (_render_state)
    JobSlot tourmap_job;  // still tour map (_tourmap_state)
    JobSlot height_job;   // elevation animation (_height_render_state)

    // Geotagger workspace: track and photos, both under thumb_lock (bridge
    // calls and the background pass read and change them concurrently).
    std::vector<gpx::TrackPoint> gtg_track;
    std::vector<gpx::TrackPoint> gtg_display;
    std::optional<gpx::TrackStats> gtg_stats;
    Json gtg_photos = Json::array();

    // Thumbnail worker (background metadata pass).
    std::mutex thumb_lock;
    Json thumb_queue_ready = Json::object();
    Json thumb_progress = Json{{"total", 0}, {"done", 0}, {"running", false}};
    // Each pass carries the generation it was started with; stopping a pass
    // moves the generation on, so a pass that outlives its stop drops its
    // results instead of counting into the next one. Under thumb_lock.
    uint64_t thumb_generation = 0;
    WorkerThread thumb_worker;
    // Memory cache of geotagger thumbnails (key -> data URL).
    std::mutex thumb_cache_lock;
    Json thumb_cache = Json::object();

    // Metadata write worker.
    std::mutex write_lock;
    Json write_state = Json{{"running", false},     {"total", 0},          {"done", 0},
                            {"current_name", nullptr}, {"current_path", nullptr},
                            {"errors", Json::array()}, {"skipped", 0},      {"backup_path", nullptr},
                            {"completed", false},   {"cancel", false}};
    // Held through a whole geotagger_start_write, so the running test and
    // the installation of the new record cannot interleave with another start.
    std::mutex write_start_lock;
    WorkerThread write_worker;

    std::atomic<bool> native_drop_ready{false};
};

// --- helpers for handlers ---

// The i-th positional argument, or `def` when it was not given.
Json arg(const Json& args, size_t i, const Json& def = nullptr);
std::string arg_string(const Json& args, size_t i, const std::string& def = "");

// {ok: true} with `members` added.
Json ok_result(Json members = Json::object());
// {ok: false, error}.
Json fail(const std::string& error);
// Runs an action method body: any escaping failure becomes {ok: false,
// error: its message} plus `trace` when `with_trace` is set.
Json guarded(const std::function<Json()>& body, bool with_trace = false);

// Method groups, one per area file.
void register_frame_methods(MethodTable& t);      // api_frame.cpp
void register_log_methods(MethodTable& t);        // api_logs.cpp
void register_i18n_methods(MethodTable& t);       // api_i18n.cpp
void register_track_methods(MethodTable& t);      // api_tracks.cpp
void register_browser_methods(MethodTable& t);    // api_browser.cpp
void register_render_methods(MethodTable& t);     // api_renders.cpp
void register_tourmap_methods(MethodTable& t);    // api_tourmap.cpp
void register_heightanim_methods(MethodTable& t); // api_heightanim.cpp
void register_media_methods(MethodTable& t);      // api_media.cpp
void register_update_methods(MethodTable& t);     // api_update.cpp
void register_shell_methods(MethodTable& t);      // api_shell.cpp
void register_route_methods(MethodTable& t);      // api_routes.cpp
void register_geotagger_methods(MethodTable& t);  // api_geotagger.cpp
void register_preview_methods(MethodTable& t);    // api_preview.cpp
void register_export_methods(MethodTable& t);     // api_export.cpp
void register_gpxinspect_methods(MethodTable& t); // api_gpxinspect.cpp
void register_session_methods(MethodTable& t);    // api_sessions.cpp
void register_map_methods(MethodTable& t);        // api_maps.cpp
void register_photo_methods(MethodTable& t);      // api_photos.cpp
void register_sample_methods(MethodTable& t);     // api_samples.cpp
void register_geotagger_zone_methods(MethodTable& t);  // api_geotagger_zone.cpp

}  // namespace lt::app
