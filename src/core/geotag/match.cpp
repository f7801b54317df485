#include "core/geotag/match.h"
#include "core/geotag/match_internal.h"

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
    char buf[64];
    const int len = std::snprintf(buf, sizeof buf, "%.1f", x);
    double out = x;
    std::from_chars(buf, buf + len, out);
    return out;
}

PhotoMatch unmatched(const PhotoTime& p) {
    PhotoMatch m;
    m.path = p.first;
    m.photo_time_local = p.second;
    return m;
}

}  // namespace

int64_t _capture_time_us(exif::CaptureTime t) {
    return static_cast<int64_t>(t.time_since_epoch().count()) * 1000000;
}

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

std::vector<PhotoMatch> match_photos(const std::vector<PhotoTime>& photo_times,
                                     const std::vector<gpx::TrackPoint>& track, double offset_seconds,
                                     double max_gap_seconds, double tz_offset_seconds,
                                     const std::set<std::string>& tz_known_paths) {
    std::vector<PhotoMatch> out;
    out.reserve(photo_times.size());
    const auto times = _track_times(track);
    if (times.empty() || !times.front()) {
        for (const auto& p : photo_times) out.push_back(unmatched(p));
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
    const double gap_us = max_gap_seconds * kUsPerSec;

    for (const auto& p : photo_times) {
        if (!p.second) {
            out.push_back(unmatched(p));
            continue;
        }
        double correction = offset_seconds;
        if (tz_offset_seconds != 0.0 && !tz_known_paths.count(p.first)) correction -= tz_offset_seconds;
        const int64_t corrected = _capture_time_us(*p.second) + std::llround(correction * kUsPerSec);

        const size_t pos = static_cast<size_t>(std::lower_bound(ts.begin(), ts.end(), corrected) - ts.begin());
        size_t best = pos;
        if (pos == ts.size()) {
            best = pos - 1;
        } else if (pos > 0) {
            const int64_t before = std::llabs(corrected - ts[pos - 1]);
            const int64_t at = std::llabs(ts[pos] - corrected);
            if (before <= at) best = pos - 1;
        }
        const gpx::TrackPoint& pt = track[idx[best]];
        PhotoMatch m = unmatched(p);
        m.matched_time_utc = corrected;
        m.lat = pt.lat;
        m.lon = pt.lon;
        m.alt = pt.ele;
        m.track_index = idx[best];
        m.time_delta_s = static_cast<double>(ts[best] - corrected) / kUsPerSec;
        const double c = static_cast<double>(corrected);
        m.in_range = start - gap_us <= c && c <= end + gap_us;
        out.push_back(std::move(m));
    }
    return out;
}

double derive_offset_from_reference(exif::CaptureTime reference_photo_time_local, double reference_lat,
                                    double reference_lon, const std::vector<gpx::TrackPoint>& track) {
    const auto times = _track_times(track);
    std::optional<size_t> best;
    double best_d = 0.0;
    for (size_t i = 0; i < track.size(); ++i) {
        if (!times[i]) continue;
        const double d = _haversine_m(reference_lat, reference_lon, track[i].lat, track[i].lon);
        if (!best || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    if (!best) throw GeotagError(NO_TIMED_POINTS_MESSAGE);
    return static_cast<double>(*times[*best] - _capture_time_us(reference_photo_time_local)) / kUsPerSec;
}

std::string _format_offset(double seconds) {
    const char sign = seconds < 0 ? '-' : '+';
    const long long total = static_cast<long long>(std::trunc(std::fabs(seconds)));
    const long long h = total / 3600, m = total % 3600 / 60, s = total % 60;
    std::string text;
    auto part = [&text](long long v, char unit) {
        if (!text.empty()) text += ' ';
        text += std::to_string(v) + unit;
    };
    if (h) part(h, 'h');
    if (m) part(m, 'm');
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
    if (!a || !b) return t >= 0.5 ? tb : ta;
    const double span = static_cast<double>(*b - *a);
    return gpx::format_iso_time_utc(*a + std::llround(span * t));
}

TrackSnap snap_to_track(const std::vector<gpx::TrackPoint>& track, double lon, double lat) {
    if (track.empty()) throw GeotagError("Kein Track geladen");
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
        double t = len2 > 0.0 ? ((qx - ax) * vx + (qy - ay) * vy) / len2 : 0.0;
        t = std::clamp(t, 0.0, 1.0);
        const double fx = ax + t * vx, fy = ay + t * vy;
        const double d2 = (qx - fx) * (qx - fx) + (qy - fy) * (qy - fy);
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
    out.lon = c != 0.0 ? best_fx / c : a.lon;
    if (a.ele && b.ele) {
        out.ele = *a.ele + best_t * (*b.ele - *a.ele);
    } else {
        const auto& nearer = best_t >= 0.5 ? b.ele : a.ele;
        const auto& other = best_t >= 0.5 ? a.ele : b.ele;
        out.ele = nearer ? nearer : other;
    }
    out.time = _interp_iso_time(a.time, b.time, best_t);
    out.dist_m = round_1(std::sqrt(best_d2) * kMetresPerDegree);
    return out;
}

}  // namespace lt::geotag
