#pragma once
// The point every export writer takes: a track point of the track model or
// a JSON-like record with the same keys, where a number may also be given
// as text that reads as one. A point without latitude or longitude is left
// out of every format.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/gpx/gpx.h"
#include "base/json.h"

namespace lt::trackio {

struct ExportPoint {
    std::optional<double> lat, lon;
    std::optional<double> ele;
    std::optional<std::string> time;      // ISO 8601 as given
    std::map<std::string, double> extra;  // sensor values that are numbers
};

std::vector<ExportPoint> export_points(const std::vector<gpx::TrackPoint>& points);
// From a JSON array of objects with lat, lon, ele, time and extra members;
// values that are no numbers count as missing.
std::vector<ExportPoint> export_points(const Json& points);

// --- shared by the writers ---

// The time in the export form "YYYY-MM-DDTHH:MM:SSZ" (UTC, fraction
// dropped); nullopt when it does not parse.
std::optional<std::string> export_time(const std::optional<std::string>& time);
std::optional<int64_t> export_time_us(const std::optional<std::string>& time);
std::string format_export_time(int64_t us);
// printf's "%.<digits>f".
std::string fixed(double v, int digits);
// "&", "<" and ">" escaped.
std::string xml_escape(const std::string& s);
// The given name, or "Track" without one.
std::string name_or_default(const std::optional<std::string>& name);

}  // namespace lt::trackio
