// The GPX inspector: all points of a track, and saving a healed copy.
#include <filesystem>

#include "app/api.h"
#include "app/api_imports.h"
#include "core/gpxedit/gpxedit.h"
#include "base/logger.h"

namespace fs = std::filesystem;

namespace lt::app {
namespace {

Json gpxinspect_load(Api&, const Json& args) {
    try {
        const fs::path gpx = _ensure_gpx(arg_string(args, 0));
        Json out = gpxedit::load_points(gpx);
        out["src"] = gpx.string();
        return out;
    } catch (...) {
        const std::string message = message_of_current();
        logger::get_logger("app")->error("gpxinspect_load: {}\n{}", message, trace_of_current());
        return fail(message);
    }
}

Json gpxinspect_save(Api&, const Json& args) {
    try {
        std::string src = arg_string(args, 1);
        if (src.empty()) src = "track.gpx";
        const fs::path out = gpxedit::healed_output_path(src);
        Json points = arg(args, 0, Json::array());
        if (points.is_null()) points = Json::array();
        Json r = gpxedit::save_points(points, out, out.stem().string());
        if (r.value("ok", false))
            logger::get_logger("app")->info("gpxinspect_save: {} Punkte → {}", r["count"].get<size_t>(), out.string());
        return r;
    } catch (...) {
        const std::string message = message_of_current();
        logger::get_logger("app")->error("gpxinspect_save: {}\n{}", message, trace_of_current());
        return fail(message);
    }
}

}  // namespace

void register_gpxinspect_methods(MethodTable& t) {
    t["gpxinspect_load"] = gpxinspect_load;
    t["gpxinspect_save"] = gpxinspect_save;
}

}  // namespace lt::app
