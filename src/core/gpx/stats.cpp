// Track statistics: cumulative distance and time, smoothed ascent and
// descent, moving time, peak speed, the per-point speed and grade series and
// the even thinning.
#include "core/gpx/stats.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/gpx/parallel.h"
#include "base/logger.h"

namespace lt::gpx {
namespace {

constexpr double kEarthRadiusM = 6'371'000.0;
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// Mean of v[lo..hi], summed in index order.
double window_mean(const std::vector<double>& v, size_t lo, size_t hi) {
    double sum = 0.0;
    for (size_t k = lo; k <= hi; ++k) sum += v[k];
    return sum / static_cast<double>(hi - lo + 1);
}

double median_of(double* first, size_t count) {
    for (size_t i = 1; i < count; ++i)
        for (size_t k = i; k > 0 && first[k] < first[k - 1]; --k) std::swap(first[k], first[k - 1]);
    if (count % 2) return first[count / 2];
    return (first[count / 2 - 1] + first[count / 2]) / 2.0;
}

// First index whose value is >= x (bisect_left).
size_t first_at_least(const std::vector<double>& v, double x) {
    return static_cast<size_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
}
// Number of values <= x (bisect_right).
size_t count_at_most(const std::vector<double>& v, double x) {
    return static_cast<size_t>(std::upper_bound(v.begin(), v.end(), x) - v.begin());
}

}  // namespace

double _haversine_m(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad;
    const double dp = (lat2 - lat1) * kDegToRad, dl = (lon2 - lon1) * kDegToRad;
    const double s1 = std::sin(dp / 2), s2 = std::sin(dl / 2);
    // Rounding lifts `a` just above 1 for some antipodal pairs, and
    // sqrt(1 - a) would make the distance NaN.
    const double a = std::clamp(s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2, 0.0, 1.0);
    return 2.0 * kEarthRadiusM * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
}

std::pair<double, double> _compute_ascent_descent(const std::vector<std::optional<double>>& elevations,
                                                  int smooth_window, double threshold_m) {
    const size_t n = elevations.size();
    if (n == 0) return {0.0, 0.0};
    // Gaps take the last elevation seen. Gaps before the first known
    // elevation take that first one: filling them with 0 would count the
    // whole height above sea level as a climb.
    double current = 0.0;
    for (const auto& e : elevations)
        if (e) {
            current = *e;
            break;
        }
    std::vector<double> filled(n);
    bool all_zero = true;
    for (size_t i = 0; i < n; ++i) {
        if (elevations[i]) current = *elevations[i];
        filled[i] = current;
        if (current != 0.0) all_zero = false;
    }
    if (all_zero) return {0.0, 0.0};

    std::vector<double> smooth;
    if (smooth_window > 1 && n >= static_cast<size_t>(smooth_window)) {
        const size_t half = static_cast<size_t>(smooth_window / 2);
        smooth.resize(n);
        for (size_t i = 0; i < n; ++i)
            smooth[i] = window_mean(filled, i >= half ? i - half : 0, std::min(n - 1, i + half));
    } else {
        smooth = std::move(filled);
    }

    double ascent = 0.0, descent = 0.0;
    double ref = smooth[0];
    for (size_t i = 1; i < n; ++i) {
        const double dz = smooth[i] - ref;
        if (dz >= threshold_m) {
            ascent += dz;
            ref = smooth[i];
        } else if (dz <= -threshold_m) {
            descent -= dz;
            ref = smooth[i];
        }
    }
    return {ascent, descent};
}

std::pair<double, double> compute_moving_and_max(const std::vector<TrackPoint>& points) {
    const size_t n = points.size();
    if (n < 2 || points.back().elapsed_s == 0.0) return {0.0, 0.0};
    if (std::none_of(points.begin(), points.end(), [](const TrackPoint& p) { return p.time.has_value(); }))
        return {0.0, 0.0};

    std::vector<double> el(n);
    for (size_t i = 0; i < n; ++i) el[i] = points[i].elapsed_s;

    // Segment j runs from point j to point j + 1.
    const size_t segs = n - 1;
    std::vector<double> speed(segs);
    for (size_t j = 0; j < segs; ++j) {
        const double dt = el[j + 1] - el[j];
        speed[j] = dt > 0 ? (points[j + 1].dist_m - points[j].dist_m) / dt : 0.0;
    }
    // A median over five segments lets one or two stray fixes drop out while
    // a sustained speed survives; no fixed cap is needed.
    auto peak_over = [&speed, segs](size_t from, size_t to) {
        double peak = 0.0;
        double win[5];
        for (size_t j = from; j < to; ++j) {
            const size_t lo = j >= 2 ? j - 2 : 0, hi = std::min(segs - 1, j + 2);
            const size_t cnt = hi - lo + 1;
            std::copy(speed.begin() + static_cast<long>(lo), speed.begin() + static_cast<long>(hi) + 1, win);
            peak = std::max(peak, median_of(win, cnt));
        }
        return peak;
    };

    // A segment counts as moving when the straight-line progress over the
    // two minutes around it is at least 0.6 km/h: slow climbing counts,
    // GPS drift while standing does not.
    // The window ends only move forward when the times are in order, so
    // they are walked rather than searched (a walk from the start reaches
    // the searched ends, so each half of a long track walks its own);
    // out-of-order times fall back to the searches.
    const bool ordered = std::is_sorted(el.begin(), el.end());
    std::vector<char> moving_seg(n, 0);  // by the segment's end point
    auto mark_moving = [&](size_t from, size_t to) {
        size_t lo_cursor = 0, hi_cursor = 0;
        for (size_t i = std::max<size_t>(from, 1); i < to; ++i) {
            const double dt = el[i] - el[i - 1];
            if (!(dt > 0)) continue;
            const double mid = (el[i] + el[i - 1]) / 2.0;
            size_t first, cnt;
            if (ordered) {
                while (lo_cursor < n && el[lo_cursor] < mid - 60.0) ++lo_cursor;
                while (hi_cursor < n && el[hi_cursor] <= mid + 60.0) ++hi_cursor;
                first = lo_cursor;
                cnt = hi_cursor;
            } else {
                first = first_at_least(el, mid - 60.0);
                cnt = count_at_most(el, mid + 60.0);
            }
            const size_t a = std::min(first, i - 1);
            size_t b = cnt == 0 ? 0 : cnt - 1;
            b = std::min(std::max(b, i), n - 1);
            const double span = el[b] - el[a];
            if (span <= 0) continue;
            const double d = _haversine_m(points[a].lat, points[a].lon, points[b].lat, points[b].lon);
            moving_seg[i] = d / span >= 1.0 / 6.0;
        }
    };

    double peak = 0.0;
    if (n >= kParallelPoints) {
        double peak_hi = 0.0;
        std::thread other = logger::start_thread("gpx-stats", [&] {
            peak_hi = peak_over(segs / 2, segs);
            mark_moving(n / 2, n);
        });
        peak = peak_over(0, segs / 2);
        mark_moving(0, n / 2);
        other.join();
        peak = std::max(peak, peak_hi);
    } else {
        peak = peak_over(0, segs);
        mark_moving(0, n);
    }
    // Summed in point order whichever thread judged the segment.
    double moving = 0.0;
    for (size_t i = 1; i < n; ++i)
        if (moving_seg[i]) moving += el[i] - el[i - 1];
    return {moving, peak * 3.6};
}

std::vector<size_t> downsample_indices(size_t n, int target) {
    std::vector<size_t> idx;
    const size_t t = static_cast<size_t>(std::max(target, 2));
    if (n <= t) {
        idx.resize(n);
        for (size_t i = 0; i < n; ++i) idx[i] = i;
        return idx;
    }
    const double step = static_cast<double>(n - 1) / static_cast<double>(t - 1);
    idx.reserve(t);
    // nearbyint rounds half to even in the default rounding mode.
    for (size_t k = 0; k < t; ++k)
        idx.push_back(static_cast<size_t>(std::nearbyint(static_cast<double>(k) * step)));
    return idx;
}

std::vector<TrackPoint> downsample(const std::vector<TrackPoint>& points, int target) {
    if (points.size() <= static_cast<size_t>(std::max(target, 2))) return points;
    std::vector<TrackPoint> out;
    const auto idx = downsample_indices(points.size(), target);
    out.reserve(idx.size());
    for (size_t i : idx) out.push_back(points[i]);
    return out;
}

std::pair<std::vector<double>, std::vector<double>> _overlay_compute_speed_grade(
    const std::vector<TrackPoint>& points, const std::vector<double>& cum_dist,
    const std::vector<double>& cum_time, const std::vector<double>& eles, bool has_time,
    bool has_ele) {
    (void)points;
    const size_t n = cum_dist.size();
    std::vector<double> speed(n, 0.0), grade(n, 0.0);
    if (has_time && n > 1 && cum_time.size() >= n) {
        for (size_t i = 0; i < n; ++i) {
            const size_t a = i >= 2 ? i - 2 : 0, b = std::min(n - 1, i + 2);
            const double dt = cum_time[b] - cum_time[a];
            speed[i] = dt > 0 ? (cum_dist[b] - cum_dist[a]) / dt * 3.6 : 0.0;
        }
    }
    if (has_ele && n > 1 && !eles.empty() && eles.size() >= n) {
        std::vector<double> sm(n), raw(n);
        for (size_t i = 0; i < n; ++i)
            sm[i] = window_mean(eles, i >= 3 ? i - 3 : 0, std::min(n - 1, i + 3));
        for (size_t i = 0; i < n; ++i) {
            const size_t a = std::min(first_at_least(cum_dist, cum_dist[i] - 120.0), i);
            const size_t cnt = count_at_most(cum_dist, cum_dist[i] + 120.0);
            const size_t b = std::min(std::max(cnt == 0 ? size_t{0} : cnt - 1, i), n - 1);
            const double dd = cum_dist[b] - cum_dist[a];
            raw[i] = dd > 0 ? (sm[b] - sm[a]) / dd * 100.0 : 0.0;
        }
        for (size_t i = 0; i < n; ++i)
            grade[i] = window_mean(raw, i >= 2 ? i - 2 : 0, std::min(n - 1, i + 2));
    }
    return {std::move(speed), std::move(grade)};
}

ParsedTrack finish_track(RawTrack track) {
    ParsedTrack out;
    out.points = std::move(track.points);
    auto& points = out.points;
    TrackStats& st = out.stats;
    st.name = std::move(track.name);
    const size_t n = points.size();
    if (n == 0) return out;
    std::vector<int64_t> times = std::move(track.times_us);
    if (times.empty()) {
        times.reserve(n);
        for (const auto& p : points) {
            const auto us = p.time ? parse_iso_time_us(*p.time) : std::nullopt;
            times.push_back(us ? *us : kNoTime);
        }
    } else if (times.size() != n) {
        throw std::invalid_argument("finish_track: one time per point expected");
    }
    points.front().dist_m = 0.0;
    points.front().elapsed_s = 0.0;

    const bool parallel = n >= kParallelPoints;

    // Segment lengths and the extremes of each half on its own core; the
    // running sums below stay in file order, so they add up exactly as a
    // single pass would.
    struct Extremes {
        std::optional<double> ele_min, ele_max;
        BBox bb;
    };
    auto measure = [&points](size_t from, size_t to, Extremes& x) {
        x.bb.min_lat = x.bb.max_lat = points[from].lat;
        x.bb.min_lon = x.bb.max_lon = points[from].lon;
        for (size_t i = from; i < to; ++i) {
            TrackPoint& p = points[i];
            if (i > 0) {
                const TrackPoint& q = points[i - 1];
                p.dist_m = _haversine_m(q.lat, q.lon, p.lat, p.lon);
            }
            if (p.ele) {
                if (!x.ele_min || *p.ele < *x.ele_min) x.ele_min = p.ele;
                if (!x.ele_max || *p.ele > *x.ele_max) x.ele_max = p.ele;
            }
            x.bb.min_lat = std::min(x.bb.min_lat, p.lat);
            x.bb.max_lat = std::max(x.bb.max_lat, p.lat);
            x.bb.min_lon = std::min(x.bb.min_lon, p.lon);
            x.bb.max_lon = std::max(x.bb.max_lon, p.lon);
        }
    };
    Extremes lo, hi;
    const size_t half = parallel ? n / 2 : n;
    run_both(parallel, [&] { measure(0, half, lo); }, [&] { if (half < n) measure(half, n, hi); });
    if (half < n) {
        if (hi.ele_min && (!lo.ele_min || *hi.ele_min < *lo.ele_min)) lo.ele_min = hi.ele_min;
        if (hi.ele_max && (!lo.ele_max || *hi.ele_max > *lo.ele_max)) lo.ele_max = hi.ele_max;
        lo.bb.min_lat = std::min(lo.bb.min_lat, hi.bb.min_lat);
        lo.bb.max_lat = std::max(lo.bb.max_lat, hi.bb.max_lat);
        lo.bb.min_lon = std::min(lo.bb.min_lon, hi.bb.min_lon);
        lo.bb.max_lon = std::max(lo.bb.max_lon, hi.bb.max_lon);
    }
    st.ele_min = lo.ele_min;
    st.ele_max = lo.ele_max;
    st.bbox = lo.bb;

    const int64_t t0 = times.front();
    for (size_t i = 1; i < n; ++i) {
        TrackPoint& p = points[i];
        const TrackPoint& q = points[i - 1];
        p.dist_m += q.dist_m;
        // Times are neither sorted nor checked: a time before the first one
        // gives a negative elapsed time.
        p.elapsed_s = (times[i] != kNoTime && t0 != kNoTime) ? static_cast<double>(times[i] - t0) / 1e6
                                                             : q.elapsed_s;
    }
    std::vector<int64_t>().swap(times);

    st.n_points = static_cast<int>(n);
    st.distance_m = points.back().dist_m;
    st.duration_s = points.back().elapsed_s;
    run_both(
        parallel, [&] { std::tie(st.moving_time_s, st.max_speed_kmh) = compute_moving_and_max(points); },
        [&] {
            std::set<std::string> keys;
            for (const auto& p : points)
                for (const auto& [k, v] : p.extra) keys.insert(k);
            st.sensor_fields = describe_fields(std::vector<std::string>(keys.begin(), keys.end()));
            std::vector<std::optional<double>> eles(n);
            for (size_t i = 0; i < n; ++i) eles[i] = points[i].ele;
            std::tie(st.ascent_m, st.descent_m) = _compute_ascent_descent(eles);
        });
    return out;
}

}  // namespace lt::gpx
