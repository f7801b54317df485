/*
 * Turns camera clock readings into UTC microseconds and works the other way too, deriving the
 * correction from photos with a known place on the track. Everything is measured on the zoned
 * time: offset_at takes the drift from it, and fit_clock fits its line over it. The fit then goes
 * back through corrected_time_us, so the residuals show what a photo would really get, rounding
 * included.
 */
#include "core/geotag/clock.h"

#include <cmath>
#include <cstdio>

#include "core/geotag/match.h"
#include "core/geotag/match_internal.h"

namespace lt::geotag {
namespace {

constexpr double kUsPerSec = 1e6;
constexpr double kSecPerDay = 86400.0;

double zone_part(bool tz_known, const ClockCorrection& c) {
    return tz_known ? 0.0 : c.tz_offset_seconds;
}

}  // namespace

int64_t zoned_time_us(exif::CaptureTime capture, bool tz_known, const ClockCorrection& c) {
    // A reading of 12:00 with a zone of +7200 s becomes 10:00 UTC; with tz_known the reading stays
    // as it is.
    return _capture_time_us(capture) - std::llround(zone_part(tz_known, c) * kUsPerSec);
}

double offset_at(exif::CaptureTime capture, bool tz_known, const ClockCorrection& c) {
    double offset = c.offset_seconds;
    if (c.drift_s_per_day != 0.0) {
        // Negative before the epoch, so the drift then works the other way: offset 10 s and drift
        // 2 s per day give 16 s three days after the epoch and 4 s three days before it.
        const double days = static_cast<double>(zoned_time_us(capture, tz_known, c) - c.epoch_us) / kUsPerSec / kSecPerDay;
        offset += c.drift_s_per_day * days;
    }
    return offset;
}

int64_t corrected_time_us(exif::CaptureTime capture, bool tz_known, const ClockCorrection& c) {
    // One rounding of the whole correction, as a single offset and zone
    // have always been applied: the same sum gives the same microsecond.
    double correction = offset_at(capture, tz_known, c);
    if (c.tz_offset_seconds != 0.0 && !tz_known) correction -= c.tz_offset_seconds;
    return _capture_time_us(capture) + std::llround(correction * kUsPerSec);
}

ClockFit fit_clock(const std::vector<ClockReference>& refs, double tz_offset_seconds) {
    if (refs.empty()) throw GeotagError(Msg("geotag.no_reference_photos"));
    ClockCorrection base;
    base.tz_offset_seconds = tz_offset_seconds;
    // Offsets over zoned times, both in seconds relative to the first
    // reference, so squares of ten days stay exact enough in doubles.
    const int64_t x0 = zoned_time_us(refs.front().capture, refs.front().tz_known, base);
    // xs holds the zoned capture times, ys the offset each reference asks for; both keep the order
    // of refs, which the residuals rely on.
    std::vector<double> xs, ys;
    for (const auto& r : refs) {
        const int64_t zoned = zoned_time_us(r.capture, r.tz_known, base);
        xs.push_back(static_cast<double>(zoned - x0) / kUsPerSec);
        ys.push_back(static_cast<double>(r.placed_time_us - zoned) / kUsPerSec);
    }
    const double n = static_cast<double>(refs.size());
    double mx = 0.0, my = 0.0;
    for (size_t i = 0; i < xs.size(); ++i) {
        mx += xs[i];
        my += ys[i];
    }
    mx /= n;
    my /= n;
    double sxx = 0.0, sxy = 0.0;
    for (size_t i = 0; i < xs.size(); ++i) {
        sxx += (xs[i] - mx) * (xs[i] - mx);
        sxy += (xs[i] - mx) * (ys[i] - my);
    }
    ClockFit fit;
    fit.correction = base;
    // A single point has no slope (sxx is 0), so this case must be split off before the division.
    if (refs.size() == 1) {
        fit.correction.offset_seconds = ys.front();
        fit.correction.epoch_us = x0;
    } else {
        // The exact comparison works because xs count from the first reference: equal capture
        // times give only zeros, with no rounding left over.
        if (sxx == 0.0)
            throw GeotagError(Msg("geotag.reference_same_time"));
        const double slope = sxy / sxx;  // seconds of offset per second of capture time
        const double drift = slope * kSecPerDay;
        // The bound itself is allowed, whatever the last bit of the division.
        if (!std::isfinite(drift) || std::fabs(drift) > MAX_DRIFT_S_PER_DAY * (1 + 1e-12)) {
            char rate[32], most[32];
            std::snprintf(rate, sizeof rate, "%+.0f", drift);
            std::snprintf(most, sizeof most, "%.0f", MAX_DRIFT_S_PER_DAY);
            throw GeotagError(Msg("geotag.drift_too_large", {{"rate", std::string(rate)}, {"most", std::string(most)}}));
        }
        // The epoch is a whole microsecond, so the offset is moved along the line by what the
        // rounding took. Two references a day apart asking for 10 s and 14 s give a drift of 4 s
        // per day and an offset of 12 s at the midpoint.
        const int64_t epoch_rel = std::llround(mx * kUsPerSec);
        fit.correction.epoch_us = x0 + epoch_rel;
        fit.correction.drift_s_per_day = drift;
        fit.correction.offset_seconds = my + slope * (static_cast<double>(epoch_rel) / kUsPerSec - mx);
    }
    for (size_t i = 0; i < refs.size(); ++i) {
        const auto& r = refs[i];
        const int64_t corrected = corrected_time_us(r.capture, r.tz_known, fit.correction);
        fit.residuals.push_back({r.path, ys[i], static_cast<double>(corrected - r.placed_time_us) / kUsPerSec});
    }
    return fit;
}

}  // namespace lt::geotag
