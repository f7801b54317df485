#pragma once
// Placing photos on a track by time: each photo's corrected capture time is
// compared with the track's time stamps and takes the nearest point's
// position (no interpolation between points). Also the clock offset derived
// from one photo whose true position is known, and snapping a map position
// onto the track line for photos placed by hand.
//
// Times are microseconds since 1970-01-01 UTC; capture times without zone
// (exif::CaptureTime) are taken as UTC clock readings before correction.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/exif/values.h"
#include "core/gpx/gpx.h"
#include "base/error.h"

namespace lt::geotag {

LT_DECLARE_ERROR(GeotagError);

inline constexpr const char* NO_TIMED_POINTS_MESSAGE = "Track hat keine Punkte mit Zeitstempel";

struct PhotoMatch {
    std::string path;
    std::optional<exif::CaptureTime> photo_time_local;
    std::optional<int64_t> matched_time_utc;  // microseconds, UTC
    std::optional<double> lat, lon, alt;
    std::optional<size_t> track_index;
    std::optional<double> time_delta_s;  // point time minus corrected time
    bool in_range = false;
};

using PhotoTime = std::pair<std::string, std::optional<exif::CaptureTime>>;

// `offset_seconds` is added to every capture time; `tz_offset_seconds` (the
// camera's zone, east positive) is subtracted from those whose path is not
// in `tz_known_paths`, since their time is still the camera's local clock.
std::vector<PhotoMatch> match_photos(const std::vector<PhotoTime>& photo_times,
                                     const std::vector<gpx::TrackPoint>& track, double offset_seconds = 0.0,
                                     double max_gap_seconds = 600.0, double tz_offset_seconds = 0.0,
                                     const std::set<std::string>& tz_known_paths = {});

// Seconds to add to the camera's clock so that the reference photo lands on
// the timed track point nearest to (reference_lat, reference_lon). Raises
// GeotagError(NO_TIMED_POINTS_MESSAGE) when no point has a time.
double derive_offset_from_reference(exif::CaptureTime reference_photo_time_local, double reference_lat,
                                    double reference_lon, const std::vector<gpx::TrackPoint>& track);

// A map position snapped onto the track line.
struct TrackSnap {
    double lat = 0.0;
    double lon = 0.0;
    std::optional<double> ele;
    std::optional<std::string> time;
    double dist_m = 0.0;  // rounded to 0.1 m
};
// Nearest foot on the polyline in a local plane (longitudes scaled by the
// cosine of the clicked latitude). Raises GeotagError("Kein Track geladen")
// for an empty track.
TrackSnap snap_to_track(const std::vector<gpx::TrackPoint>& track, double lon, double lat);

// Great-circle distance in metres (earth radius 6,371,000 m).
using gpx::_haversine_m;

// "+1h 2m 5s", "-2h", "+0s"; whole seconds, truncated.
std::string _format_offset(double seconds);

}  // namespace lt::geotag
