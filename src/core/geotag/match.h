#pragma once
// Placing photos on a track by time: each photo's corrected capture time is
// compared with the track's time stamps and takes the nearest point's
// position, or on request the position interpolated in time between the
// points around it. Also the clock offset derived from one photo whose true
// position is known, and snapping a map position onto the track line for
// photos placed by hand.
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

// A photo with its capture time and, when it has one, the corrected time
// to compare with the track (microseconds, UTC).
struct CorrectedPhoto {
    std::string path;
    std::optional<exif::CaptureTime> capture;
    std::optional<int64_t> corrected_us;
};

struct MatchOptions {
    double max_gap_seconds = 600.0;
    // Position and elevation interpolated in time between the two timed
    // points around the corrected time (track_index and time_delta_s still
    // name the nearest point). Before the first or after the last timed
    // point the end point's position stays.
    bool interpolate = false;
};

// The matching rule for times already corrected; match_photos is this with
// one offset and zone for every photo.
std::vector<PhotoMatch> match_corrected(const std::vector<CorrectedPhoto>& photos,
                                        const std::vector<gpx::TrackPoint>& track, const MatchOptions& options);

// The median time between consecutive timed points in seconds, none for
// fewer than two. Above a few seconds nearest-point matching is coarse.
std::optional<double> median_interval_s(const std::vector<gpx::TrackPoint>& track);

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

// Where on the track a photo was taken, for clock references: the foot of
// the map position on the full track line and the track's time there.
struct TrackSpot {
    double lat = 0.0;
    double lon = 0.0;
    int64_t time_us = 0;
    double dist_m = 0.0;
};
// Passes of the track that come as close to the position as the nearest one
// (within PASS_TOLERANCE_M) are alternatives, as on a path walked there and
// back; with `near_time_us` the pass nearest to that time wins, otherwise
// the nearest foot (the first of equally near ones). Raises
// GeotagError(NO_TIMED_POINTS_MESSAGE) when no point has a time and
// GeotagError("Kein Track geladen") for an empty track.
inline constexpr double PASS_TOLERANCE_M = 20.0;
TrackSpot locate_on_track(const std::vector<gpx::TrackPoint>& track, double lat, double lon,
                          std::optional<int64_t> near_time_us = std::nullopt);

// Great-circle distance in metres (earth radius 6,371,000 m).
using gpx::_haversine_m;

// "+1h 2m 5s", "-2h", "+0s"; whole seconds, truncated.
std::string _format_offset(double seconds);

}  // namespace lt::geotag
