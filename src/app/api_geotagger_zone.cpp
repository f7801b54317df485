// The geotagger's camera time zone: which zone the photos without an offset
// tag most likely carry, and whether whole hours of shift would place more
// photos on the track (a wrong zone or a camera clock left on another
// zone).
#include <set>

#include "app/api.h"
#include "app/geotagger.h"
#include "app/paths.h"
#include "core/exif/values.h"
#include "core/geotag/zone.h"

namespace lt::app {
namespace {

double number_arg(const Json& args, size_t i, double def) {
    const Json v = arg(args, i, def);
    if (v.is_null()) return def;
    if (!v.is_number()) throw Error(Msg("geotag.number_expected", {{"value", v.dump()}}));
    return v.get<double>();
}

// geotagger_zone_hint(offset_seconds, max_gap_seconds, tz_offset_minutes)
// -> {ok, zone: {tz_minutes, source, zone, tagged, untagged}, tz_minutes,
// shift: {hours, photos} or null}. The zone is what suggest_camera_zone
// says of the loaded photos and track; `tz_minutes` is the zone in force:
// the given one, or the suggested one when none (null) is given. The shift
// is looked for with that zone and the offset.
Json zone_hint(Api& api, const Json& args) {
    return guarded([&] {
        const double offset = number_arg(args, 0, 0.0);
        const double max_gap = number_arg(args, 1, 600.0);
        const Json tz_arg = arg(args, 2, Json());
        std::vector<gpx::TrackPoint> track;
        std::vector<geotag::PhotoClock> clocks;
        std::vector<geotag::PhotoTime> times;
        std::set<std::string> tz_known;
        api.geotagger.inspect([&](const GeotaggerContents& c) {
            track = c.track;
            for (const auto& p : c.photos) {
                std::optional<exif::CaptureTime> t;
                if (p.meta.photo_time) t = exif::parse_capture_time(*p.meta.photo_time);
                clocks.push_back({t, p.meta.tz_minutes});
                times.emplace_back(p.path, t);
                if (p.meta.tz_known) tz_known.insert(p.path);
            }
        });
        const auto& map = geotag::zone_map(geotag::zone_data_file(resources_root()));
        const geotag::ZoneSuggestion z = geotag::suggest_camera_zone(clocks, track, map);
        const double tz_minutes = tz_arg.is_number() ? tz_arg.get<double>() : z.tz_minutes;
        const auto shift = geotag::whole_hour_shift(times, track, offset, max_gap, tz_minutes * 60.0, tz_known);
        return ok_result({{"zone",
                           {{"tz_minutes", z.tz_minutes},
                            {"source", z.source},
                            {"zone", z.zone},
                            {"tagged", z.tagged},
                            {"untagged", z.untagged}}},
                          {"tz_minutes", tz_minutes},
                          {"shift", shift ? Json{{"hours", shift->hours}, {"photos", shift->more_photos}}
                                          : Json(nullptr)}});
    });
}

}  // namespace

void register_geotagger_zone_methods(MethodTable& t) { t["geotagger_zone_hint"] = zone_hint; }

}  // namespace lt::app
