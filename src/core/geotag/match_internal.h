#pragma once
// The steps of matching, for the tests.
#include "core/geotag/match.h"

namespace lt::geotag {

// ta + (tb - ta) * t as ISO 8601; one time missing gives the other, both
// missing none, and unparsable text the nearer end.
std::optional<std::string> _interp_iso_time(const std::optional<std::string>& ta,
                                            const std::optional<std::string>& tb, double t);

// One time per track point (microseconds); a point without time repeats the
// previous one, points before the first timed point have none.
std::vector<std::optional<int64_t>> _track_times(const std::vector<gpx::TrackPoint>& track);

// A capture time read as a UTC clock reading, in microseconds.
int64_t _capture_time_us(exif::CaptureTime t);

}  // namespace lt::geotag
