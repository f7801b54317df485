#include "app/api.h"

#include <filesystem>
#include <system_error>

#include "base/message_json.h"
#include "platform/browser/browser.h"
#include "platform/process/process.h"

namespace lt::app {

Api::Api() = default;

Api::~Api() = default;

const MethodTable& Api::methods() {
    static const MethodTable table = [] {
        MethodTable t;
        register_settings_methods(t);
        register_log_methods(t);
        register_i18n_methods(t);
        register_track_methods(t);
        register_browser_methods(t);
        register_render_methods(t);
        register_tourmap_methods(t);
        register_heightanim_methods(t);
        register_media_methods(t);
        register_update_methods(t);
        register_shell_methods(t);
        register_route_methods(t);
        register_geotagger_methods(t);
        register_geotagger_clock_methods(t);
        register_live_view_methods(t);
        register_overlay_methods(t);
        register_export_methods(t);
        register_gpxinspect_methods(t);
        register_session_methods(t);
        register_map_methods(t);
        register_photo_methods(t);
        register_sample_methods(t);
        register_geotagger_zone_methods(t);
        register_batch_methods(t);
        return t;
    }();
    return table;
}

bool Api::has_method(const std::string& method) { return methods().count(method) > 0; }

bool Api::stop_jobs(std::chrono::milliseconds within) {
    const auto now = std::chrono::steady_clock::now();
    // Every job is asked first, then waited for: they stop side by side.
    for (JobSlot* slot : {&render_job, &tourmap_job, &height_job, &overlay_job, &batch_job}) slot->stop(now);
    bool all = true;
    for (JobSlot* slot : {&render_job, &tourmap_job, &height_job, &overlay_job, &batch_job}) all = slot->stop(now + within) && all;
    return all;
}

void Api::cancel_jobs() {
    // Through the cancel methods, so the log says the same as after a click.
    for (const char* method : {"animator_cancel", "tourmap_cancel", "heightanim_cancel", "overlay_cancel", "batch_cancel"}) call(method);
}

bool Api::abandon_jobs(std::chrono::milliseconds within) {
    if (stop_jobs(within)) return true;
    // A renderer stops at its next frame; one that has not stopped by now
    // (a map still loading) is not waited for: its browser and encoder go,
    // and the browser's folder, which its worker would have removed.
    platform::kill_all_children();
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (!ec) platform::remove_own_browser_folders(temp);
    return false;
}

Json Api::call(const std::string& method, const Json& args) {
    const auto& table = methods();
    auto it = table.find(method);
    if (it == table.end()) throw UnknownMethod(Msg("frame.unknown_method", {{"method", method}}));
    return it->second(*this, args.is_array() ? args : Json::array());
}

Json arg(const Json& args, size_t i, const Json& def) {
    return args.is_array() && i < args.size() ? args[i] : def;
}

std::string arg_string(const Json& args, size_t i, const std::string& def) {
    Json v = arg(args, i, def);
    // Strings come back without quotes, null counts as not given, and other values become their
    // JSON text: 5 gives "5".
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return def;
    return v.dump();
}

Json ok_result(Json members) {
    Json out = Json{{"ok", true}};
    for (auto& [k, v] : members.items()) out[k] = v;
    return out;
}

Json fail(const std::string& error) {
    Json out{{"ok", false}, {"error", error}};
    // A German text from a lower layer still gets its id.
    if (auto m = match_message(error)) add_message_id(out, *m);
    return out;
}

Json fail(const Msg& error) {
    Json out = fail(error.de());
    add_message_id(out, error);
    return out;
}

Json guarded(const std::function<Json()>& body, bool with_trace) {
    try {
        return body();
    } catch (...) {
        Json out = fail(message_of_current());
        add_message_id_of_current(out);
        // A text raised without its id is still found back in the catalogue.
        if (!out.contains("error_id"))
            if (auto m = match_message(out["error"].get<std::string>())) add_message_id(out, *m);
        if (with_trace) out["trace"] = trace_of_current();
        return out;
    }
}

}  // namespace lt::app
