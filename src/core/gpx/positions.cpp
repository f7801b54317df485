// Positions a track may hold, and the warnings every track reader gives when
// it leaves points out or reads data that may be damaged.
#include <cmath>

#include "core/gpx/gpx.h"

namespace lt::gpx {
namespace {

Msg points_text(size_t n) { return n == 1 ? Msg("track.points_one") : Msg("track.points_n", {{"n", std::to_string(n)}}); }

}  // namespace

bool PositionCheck::take(double lat, double lon) {
    // NaN fails every comparison, infinities the bounds.
    if (!(lat >= -90.0 && lat <= 90.0)) return false;
    const bool on_the_map = lon >= -180.0 && lon <= 180.0;
    if (!on_the_map && !(have_ && std::fabs(lon - lon_) <= 180.0)) return false;
    have_ = true;
    lon_ = lon;
    return true;
}

TrackWarning invalid_points_warning(size_t left_out) {
    return {"invalid_points",
            Msg("track.invalid_points_skipped", {{"points", points_text(left_out)}, {"range", Msg("track.position_range")}})
                .de(),
            left_out};
}

Msg no_valid_points_message(size_t left_out) {
    return Msg("track.no_valid_points", {{"points", points_text(left_out)}, {"range", Msg("track.position_range")}});
}

Json to_json(const TrackWarning& w) {
    Json j = {{"code", w.code}, {"message", w.message}};
    if (w.count) j["count"] = w.count;
    return j;
}

std::optional<TrackWarning> warning_from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto code = j.find("code");
    auto message = j.find("message");
    if (code == j.end() || !code->is_string() || message == j.end() || !message->is_string()) return std::nullopt;
    TrackWarning w{code->get<std::string>(), message->get<std::string>(), 0};
    auto count = j.find("count");
    if (count != j.end() && count->is_number_unsigned()) w.count = count->get<size_t>();
    return w;
}

}  // namespace lt::gpx
