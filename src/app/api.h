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
#include "app/thumbnail_cache.h"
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
    // Stops the geotagger's background pass and write job and every job,
    // and waits for them.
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

    // Cancels every running job, as the page's cancel buttons do.
    void cancel_jobs();

    // For a process that ends at once: asks every running job to stop and
    // waits until `within` has passed. A job still running then is given
    // up: the child processes are killed and this process's browser folders
    // removed, so nothing outlives the process. False in that case; the
    // caller must then end the process without running destructors
    // (std::_Exit), since the given-up worker still holds this object.
    bool abandon_jobs(std::chrono::milliseconds within);

    // --- state groups, each keeping its lock to itself ---
    void* window = nullptr;  // set by set_window

    JobSlot render_job;   // route animation
    JobSlot tourmap_job;  // still tour map
    JobSlot height_job;   // elevation animation
    JobSlot overlay_job;  // overlays of video clips
    JobSlot batch_job;    // a batch of a folder of tracks
    // The running batch's tasks by state, for batch_status.
    std::mutex batch_mu;
    Json batch_counts = Json::object();

    // Thumbnails of geotagger photos and sign images, decoded once.
    ThumbnailCache thumbnails;
    // Track, photos and the background work of the geotagger.
    GeotaggerWorkspace geotagger{thumbnails};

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
// {ok: false, error: the German text, error_id, error_args}.
Json fail(const Msg& error);
// Runs an action method body: any escaping failure becomes {ok: false,
// error: its message} plus `trace` when `with_trace` is set.
Json guarded(const std::function<Json()>& body, bool with_trace = false);

// Method groups, one per area file.
void register_settings_methods(MethodTable& t);   // api_settings.cpp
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
void register_geotagger_clock_methods(MethodTable& t);  // api_geotagger_clocks.cpp
void register_live_view_methods(MethodTable& t);  // api_live_view.cpp
void register_overlay_methods(MethodTable& t);    // api_overlays.cpp
void register_export_methods(MethodTable& t);     // api_export.cpp
void register_gpxinspect_methods(MethodTable& t); // api_gpxinspect.cpp
void register_session_methods(MethodTable& t);    // api_sessions.cpp
void register_map_methods(MethodTable& t);        // api_maps.cpp
void register_photo_methods(MethodTable& t);      // api_photos.cpp
void register_sample_methods(MethodTable& t);     // api_samples.cpp
void register_geotagger_zone_methods(MethodTable& t);  // api_geotagger_zone.cpp
void register_batch_methods(MethodTable& t);      // api_batch.cpp

}  // namespace lt::app
