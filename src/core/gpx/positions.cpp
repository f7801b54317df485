// Positions a track may hold, and the warnings every track reader gives when
// it leaves points out or reads data that may be damaged.
#include <cmath>

#include "core/gpx/gpx.h"

namespace lt::gpx {
namespace {

std::string points_text(size_t n) { return n == 1 ? "1 Punkt" : std::to_string(n) + " Punkte"; }

constexpr const char* kRange = "Breite außerhalb von ±90°, Länge außerhalb von ±180° oder keine Zahl";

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
            points_text(left_out) + " ohne gültige Position ausgelassen (" + kRange + ")", left_out};
}

std::string no_valid_points_message(size_t left_out) {
    return "Keine Track-Punkte mit gültiger Position gefunden: " + points_text(left_out) + " mit " + kRange + ".";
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
