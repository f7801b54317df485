#pragma once
// What the GPX inspector needs below the bridge: all points of a track (not
// a thinned set) and saving the edited points as a new GPX file, leaving
// the source untouched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace lt::gpxedit {

// {ok: true, points: [{i, lat, lon, ele, time}], count, has_time, has_ele,
// bbox} of a GPX file. Failures of reading the file reach the caller.
Json load_points(const std::filesystem::path& gpx_path);

// Writes the points (JSON objects with lat, lon and optional ele and time)
// as one track named `track_name` to `out_path`, replacing it. {ok: true,
// out_path, count} or {ok: false, error} when fewer than two points (or
// fewer than two with a position) are given.
Json save_points(const Json& points, const std::filesystem::path& out_path, const std::string& track_name = "Geheilt");

// "<folder>/<stem>_geheilt<ext>" (".gpx" when the source has no extension).
std::filesystem::path healed_output_path(const std::filesystem::path& source);

}  // namespace lt::gpxedit
