// Loading a track for the route-animation and tour-map modules.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/api.h"
#include "app/api_imports.h"
#include "core/gpx/gpx.h"

namespace lt::app {
namespace {

// Round to `digits` decimals the way the interface expects (decimal
// rounding of the exact binary value, ties to even), not by scaling, which
// can tip values like 1.005 the wrong way.
double round_to(double x, int digits) {
    // Infinity and NaN have no decimal digits to round and are passed through as they are.
    if (!std::isfinite(x)) return x;
    char buf[64];
    // 2.675 is stored slightly below its written value, so two digits give 2.67 and not 2.68.
    const int len = std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    double out = x;
    std::from_chars(buf, buf + len, out);
    // -0.004 at two digits prints as "-0.00" and reads back as negative zero. That compares equal
    // to 0.0 and is replaced by the plain one.
    return out == 0.0 ? 0.0 : out;  // no "-0.0" in the output
}

// Null keeps "no value" apart from a real 0, such as a lowest point at sea level.
Json opt_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Makes the file a GPX if needed, parses it, and builds two kinds of data: totals over the full
// track and thinned lists for drawing. A failure in any step leaves as an exception, which
// load_gpx_method turns into an answer.
Json load_track(const std::string& path) {
    using namespace lt::gpx;
    // Collects warnings from both stages, those of _ensure_gpx first and then those of the parser,
    // so neither hides the other.
    std::vector<TrackWarning> warnings;
    const std::filesystem::path gpx_path = _ensure_gpx(path, warnings);
    ParsedTrack t = parse_gpx(gpx_path);
    warnings.insert(warnings.end(), t.warnings.begin(), t.warnings.end());
    Json warnings_j = Json::array();
    for (const auto& w : warnings) warnings_j.push_back(to_json(w));
    const TrackStats& st = t.stats;

    // Statistics come from the full points; the interface gets thinned lists.
    const std::vector<TrackPoint> d800 = downsample(t.points, 800);
    // This shorter list feeds "elevations" only. Its indexes do not match "coords" or "series",
    // which come from the longer list.
    const std::vector<TrackPoint> e200 = downsample(t.points, 200);

    // A duration of exactly 0 is read as a track without usable times.
    const bool has_time = st.duration_s != 0.0;
    const bool has_ele = st.ele_min.has_value() && st.ele_max.has_value();

    // These lists, the coordinates and the sensor lists all run over d800, so one index means the
    // same point in each of them. Leaving a point out of one list would shift it against the
    // others.
    std::vector<double> cum_dist, cum_time, eles;
    cum_dist.reserve(d800.size());
    cum_time.reserve(d800.size());
    eles.reserve(d800.size());
    for (const auto& p : d800) {
        cum_dist.push_back(p.dist_m);
        cum_time.push_back(p.elapsed_s);
        // A missing elevation becomes 0.0 to keep the lists equally long. "has_ele" tells the
        // interface whether the track has elevations at all.
        eles.push_back(p.ele.value_or(0.0));
    }
    auto [speed, grade] = _overlay_compute_speed_grade(d800, cum_dist, cum_time, eles, has_time, has_ele);

    Json coords = Json::array();
    for (const auto& p : d800) coords.push_back(Json::array({p.lon, p.lat}));
    Json elevations = Json::array();
    for (const auto& p : e200) elevations.push_back(p.ele.value_or(0.0));

    Json stats = {
        {"n_points", st.n_points},
        {"distance_km", st.distance_m / 1000.0},
        {"duration_s", st.duration_s},
        {"ascent_m", st.ascent_m},
        {"descent_m", st.descent_m},
        {"ele_max", opt_number(st.ele_max)},
        {"ele_min", opt_number(st.ele_min)},
        {"moving_time_s", st.moving_time_s},
        {"max_speed_kmh", st.max_speed_kmh},
    };

    // Speed and grade are rounded to two digits and elevation to one. The cumulative distances and
    // times further down go out unrounded.
    Json speed_j = Json::array(), grade_j = Json::array(), ele_j = Json::array();
    for (double v : speed) speed_j.push_back(round_to(v, 2));
    for (double v : grade) grade_j.push_back(round_to(v, 2));
    for (double v : eles) ele_j.push_back(round_to(v, 1));

    Json sensors = Json::object();
    Json fields = Json::array();
    // Every sensor field gets a list as long as d800, with null where a point has no reading: 120,
    // none, 124 becomes [120, null, 124].
    for (const auto& f : st.sensor_fields) {
        fields.push_back(to_json(f));
        Json list = Json::array();
        for (const auto& p : d800) {
            auto it = p.extra.find(f.key);
            list.push_back(it == p.extra.end() ? Json(nullptr) : Json(it->second));
        }
        sensors[f.key] = std::move(list);
    }

    // The totals come from the full statistics and not from the last thinned point.
    Json series = {
        {"cumDistM", cum_dist},
        {"cumTimeS", cum_time},
        {"speedKmh", std::move(speed_j)},
        {"gradePct", std::move(grade_j)},
        {"ele", std::move(ele_j)},
        {"sensors", std::move(sensors)},
        {"total_dist_m", st.distance_m},
        {"total_time_s", st.duration_s},
        {"has_time", has_time},
        {"has_ele", has_ele},
    };

    // A track without a name is called after its file. "gpx_path" is the file that was actually
    // read, which can differ from the one requested.
    return ok_result({
        {"name", st.name ? *st.name : gpx_path.stem().string()},
        {"gpx_path", gpx_path.string()},
        {"coords", std::move(coords)},
        {"elevations", std::move(elevations)},
        {"bbox", to_json(st.bbox)},
        {"stats", std::move(stats)},
        {"series", std::move(series)},
        {"sensor_fields", std::move(fields)},
        // What the user should know although the track was read: a wrong
        // checksum, points left out ({code, message, count}).
        {"warnings", std::move(warnings_j)},
    });
}

Json load_gpx_method(Api&, const Json& args) {
    return guarded([&] { return load_track(arg_string(args, 0)); }, true);
}

}  // namespace

// Both modules share one loader, so a change to the answer affects both.
void register_track_methods(MethodTable& t) {
    t["animator_load_gpx"] = load_gpx_method;
    t["tourmap_load_gpx"] = load_gpx_method;
}

}  // namespace lt::app
