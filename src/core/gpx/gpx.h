#pragma once
// The in-memory track: points, statistics, sensor channels, and reading a GPX
// file into them. Every track-consuming area works on parse_gpx's output.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace lt::gpx {

LT_DECLARE_ERROR(GpxError);

// One GPS sample, in file order.
struct TrackPoint {
    double lat = 0.0;
    double lon = 0.0;
    std::optional<double> ele;        // metres
    std::optional<std::string> time;  // ISO 8601 UTC, "...+00:00"
    double dist_m = 0.0;              // cumulative great-circle distance
    double elapsed_s = 0.0;           // seconds since the first point's time
    std::map<std::string, double> extra;  // sensor channel key -> value
};

struct BBox {
    double min_lat = 0.0, max_lat = 0.0, min_lon = 0.0, max_lon = 0.0;
};

// A sensor channel as shown to the user.
struct FieldInfo {
    std::string key;
    std::string label;
    std::string unit;
};

struct TrackStats {
    int n_points = 0;
    double distance_m = 0.0;
    double duration_s = 0.0;
    double ascent_m = 0.0;
    double descent_m = 0.0;
    std::optional<double> ele_min;
    std::optional<double> ele_max;
    BBox bbox;
    std::optional<std::string> name;
    double moving_time_s = 0.0;
    double max_speed_kmh = 0.0;
    std::vector<FieldInfo> sensor_fields;
};

// Something the user should know about a track that was read anyway.
struct TrackWarning {
    // "checksum": the file's checksum is wrong or missing (it may be cut
    // off), so its data may be damaged; "invalid_points": points without a
    // position on the earth were left out.
    std::string code;
    std::string message;  // German, as shown to the user and logged
    size_t count = 0;     // the points left out, for "invalid_points"
};

struct ParsedTrack {
    std::vector<TrackPoint> points;
    TrackStats stats;
    std::vector<TrackWarning> warnings;
};

// Reads a GPX 1.0/1.1 file. Throws GpxError ("GPX enthält keine Trackpunkte"
// when there is no track point; a message naming the line for XML errors).
// Points whose position PositionCheck refuses are left out with a warning,
// and the file is refused when no point is left.
ParsedTrack parse_gpx(const std::filesystem::path& path);

// Evenly thinned copy with exactly `target` points (first and last kept), or
// the points themselves when there are no more than `target`.
std::vector<TrackPoint> downsample(const std::vector<TrackPoint>& points, int target = 500);
// The indices downsample would choose (round half to even).
std::vector<size_t> downsample_indices(size_t n, int target);

// (moving time in seconds, peak speed in km/h) over full-resolution points.
std::pair<double, double> compute_moving_and_max(const std::vector<TrackPoint>& points);

// Smoothed total (ascent, descent) in metres; elevations may be missing.
std::pair<double, double> _compute_ascent_descent(const std::vector<std::optional<double>>& elevations,
                                                  int smooth_window = 5, double threshold_m = 3.0);

double _haversine_m(double lat1, double lon1, double lat2, double lon2);

// Registry channels first (registry order), then other keys ascending.
std::vector<FieldInfo> describe_fields(const std::vector<std::string>& keys);
// (label, unit); (key, "") outside the registry.
std::pair<std::string, std::string> field_meta(const std::string& key, Lang lang = Lang::de);

// Per-index speed (km/h) and grade (%) series; see the track model notes.
std::pair<std::vector<double>, std::vector<double>> _overlay_compute_speed_grade(
    const std::vector<TrackPoint>& points, const std::vector<double>& cum_dist,
    const std::vector<double>& cum_time, const std::vector<double>& eles, bool has_time,
    bool has_ele);

// The channel key a GPX extension element feeds, by its lower-case local
// name ("heartrate" -> "hr"); nullopt for elements that carry no channel.
std::optional<std::string_view> channel_for_gpx_extension(std::string_view lower_local_name);
// The channel key of a FIT record field: the registry's key, or the field's
// own name for fields outside the registry.
std::string channel_for_fit_field(const std::string& field);
// FIT record fields that never become channels (geometry, derived values).
const std::set<std::string>& fit_skip_fields();

// Path of the sensor sidecar beside a GPX file.
std::filesystem::path sensor_sidecar_path(const std::filesystem::path& gpx_path);

// Microseconds since 1970-01-01T00:00:00 UTC of an ISO 8601 date-time
// ("2024-05-01T12:00:00", optional fraction, optional "Z" or "+02:00"; no
// zone means UTC). nullopt when the text is not such a date-time.
std::optional<int64_t> parse_iso_time_us(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", the fraction only when not zero.
std::string format_iso_time_utc(int64_t us);

// Which positions of a line, taken in order, are on the earth: latitude
// within ±90°, longitude within ±180° or, as the continuation of a line
// across the 180° meridian, within 180° of the previous position taken (the
// route tools write lines that way, so that they do not jump around the
// globe). Anything else (a damaged file, an overflowing number, a stray
// 999) would become distances of thousands of kilometres.
class PositionCheck {
public:
    // Whether the position is on the earth; a taken one is the reference
    // for the next.
    bool take(double lat, double lon);

private:
    bool have_ = false;
    double lon_ = 0.0;
};
// The warning for `left_out` points without a valid position.
TrackWarning invalid_points_warning(size_t left_out);
// The failure when not one of the points of a file had a valid position.
Msg no_valid_points_message(size_t left_out);

// JSON forms used at the bridge.
Json to_json(const FieldInfo& f);
Json to_json(const BBox& b);
Json to_json(const TrackWarning& w);
// nullopt for anything that is not such a record.
std::optional<TrackWarning> warning_from_json(const Json& j);

}  // namespace lt::gpx
