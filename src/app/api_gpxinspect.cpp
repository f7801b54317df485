// The GPX inspector: all points of a track, and saving a healed copy.
#include <filesystem>

#include "app/api.h"
#include "app/api_imports.h"
#include "app/save_target.h"
#include "core/gpx/stats.h"
#include "core/gpxedit/gpxedit.h"
#include "base/logger.h"

namespace fs = std::filesystem;

namespace lt::app {
namespace {

// Healed copies that cannot go beside their source.
constexpr const char* HEALED_SUBDIR = "healed";

Json gpxinspect_load(Api&, const Json& args) {
    try {
        const fs::path gpx = _ensure_gpx(arg_string(args, 0));
        Json out = gpxedit::load_points(gpx);
        // The reported path is the one _ensure_gpx returned, which is the file the points were
        // read from and may differ from the raw argument.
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
        const fs::path wanted = gpxedit::healed_output_path(src);
        Json points = arg(args, 0, Json::array());
        if (points.is_null()) points = Json::array();
        // Too few points is an answer, not a failure to write: it must not
        // send the copy to the support folder.
        Json r;
        const SavedFile saved = save_beside_or_in_support(wanted, HEALED_SUBDIR, [&](const fs::path& out) {
            r = gpxedit::save_points(points, out, out.stem().string());
        });
        if (r.value("ok", false)) {
            r["in_support"] = saved.in_support;
            if (saved.in_support) r["reason"] = saved.reason;
            logger::get_logger("app")->info("gpxinspect_save: {} Punkte → {}", r["count"].get<size_t>(),
                                            saved.path.string());
        }
        return r;
    } catch (...) {
        const std::string message = message_of_current();
        logger::get_logger("app")->error("gpxinspect_save: {}\n{}", message, trace_of_current());
        return fail(message);
    }
}

Json opt_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The figures of the edited points, from the same statistics step every
// track reader ends with, so the inspector shows what the header, the
// overlays and `lumotrek info` show for the same points.
Json gpxinspect_stats(Api&, const Json& args) {
    return guarded([&] {
        const Json& list = arg(args, 0, Json::array());
        gpx::RawTrack raw;
        if (list.is_array()) {
            raw.points.reserve(list.size());
            for (const Json& p : list) {
                if (!p.is_object() || !p.contains("lat") || !p.contains("lon") || !p["lat"].is_number() ||
                    !p["lon"].is_number())
                    continue;
                gpx::TrackPoint tp;
                tp.lat = p["lat"].get<double>();
                tp.lon = p["lon"].get<double>();
                if (p.contains("ele") && p["ele"].is_number()) tp.ele = p["ele"].get<double>();
                if (p.contains("time") && p["time"].is_string() && !p["time"].get<std::string>().empty())
                    tp.time = p["time"].get<std::string>();
                raw.points.push_back(std::move(tp));
            }
        }
        const gpx::TrackStats st = gpx::finish_track(std::move(raw)).stats;
        return ok_result({{"stats",
                           {{"n_points", st.n_points},
                            {"distance_km", st.distance_m / 1000.0},
                            {"duration_s", st.duration_s},
                            {"ascent_m", st.ascent_m},
                            {"descent_m", st.descent_m},
                            {"ele_max", opt_number(st.ele_max)},
                            {"ele_min", opt_number(st.ele_min)},
                            {"moving_time_s", st.moving_time_s},
                            {"max_speed_kmh", st.max_speed_kmh}}}});
    });
}

}  // namespace

void register_gpxinspect_methods(MethodTable& t) {
    t["gpxinspect_stats"] = gpxinspect_stats;
    t["gpxinspect_load"] = gpxinspect_load;
    t["gpxinspect_save"] = gpxinspect_save;
}

}  // namespace lt::app
