/*
 * Places photos on a recorded track by time, and points on the map by distance. match_photos
 * corrects the capture times and hands them to match_corrected, which looks up the nearest track
 * time and, on request, interpolates between the points that have a time of their own. The map
 * functions project a position onto the track's segments in a flat local approximation:
 * snap_to_track takes the nearest spot, while locate_on_track tells several passes of the same
 * place apart by time. Most lookups use _track_times, where a point without time inherits the
 * previous one's.
 */
#include "core/geotag/match.h"
#include "core/geotag/match_internal.h"

#include "core/geotag/clock.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lt::geotag {
namespace {

constexpr double kUsPerSec = 1e6;
constexpr double kMetresPerDegree = 111320.0;

// One decimal the way the interface shows distances: decimal rounding of the
// exact binary value, ties to even.
double round_1(double x) {
    // Printing and reading back rounds the value as stored: 0.25 is an exact tie and gives 0.2,
    // while 0.35 is stored slightly lower and gives 0.3.
    char buf[64];
    const int len = std::snprintf(buf, sizeof buf, "%.1f", x);
    double out = x;
    std::from_chars(buf, buf + len, out);
    return out;
}

}  // namespace

int64_t _capture_time_us(exif::CaptureTime t) {
    return static_cast<int64_t>(t.time_since_epoch().count()) * 1000000;
}

// One entry per track point, so indexes fit both lists. A missing or unreadable time takes the
// last one before it: none, 10:00, none, 10:05 becomes none, 10:00, 10:00, 10:05. Only entries
// before the first readable time stay empty.
std::vector<std::optional<int64_t>> _track_times(const std::vector<gpx::TrackPoint>& track) {
    std::vector<std::optional<int64_t>> out;
    out.reserve(track.size());
    std::optional<int64_t> last;
    for (const auto& p : track) {
        if (p.time) {
            if (auto t = gpx::parse_iso_time_us(*p.time)) last = t;
        }
        out.push_back(last);
    }
    return out;
}

namespace {

// Normalised into [-180, 180), so a step across the antimeridian is short.
double lon_step(double from, double to) {
    // From 179.9 to -179.9 the plain difference is -359.8, which becomes a step of 0.2 degrees
    // east.
    double d = to - from;
    while (d >= 180.0) d -= 360.0;
    while (d < -180.0) d += 360.0;
    return d;
}

// Brings a sum such as 179.9 + 0.2 = 180.1 back to -179.9 after a step across the antimeridian.
double wrap_lon(double lon) {
    while (lon >= 180.0) lon -= 360.0;
    while (lon < -180.0) lon += 360.0;
    return lon;
}

// An elevation between two points at fraction t: both ends known gives the
// straight line, else the nearer end's, else the other's.
std::optional<double> ele_between(const gpx::TrackPoint& a, const gpx::TrackPoint& b, double t) {
    if (a.ele && b.ele) return *a.ele + t * (*b.ele - *a.ele);
    // At exactly the middle the second point counts as the nearer one.
    const auto& nearer = t >= 0.5 ? b.ele : a.ele;
    const auto& other = t >= 0.5 ? a.ele : b.ele;
    return nearer ? nearer : other;
}

// The points with a time of their own, for interpolation: a point without
// time has no place in time of its own, so the photo is placed by distance
// along the line between the timed points around it.
struct TimedAnchors {
    // times and index run in parallel, one entry per timed point, and index leads back into the
    // track. along_m instead has an entry for every track point, so it is read with track indexes.
    std::vector<int64_t> times;
    std::vector<size_t> index;
    std::vector<double> along_m;  // cumulative distance per track point
};

TimedAnchors timed_anchors(const std::vector<gpx::TrackPoint>& track) {
    TimedAnchors a;
    a.along_m.reserve(track.size());
    double along = 0.0;
    for (size_t i = 0; i < track.size(); ++i) {
        // The distance is added before the time is looked at, so that points without time still
        // lengthen the line.
        if (i > 0) along += _haversine_m(track[i - 1].lat, track[i - 1].lon, track[i].lat, track[i].lon);
        a.along_m.push_back(along);
        if (!track[i].time) continue;
        if (auto t = gpx::parse_iso_time_us(*track[i].time)) {
            a.times.push_back(*t);
            a.index.push_back(i);
        }
    }
    return a;
}

struct Placed {
    double lat, lon;
    std::optional<double> ele;
};

// The position at `t` between the timed points around it, or none before
// the first and after the last of them (the nearest point stays there).
std::optional<Placed> interpolate_at(const std::vector<gpx::TrackPoint>& track, const TimedAnchors& a, int64_t t) {
    if (a.times.empty() || t < a.times.front() || t > a.times.back()) return std::nullopt;
    // The last timed point not later than t and the first one later.
    const size_t hi = static_cast<size_t>(std::upper_bound(a.times.begin(), a.times.end(), t) - a.times.begin());
    if (hi == 0) return std::nullopt;
    const size_t lo = hi - 1;
    const gpx::TrackPoint& first = track[a.index[lo]];
    // An exact hit returns the point itself. It also covers t at the last timed point, where hi is
    // past the end and must not be used as an index.
    if (hi == a.times.size() || a.times[lo] == t) return Placed{first.lat, first.lon, first.ele};
    const size_t ia = a.index[lo], ib = a.index[hi];
    // The search leaves times[lo] <= t < times[hi], so the divisor is above zero and f lies from 0
    // up to 1.
    const double f = static_cast<double>(t - a.times[lo]) / static_cast<double>(a.times[hi] - a.times[lo]);
    // Along the line through any points without time in between, at the
    // same fraction of its length as of the time.
    size_t k = ia;
    // With no points in between, segment ia and fraction f already describe the place; otherwise
    // both are replaced below.
    double u = f;
    const double total = a.along_m[ib] - a.along_m[ia];
    if (ib > ia + 1) {
        if (total <= 0.0) {
            // All points lie on one spot, so there is no length to divide by and the point is
            // picked by count instead. With ia 4, ib 8 and f 0.6 that is 4 + min(3, 2) = 6; the
            // minimum keeps k + 1 within ib.
            k = ia + std::min(ib - ia - 1, static_cast<size_t>(f * static_cast<double>(ib - ia)));
            u = 0.0;
        } else {
            const double target = a.along_m[ia] + f * total;
            while (k + 1 < ib && a.along_m[k + 1] <= target) ++k;
            // With points at 0, 30 and 100 m and f 0.5 the target is 50 m: the walk stops at the
            // middle point and u is 20 / 70, about 0.29. Points on the same spot give a length of
            // 0, hence the guard.
            const double len = a.along_m[k + 1] - a.along_m[k];
            u = len > 0.0 ? std::clamp((target - a.along_m[k]) / len, 0.0, 1.0) : 0.0;
        }
    }
    const gpx::TrackPoint& p = track[k];
    const gpx::TrackPoint& q = track[k + 1];
    return Placed{p.lat + u * (q.lat - p.lat), wrap_lon(p.lon + u * lon_step(p.lon, q.lon)), ele_between(p, q, u)};
}

}  // namespace

std::vector<PhotoMatch> match_corrected(const std::vector<CorrectedPhoto>& photos,
                                        const std::vector<gpx::TrackPoint>& track, const MatchOptions& options) {
    std::vector<PhotoMatch> out;
    out.reserve(photos.size());
    // The bare result for a photo without a match, also the starting point for a matched one, so
    // path and local time are filled in either way.
    auto unmatched = [](const CorrectedPhoto& p) {
        PhotoMatch m;
        m.path = p.path;
        m.photo_time_local = p.capture;
        return m;
    };
    const auto times = _track_times(track);
    // A first point with a time means that every later entry has one too, so ts is not empty and
    // front() and back() below are valid. If the first point has none, all photos stay unmatched,
    // even when later points have times.
    if (times.empty() || !times.front()) {
        for (const auto& p : photos) out.push_back(unmatched(p));
        return out;
    }
    // Searched as if ascending, which a recorded track is; a track with a
    // clock jump still matches, just not optimally around the jump.
    std::vector<int64_t> ts;
    std::vector<size_t> idx;
    for (size_t i = 0; i < times.size(); ++i) {
        if (times[i]) {
            ts.push_back(*times[i]);
            idx.push_back(i);
        }
    }
    const double start = static_cast<double>(ts.front());
    const double end = static_cast<double>(ts.back());
    const double gap_us = options.max_gap_seconds * kUsPerSec;
    const TimedAnchors anchors = options.interpolate ? timed_anchors(track) : TimedAnchors{};

    for (const auto& p : photos) {
        if (!p.capture || !p.corrected_us) {
            out.push_back(unmatched(p));
            continue;
        }
        const int64_t corrected = *p.corrected_us;
        // The first track time not earlier than the photo; the nearest is either this one or the
        // one before it.
        const size_t pos = static_cast<size_t>(std::lower_bound(ts.begin(), ts.end(), corrected) - ts.begin());
        size_t best = pos;
        if (pos == ts.size()) {
            best = pos - 1;
        } else if (pos > 0) {
            const int64_t before = std::llabs(corrected - ts[pos - 1]);
            const int64_t at = std::llabs(ts[pos] - corrected);
            // A tie goes to the earlier point. Where points without time inherited theirs, pos - 1
            // is the last of that run: for 10:00, 10:00 (inherited), 10:05 a photo at 10:01 gets
            // the second point.
            if (before <= at) best = pos - 1;
        }
        const gpx::TrackPoint& pt = track[idx[best]];
        PhotoMatch m = unmatched(p);
        m.matched_time_utc = corrected;
        m.lat = pt.lat;
        m.lon = pt.lon;
        m.alt = pt.ele;
        if (options.interpolate) {
            // Only the coordinates are replaced. track_index and time_delta_s keep describing the
            // nearest point, and before the first or after the last timed point its position stays
            // as well.
            if (const auto at = interpolate_at(track, anchors, corrected)) {
                m.lat = at->lat;
                m.lon = at->lon;
                m.alt = at->ele;
            }
        }
        m.track_index = idx[best];
        // Track time minus photo time: negative when the photo was taken after the matched point.
        m.time_delta_s = static_cast<double>(ts[best] - corrected) / kUsPerSec;
        const double c = static_cast<double>(corrected);
        // A photo outside the range still has its position; only this flag tells the caller. Both
        // limits are included: with a track ending at 11:00 and a gap of 300 s, 11:05:00 is in
        // range and 11:05:01 is not.
        m.in_range = start - gap_us <= c && c <= end + gap_us;
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<PhotoMatch> match_photos(const std::vector<PhotoTime>& photo_times,
                                     const std::vector<gpx::TrackPoint>& track, double offset_seconds,
                                     double max_gap_seconds, double tz_offset_seconds,
                                     const std::set<std::string>& tz_known_paths) {
    // The drift stays 0, so the epoch has no influence and the same offset applies to all photos.
    ClockCorrection clock;
    clock.offset_seconds = offset_seconds;
    clock.tz_offset_seconds = tz_offset_seconds;
    std::vector<CorrectedPhoto> photos;
    photos.reserve(photo_times.size());
    for (const auto& [path, capture] : photo_times) {
        CorrectedPhoto p{path, capture, std::nullopt};
        // A photo without a capture time keeps an empty corrected time, which match_corrected
        // reports as unmatched.
        if (capture) p.corrected_us = corrected_time_us(*capture, tz_known_paths.count(path) > 0, clock);
        photos.push_back(std::move(p));
    }
    MatchOptions options;
    options.max_gap_seconds = max_gap_seconds;
    return match_corrected(photos, track, options);
}

std::optional<double> median_interval_s(const std::vector<gpx::TrackPoint>& track) {
    std::vector<double> steps;
    std::optional<int64_t> last;
    for (const auto& p : track) {
        // Uses the points' own times instead of _track_times, whose inherited times would add
        // steps of 0 s and pull the median down.
        const auto t = p.time ? gpx::parse_iso_time_us(*p.time) : std::nullopt;
        if (!t) continue;
        if (last) steps.push_back(static_cast<double>(*t - *last) / kUsPerSec);
        last = t;
    }
    if (steps.empty()) return std::nullopt;
    const size_t mid = steps.size() / 2;
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(mid), steps.end());
    if (steps.size() % 2) return steps[mid];
    const double upper = steps[mid];
    // nth_element leaves nothing larger before mid, so the largest value there is the lower middle
    // one. Steps of 1, 1, 5 and 9 s give (1 + 5) / 2 = 3 s.
    const double lower = *std::max_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

double derive_offset_from_reference(exif::CaptureTime reference_photo_time_local, double reference_lat,
                                    double reference_lon, const std::vector<gpx::TrackPoint>& track) {
    const auto times = _track_times(track);
    std::optional<size_t> best;
    double best_d = 0.0;
    for (size_t i = 0; i < track.size(); ++i) {
        if (!times[i]) continue;
        const double d = _haversine_m(reference_lat, reference_lon, track[i].lat, track[i].lon);
        // The strict comparison keeps the earliest of equally near points when the track comes by
        // more than once.
        if (!best || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    if (!best) throw GeotagError(Msg("geotag.no_timed_points"));
    // No zone is taken off, so for a local reading the result contains it: a photo at 12:00:00
    // placed at 10:00:05 UTC gives -7195 s. It belongs with a zone of 0, or the zone would count
    // twice.
    return static_cast<double>(*times[*best] - _capture_time_us(reference_photo_time_local)) / kUsPerSec;
}

std::string _format_offset(double seconds) {
    const char sign = seconds < 0 ? '-' : '+';
    // Fractions of a second are cut off, not rounded.
    const long long total = static_cast<long long>(std::trunc(std::fabs(seconds)));
    const long long h = total / 3600, m = total % 3600 / 60, s = total % 60;
    std::string text;
    auto part = [&text](long long v, char unit) {
        if (!text.empty()) text += ' ';
        text += std::to_string(v) + unit;
    };
    if (h) part(h, 'h');
    if (m) part(m, 'm');
    // Units that are zero are left out, but the text is never just a sign: 3725 gives "+1h 2m 5s",
    // 3600 "+1h" and 0 "+0s".
    if (s || text.empty()) part(s, 's');
    return sign + text;
}

std::optional<std::string> _interp_iso_time(const std::optional<std::string>& ta,
                                            const std::optional<std::string>& tb, double t) {
    if (!ta && !tb) return std::nullopt;
    if (!ta) return tb;
    if (!tb) return ta;
    const auto a = gpx::parse_iso_time_us(*ta);
    const auto b = gpx::parse_iso_time_us(*tb);
    // Unreadable times cannot be interpolated, so the nearer end's text is passed on unchanged.
    if (!a || !b) return t >= 0.5 ? tb : ta;
    const double span = static_cast<double>(*b - *a);
    return gpx::format_iso_time_utc(*a + std::llround(span * t));
}

// Takes longitude before latitude, the reverse of locate_on_track; both are plain doubles, so a
// swapped call still compiles.
TrackSnap snap_to_track(const std::vector<gpx::TrackPoint>& track, double lon, double lat) {
    if (track.empty()) throw GeotagError(Msg("geotag.no_track_loaded"));
    // Scaling longitudes by the cosine of the latitude makes a degree about equally long in both
    // directions, so plain Pythagoras gives a distance in degrees of latitude.
    const double c = std::cos(lat * M_PI / 180.0);
    const double qx = lon * c, qy = lat;
    TrackSnap out;
    if (track.size() == 1) {
        const auto& p = track.front();
        const double dx = p.lon * c - qx, dy = p.lat - qy;
        out.lat = p.lat;
        out.lon = p.lon;
        out.ele = p.ele;
        out.time = p.time;
        out.dist_m = round_1(std::sqrt(dx * dx + dy * dy) * kMetresPerDegree);
        return out;
    }
    size_t best = 0;
    double best_t = 0.0, best_d2 = 0.0, best_fx = 0.0, best_fy = 0.0;
    bool have = false;
    for (size_t i = 0; i + 1 < track.size(); ++i) {
        const double ax = track[i].lon * c, ay = track[i].lat;
        const double bx = track[i + 1].lon * c, by = track[i + 1].lat;
        const double vx = bx - ax, vy = by - ay;
        const double len2 = vx * vx + vy * vy;
        // The foot of the perpendicular as a fraction of the segment, limited to its ends. Two
        // equal points have no direction, so t stays 0 there.
        double t = len2 > 0.0 ? ((qx - ax) * vx + (qy - ay) * vy) / len2 : 0.0;
        t = std::clamp(t, 0.0, 1.0);
        const double fx = ax + t * vx, fy = ay + t * vy;
        const double d2 = (qx - fx) * (qx - fx) + (qy - fy) * (qy - fy);
        // At equal distance the earlier segment wins, for example when the nearest spot is the
        // point shared by two segments.
        if (!have || d2 < best_d2) {
            have = true;
            best = i;
            best_t = t;
            best_d2 = d2;
            best_fx = fx;
            best_fy = fy;
        }
    }
    const auto& a = track[best];
    const auto& b = track[best + 1];
    out.lat = best_fy;
    // Undoes the cosine scaling, which is impossible when the factor is 0.
    out.lon = c != 0.0 ? best_fx / c : a.lon;
    out.ele = ele_between(a, b, best_t);
    out.time = _interp_iso_time(a.time, b.time, best_t);
    out.dist_m = round_1(std::sqrt(best_d2) * kMetresPerDegree);
    return out;
}

TrackSpot locate_on_track(const std::vector<gpx::TrackPoint>& track, double lat, double lon,
                          std::optional<int64_t> near_time_us) {
    if (track.empty()) throw GeotagError(Msg("geotag.no_track_loaded"));
    const auto times = _track_times(track);
    const double c = std::cos(lat * M_PI / 180.0);
    const double qx = lon * c, qy = lat;
    // The nearest place on one segment, with segment being the index of its first point;
    // consecutive numbers are what later joins feet into a pass.
    struct Foot {
        size_t segment;
        double d_m, lat, lon;
        int64_t time_us;
    };
    std::vector<Foot> feet;
    if (track.size() == 1) {
        if (times[0]) {
            const double dx = track[0].lon * c - qx, dy = track[0].lat - qy;
            feet.push_back({0, std::sqrt(dx * dx + dy * dy) * kMetresPerDegree, track[0].lat, track[0].lon, *times[0]});
        }
    }
    for (size_t i = 0; i + 1 < track.size(); ++i) {
        // Segments before the first timed point cannot tell a time.
        if (!times[i] || !times[i + 1]) continue;
        const double ax = track[i].lon * c, ay = track[i].lat;
        const double bx = track[i + 1].lon * c, by = track[i + 1].lat;
        const double vx = bx - ax, vy = by - ay;
        const double len2 = vx * vx + vy * vy;
        const double t = len2 > 0.0 ? std::clamp(((qx - ax) * vx + (qy - ay) * vy) / len2, 0.0, 1.0) : 0.0;
        const double fx = ax + t * vx, fy = ay + t * vy;
        const double d = std::sqrt((qx - fx) * (qx - fx) + (qy - fy) * (qy - fy)) * kMetresPerDegree;
        // The time runs evenly along the segment: a quarter of the way from 10:00:00 to 10:00:20
        // is 10:00:05. If the second point inherited its time, both ends are equal and so is every
        // time between.
        const int64_t time = *times[i] + std::llround(static_cast<double>(*times[i + 1] - *times[i]) * t);
        feet.push_back({i, d, fy, c != 0.0 ? fx / c : track[i].lon, time});
    }
    if (feet.empty()) throw GeotagError(Msg("geotag.no_timed_points"));
    double nearest = feet.front().d_m;
    for (const auto& f : feet) nearest = std::min(nearest, f.d_m);
    // Runs of consecutive segments that come within the tolerance are one
    // pass each; a pass is represented by its nearest foot.
    std::vector<const Foot*> passes;
    // Points into feet, as passes does, so feet must not grow from here on.
    const Foot* run_best = nullptr;
    std::optional<size_t> last_segment;
    for (const auto& f : feet) {
        if (f.d_m > nearest + PASS_TOLERANCE_M) continue;
        // A jump in the segment numbers means the track left the tolerance in between: segments 3,
        // 4, 5, 40 and 41 make two passes.
        if (!last_segment || f.segment != *last_segment + 1) {
            if (run_best) passes.push_back(run_best);
            run_best = nullptr;
        }
        if (!run_best || f.d_m < run_best->d_m) run_best = &f;
        last_segment = f.segment;
    }
    // The last run has no jump after it to close it.
    if (run_best) passes.push_back(run_best);
    const Foot* chosen = nullptr;
    // With a wanted time the pass closest to it wins, even if another is a little nearer on the
    // map; without one, distance decides. Ties keep the earlier pass.
    for (const Foot* p : passes) {
        if (!chosen) {
            chosen = p;
        } else if (near_time_us) {
            if (std::llabs(p->time_us - *near_time_us) < std::llabs(chosen->time_us - *near_time_us)) chosen = p;
        } else if (p->d_m < chosen->d_m) {
            chosen = p;
        }
    }
    return TrackSpot{chosen->lat, chosen->lon, chosen->time_us, chosen->d_m};
}

}  // namespace lt::geotag
