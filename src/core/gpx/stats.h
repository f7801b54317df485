#pragma once
// The statistics step every track reader ends with: from the points of a
// track in file order to cumulative distance and time and the track's
// statistics. The GPX reader and every importer call finish_track, so a
// track reads the same whichever format it came in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/gpx/gpx.h"

namespace lt::gpx {

// The time of a point that has none, in RawTrack::times_us.
inline constexpr int64_t kNoTime = INT64_MIN;

// A track as a reader found it.
struct RawTrack {
    // In file order with lat, lon, ele, time and extra filled in; dist_m and
    // elapsed_s are computed.
    std::vector<TrackPoint> points;
    // Each point's time as microseconds since 1970 (kNoTime for none), one
    // per point. Left empty, they are read from the points' time texts.
    std::vector<int64_t> times_us;
    // The first track name that is not empty.
    std::optional<std::string> name;
};

// Cumulative distance and elapsed time of every point, then the statistics
// over all points. No points give empty statistics. Throws
// std::invalid_argument when times_us is neither empty nor one per point.
ParsedTrack finish_track(RawTrack track);

}  // namespace lt::gpx
