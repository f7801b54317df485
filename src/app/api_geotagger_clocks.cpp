// The geotagger's camera clocks: the groups of the photos by camera, the
// reference photos placed by hand, and the clock fit they give.
#include <algorithm>
#include <cmath>

#include "app/api.h"
#include "app/api_geotagger_internal.h"
#include "app/geotagger.h"
#include "base/error.h"
#include "core/geotag/match.h"

namespace lt::app {
namespace fs = std::filesystem;

namespace {

// Only used to fill the camera parameter of error messages; the JSON results carry the camera
// itself, or null.
std::string camera_text(const std::optional<std::string>& camera) {
    return camera ? "„" + *camera + "“" : std::string("ohne Kameraangabe");
}

// Null is a valid choice here: it selects the group whose photos name no camera. Any other value
// that is not a string raises an error.
std::optional<std::string> camera_arg(const Json& args, size_t i) {
    const Json v = arg(args, i);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw Error(Msg("geotag.camera_text_expected", {{"value", v.dump()}}));
    return v.get<std::string>();
}

Json correction_json(const geotag::ClockCorrection& c, bool fitted) {
    // The division is by a double, so a zone of 5400 seconds gives 90.0 and part minutes are kept.
    // A caller passing fitted as false gets a null epoch_utc, whatever epoch_us holds.
    return Json{{"offset_seconds", c.offset_seconds},
                {"tz_offset_minutes", c.tz_offset_seconds / 60.0},
                {"drift_s_per_day", c.drift_s_per_day},
                {"epoch_utc", fitted ? Json(gpx::format_iso_time_utc(c.epoch_us)) : Json(nullptr)}};
}

// One group as the page shows it. References carry the photo's name and
// capture time, and what the fit says of them.
Json group_json(const CameraGroup& g, const GeotaggerContents& c) {
    Json refs = Json::array();
    for (const auto& r : g.references) {
        // The nulls are defaults that stay when the lookups below find nothing, so the page gets
        // the same keys for every reference. The name falls back to the file name in the path.
        Json rec{{"path", r.path}, {"name", fs::path(r.path).filename().string()}, {"photo_time", nullptr},
                 {"lat", r.lat},   {"lon", r.lon},     {"time_utc", gpx::format_iso_time_utc(r.time_us)},
                 {"offset_seconds", nullptr}, {"human", nullptr}, {"residual_s", nullptr}};
        for (const auto& p : c.photos)
            if (p.path == r.path) {
                rec["name"] = p.name;
                rec["photo_time"] = _opt_text(p.meta.photo_time);
            }
        // Residuals are matched to references by path, not by position. Without a fit the three
        // fit values stay null.
        if (g.fit)
            for (const auto& res : g.fit->residuals)
                if (res.path == r.path) {
                    rec["offset_seconds"] = res.offset_seconds;
                    // Only the readable text is rounded: an offset of 3599.6 is formatted from
                    // 3600, while offset_seconds keeps 3599.6.
                    rec["human"] = geotag::_format_offset(std::round(res.offset_seconds));
                    rec["residual_s"] = res.residual_s;
                }
        refs.push_back(std::move(rec));
    }
    // The epoch is passed on only when the fit has at least two residuals; with a single reference
    // epoch_utc is null although a fit exists.
    return Json{{"camera", _opt_text(g.camera)},
                {"count", g.count},
                {"offset_seconds", _opt_num(g.own.offset_seconds)},
                {"tz_offset_minutes", _opt_num(g.own.tz_offset_minutes)},
                {"correction", correction_json(g.correction, g.fit && g.fit->residuals.size() > 1)},
                {"references", std::move(refs)},
                {"fit_error", _opt_text(g.fit_error)}};
}

Json groups(Api& api, const Json&) {
    return guarded([&] {
        return api.geotagger.inspect([](const GeotaggerContents& c) {
            Json out = Json::array();
            for (const auto& g : camera_groups(c)) out.push_back(group_json(g, c));
            return ok_result({{"groups", std::move(out)}});
        });
    });
}

Json add_reference(Api& api, const Json& args) {
    return guarded([&] {
        const std::string given = arg_string(args, 0);
        if (given.empty()) throw Error(Msg("geotag.photo_not_given"));
        const double lat = _arg_number(args, 1, 0.0), lon = _arg_number(args, 2, 0.0);
        // The finite test is needed besides the range test, because a NaN compares false with 90
        // and would pass it. A latitude of exactly 90 or -90 is accepted.
        if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0)
            throw Error(Msg("geotag.invalid_position", {{"lat", std::to_string(lat)}, {"lon", std::to_string(lon)}}));
        std::optional<int64_t> near;
        const Json hint = arg(args, 3);
        // A hint that is not a string leaves near empty, but a string that does not parse is an
        // error. All checks come before the reference is added, so a refused call changes nothing.
        if (hint.is_string()) {
            near = gpx::parse_iso_time_us(hint.get<std::string>());
            if (!near) throw Error(Msg("geotag.invalid_time", {{"value", hint.get<std::string>()}}));
        }
        const CameraGroup g = api.geotagger.add_reference(_normal_path(given), lat, lon, near);
        // The group alone lacks the photos' names and capture times, so the contents are read
        // again after the change to build the answer.
        return api.geotagger.inspect(
            [&](const GeotaggerContents& c) { return ok_result({{"group", group_json(g, c)}}); });
    });
}

Json remove_reference(Api& api, const Json& args) {
    return guarded([&] {
        const std::string given = arg_string(args, 0);
        // An empty path skips the removal and is answered with removed false, not with an error.
        const bool removed = !given.empty() && api.geotagger.remove_reference(_normal_path(given));
        return ok_result({{"removed", removed}});
    });
}

// The fit of one group's references: its offset, drift per day and each
// reference's residual.
Json clock_fit(Api& api, const Json& args) {
    return guarded([&] {
        const std::optional<std::string> camera = camera_arg(args, 0);
        return api.geotagger.inspect([&](const GeotaggerContents& c) {
            const auto all = camera_groups(c);
            // Two empty optionals compare equal, so a null argument finds the group without a
            // camera.
            const auto it = std::find_if(all.begin(), all.end(), [&](const CameraGroup& g) { return g.camera == camera; });
            if (it == all.end()) throw Error(Msg("geotag.no_photos_of_camera", {{"camera", camera_text(camera)}}));
            // Tested before the missing fit, so that a fit that failed reports its own reason and
            // not a lack of reference photos.
            if (it->fit_error) throw Error(*it->fit_error);
            if (!it->fit) throw Error(Msg("geotag.no_reference_photos_of_camera", {{"camera", camera_text(camera)}}));
            const Json g = group_json(*it, c);
            // The result is flat: the correction's fields sit at the top level, with camera and
            // references added beside them. The keys read here must match those group_json writes,
            // since reading a missing key of a const Json is undefined.
            Json out = g["correction"];
            out["camera"] = g["camera"];
            out["references"] = g["references"];
            return ok_result(std::move(out));
        });
    });
}

}  // namespace

void register_geotagger_clock_methods(MethodTable& t) {
    t["geotagger_groups"] = groups;
    t["geotagger_add_reference"] = add_reference;
    t["geotagger_remove_reference"] = remove_reference;
    t["geotagger_clock_fit"] = clock_fit;
}

}  // namespace lt::app
