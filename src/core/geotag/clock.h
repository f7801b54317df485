#pragma once
// A camera's clock correction and how it is derived from reference photos.
//
// A capture time is first read as UTC: a local clock reading (tz_known
// false) has the camera's zone taken off. The correction then adds an
// offset that may change linearly with the capture time, because a camera
// clock gains or loses a steady amount per day:
//
//   corrected = zoned + offset + drift_per_day * (zoned - epoch) / 1 day
//   zoned     = capture - (tz_known ? 0 : zone)
//
// Without drift this is exactly the correction of a single global offset
// and camera zone, down to the microsecond.
#include <cstdint>
#include <string>
#include <vector>

#include "core/exif/values.h"

namespace lt::geotag {

// A drift beyond this many seconds per day is no clock but a misplaced
// reference; such a fit is refused.
inline constexpr double MAX_DRIFT_S_PER_DAY = 3600.0;

struct ClockCorrection {
    double offset_seconds = 0.0;     // added; a clock running behind needs a positive offset
    double tz_offset_seconds = 0.0;  // the camera's zone, east positive; taken off local times only
    double drift_s_per_day = 0.0;    // how much the offset grows per day of capture time
    int64_t epoch_us = 0;            // the zoned capture time at which offset_seconds holds
};

// The zoned capture time (microseconds, UTC) of a photo.
int64_t zoned_time_us(exif::CaptureTime capture, bool tz_known, const ClockCorrection& c);
// The clock offset (seconds, without the zone) that the correction applies
// to a photo: offset_seconds plus the drift up to its capture time.
double offset_at(exif::CaptureTime capture, bool tz_known, const ClockCorrection& c);
// A photo's or clip's corrected capture time: microseconds since 1970 UTC.
int64_t corrected_time_us(exif::CaptureTime capture, bool tz_known, const ClockCorrection& c);

// A photo placed by hand where it was taken: its capture time as read and
// the track's time at that spot.
struct ClockReference {
    std::string path;
    exif::CaptureTime capture{};
    bool tz_known = false;
    int64_t placed_time_us = 0;
};

struct ReferenceResidual {
    std::string path;
    double offset_seconds = 0.0;  // what this reference alone asks for
    double residual_s = 0.0;      // corrected time minus the placed time
};

struct ClockFit {
    ClockCorrection correction;             // the zone given, offset and drift from the references
    std::vector<ReferenceResidual> residuals;  // in the order of the references
};

// One reference gives a constant offset; two or more a least-squares line
// of offset over the zoned capture time, with the epoch at their mean.
// Raises GeotagError with a message for the user for no references,
// references that all share one capture time, and a drift beyond
// MAX_DRIFT_S_PER_DAY.
ClockFit fit_clock(const std::vector<ClockReference>& references, double tz_offset_seconds);

}  // namespace lt::geotag
