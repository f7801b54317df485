/*
 * Turns a parsed track and the configuration into what a frame loop needs: thinned points with
 * running distance and time, totals, a frame budget and a camera for each frame. Trim anchors are
 * fractions of the track, and the statistics and the budget both get their point indices from
 * trim_range, so they agree for the same points. The budget maps frames to points and timeline
 * anchors to track positions. CameraPlanner::frame must be called in frame order because its
 * inertia builds on the position of the call before; still leaves that state alone.
 */
#include "core/animator/track_prep.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <set>

namespace lt::animator {

namespace {

// NaN and both infinities become 0, so positive infinity does not end up as 1.
double clamp01(double v) {
    if (!std::isfinite(v)) return 0.0;
    return std::clamp(v, 0.0, 1.0);
}

// Truncates: 0.5 of 10 points is 4.5 and gives index 4, while 1.0 gives exactly the last one. The
// early return for 0 points keeps the unsigned n - 1 from wrapping.
size_t floor_index(double fraction, size_t n) {
    if (n == 0) return 0;
    auto i = static_cast<long long>(fraction * static_cast<double>(n - 1));
    return static_cast<size_t>(std::clamp<long long>(i, 0, static_cast<long long>(n - 1)));
}

// Round half to even, independent of the current rounding mode.
double round_even(double v) {
    // std::round takes halves away from zero, so 2.5 gives 3; the next line corrects such ties to
    // 2 * round(1.25) = 2.
    double r = std::round(v);
    if (std::fabs(v - std::trunc(v)) == 0.5) r = 2.0 * std::round(v / 2.0);
    return r;
}

double round_to(double v, int decimals) {
    double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

}  // namespace

TrimRange trim_range(double start_anchor, double end_anchor, size_t n_points) {
    TrimRange t;
    t.s = clamp01(start_anchor);
    // An end that is not finite means the end of the track, so clamp01 with its 0 would be wrong
    // here.
    t.e = std::isfinite(end_anchor) ? std::clamp(end_anchor, 0.0, 1.0) : 1.0;
    // An empty or reversed range, such as 0.8 to 0.3, falls back to the whole track.
    if (t.e <= t.s) {
        t.s = 0.0;
        t.e = 1.0;
    }
    t.start = floor_index(t.s, n_points);
    // Inclusive, unlike a usual end index; the range holds end - start + 1 points.
    t.end = floor_index(t.e, n_points);
    return t;
}

std::vector<gpx::TrackPoint> select_points(const std::vector<gpx::TrackPoint>& full, int point_count) {
    if (point_count <= 0 || static_cast<size_t>(point_count) >= full.size()) return full;
    // A line needs two points, so a requested count of 1 becomes 2.
    return gpx::downsample(full, std::max(2, point_count));
}

CumSeries cum_series(const std::vector<gpx::TrackPoint>& points, double whole_duration_s) {
    CumSeries c;
    c.dist.resize(points.size(), 0.0);
    c.time.resize(points.size(), 0.0);
    // Index 0 stays at 0 whatever the first point holds.
    for (size_t i = 1; i < points.size(); ++i) {
        c.dist[i] = points[i].dist_m;
        c.time[i] = points[i].elapsed_s;
    }
    // Written as a negation so that NaN also counts as no duration. The time series then holds
    // distance fractions: distances 0, 50 and 200 give 0, 0.25 and 1. A track of zero length gets
    // zeros.
    if (!(whole_duration_s > 0.0)) {
        double last = c.dist.empty() ? 0.0 : c.dist.back();
        for (size_t i = 0; i < c.time.size(); ++i) c.time[i] = last > 0.0 ? c.dist[i] / last : 0.0;
    }
    return c;
}

// The order is smallest longitude, smallest latitude, largest longitude, largest latitude.
PageBBox points_bbox(const std::vector<gpx::TrackPoint>& points) {
    if (points.empty()) return {0, 0, 0, 0};
    PageBBox b{points[0].lon, points[0].lat, points[0].lon, points[0].lat};
    for (const auto& p : points) {
        b[0] = std::min(b[0], p.lon);
        b[1] = std::min(b[1], p.lat);
        b[2] = std::max(b[2], p.lon);
        b[3] = std::max(b[3], p.lat);
    }
    return b;
}

// Needs the series, the totals and the trim filled in for the same points, since the trim indices
// are used on them unchecked.
void apply_trim_stats(PreparedTrack& t) {
    const TrimRange& r = t.trim;
    if (r.whole() || t.points.empty()) return;
    const size_t start = r.start, end = r.end;
    // Copied out first because the loops below overwrite the very entries they come from.
    const double d0 = t.cum_dist[start], t0 = t.cum_time[start];
    // Points before the trim start read 0, so live overlays count from it.
    for (auto& v : t.cum_dist) v = std::max(0.0, v - d0);
    for (auto& v : t.cum_time) v = std::max(0.0, v - t0);

    gpx::TrackStats s = t.totals;
    s.distance_m = t.cum_dist[end] - t.cum_dist[start];
    // A track without times keeps duration 0: its time series holds distance
    // fractions, and 0 tells the page there are no times.
    s.duration_s = t.has_time ? t.cum_time[end] - t.cum_time[start] : 0.0;

    std::vector<std::optional<double>> eles;
    for (size_t i = start; i <= end; ++i) eles.push_back(t.points[i].ele);
    // If the calculation throws, the ascent and descent of the whole track remain.
    try {
        auto [up, down] = gpx::_compute_ascent_descent(eles, 5, 3.0);
        s.ascent_m = up;
        s.descent_m = down;
    } catch (...) {
    }
    if (!t.full.empty()) {
        // Moving time and top speed come from the unthinned points, which need their own indices.
        // With 1000 full and 100 thinned points, anchor 0.5 is index 499 here but 49 in the
        // thinned list.
        size_t fs = floor_index(r.s, t.full.size()), fe = floor_index(r.e, t.full.size());
        try {
            std::vector<gpx::TrackPoint> part(t.full.begin() + static_cast<long>(fs),
                                              t.full.begin() + static_cast<long>(fe) + 1);
            auto [moving, vmax] = gpx::compute_moving_and_max(part);
            s.moving_time_s = moving;
            s.max_speed_kmh = vmax;
        } catch (...) {
        }
    }
    std::optional<double> lo, hi;
    for (const auto& e : eles) {
        if (!e) continue;
        lo = lo ? std::min(*lo, *e) : *e;
        hi = hi ? std::max(*hi, *e) : *e;
    }
    // Without a single height in the range, the limits of the whole track stay.
    if (lo) {
        s.ele_min = lo;
        s.ele_max = hi;
    }
    t.totals = s;
}

PreparedTrack prepare_track(gpx::ParsedTrack parsed, const AnimatorConfig& cfg) {
    PreparedTrack t;
    // Only the points are moved out; parsed.stats is still read below.
    t.full = std::move(parsed.points);
    t.points = select_points(t.full, cfg.output.point_count);
    t.has_time = parsed.stats.duration_s > 0.0;
    auto c = cum_series(t.points, parsed.stats.duration_s);
    t.cum_dist = std::move(c.dist);
    t.cum_time = std::move(c.time);
    t.bbox = points_bbox(t.points);
    t.totals = parsed.stats;
    t.trim = trim_range(cfg.timing.render_start_anchor, cfg.timing.render_end_anchor, t.points.size());
    // Comes last because it rewrites the series and totals set above, using the trim.
    if (cfg.timing.stats_use_trim) apply_trim_stats(t);
    return t;
}

PreparedTrack prepare_track(const AnimatorConfig& cfg) {
    return prepare_track(gpx::parse_gpx(cfg.job.gpx_path), cfg);
}

FrameBudget frame_budget(const AnimatorConfig& cfg, size_t n_points) {
    FrameBudget b;
    const int fps = std::max(0, cfg.output.fps);
    b.intro_frames = std::max(0, cfg.timing.intro_s) * fps;
    b.anim_frames = std::max(0, cfg.timing.duration_s) * fps;
    b.hold_frames = std::max(0, cfg.timing.hold_s) * fps;
    b.total_frames = b.intro_frames + b.anim_frames + b.hold_frames;
    b.n_points = n_points;
    b.trim = trim_range(cfg.timing.render_start_anchor, cfg.timing.render_end_anchor, n_points);
    // Points 100 to 399 are 300 points; spread over 10 s at 30 fps, that is 1.0 point per frame.
    const double trim_count = std::max<double>(1.0, static_cast<double>(b.trim.end) - static_cast<double>(b.trim.start) + 1.0);
    b.coords_per_frame = trim_count / std::max(1, b.anim_frames);
    if (n_points > 1) {
        b.sign_base = static_cast<double>(b.trim.start) / static_cast<double>(n_points - 1);
        b.sign_end = static_cast<double>(b.trim.end) / static_cast<double>(n_points - 1);
    }
    // Where the animation begins and ends on the timeline: 60 intro, 300 animation and 90 hold
    // frames give 60/450 = 0.133 and 360/450 = 0.8.
    b.ti = static_cast<double>(b.intro_frames) / std::max(1, b.total_frames);
    b.tf = static_cast<double>(b.intro_frames + b.anim_frames) / std::max(1, b.total_frames);
    return b;
}

size_t _idx_at_frame(int frame, const FrameBudget& b) {
    if (frame < b.intro_frames) return b.trim.start;
    if (frame < b.intro_frames + b.anim_frames) {
        // With 300 points over 100 frames each frame advances 3 points, and frame 10 of the
        // animation is 30 past the trim start. The minimum keeps the result inside the trim.
        auto step = static_cast<size_t>(std::floor((frame - b.intro_frames) * b.coords_per_frame));
        return std::min(b.trim.start + step, b.trim.end);
    }
    return b.trim.end;
}

double timeline_progress(int frame, int total_frames) {
    // Also avoids dividing by zero for a single frame. Otherwise the last frame, total_frames - 1,
    // gives exactly 1.0.
    if (total_frames <= 1) return 0.0;
    return static_cast<double>(frame) / (total_frames - 1);
}

// Finds where the track's head is at a timeline anchor: the trim start during the intro, the trim
// end during the hold, linear between. With trim 0.2 to 0.8, ti 0.1 and tf 0.9, anchor 0.3 gives
// 0.2 + 0.2 / 0.8 * 0.6 = 0.35, which is point 35 of 101.
std::optional<timeline::LonLat> _track_point_at(double anchor, const std::vector<gpx::TrackPoint>& points,
                                                const FrameBudget& b) {
    if (points.empty()) return std::nullopt;
    if (points.size() == 1) return timeline::LonLat{points[0].lon, points[0].lat};
    const double s = b.trim.s, e = b.trim.e;
    double frac;
    if (anchor <= b.ti)
        frac = s;
    else if (anchor < b.tf)
        frac = s + (anchor - b.ti) / std::max(0.0001, b.tf - b.ti) * (e - s);
    else
        frac = e;
    const double n1 = static_cast<double>(points.size() - 1);
    const double i = std::clamp(round_even(frac * n1), 0.0, n1);
    const auto& p = points[static_cast<size_t>(i)];
    return timeline::LonLat{p.lon, p.lat};
}

CameraPlanner::CameraPlanner(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                             const FrameBudget& budget, timeline::LonLat initial_center, double initial_zoom,
                             double zoom_shift)
    : cfg_(cfg),
      points_(points),
      budget_(budget),
      center_(initial_center),
      zoom_(initial_zoom),
      zoom_shift_(zoom_shift),
      lanes_(timeline::extract_lanes(cfg.camera.timeline_events)),
      legacy_(timeline::keyframes_from_events(cfg.camera.timeline_events)) {}

double CameraPlanner::follow_factor(double inertia) {
    // Squared, so inertia 0.5 closes a quarter of the remaining distance per frame. Inertia 0
    // gives 1, no lag, and the floor of 0.005 keeps the camera moving even at inertia 1.
    double keep = 1.0 - clamp01(inertia);
    return std::max(0.005, keep * keep);
}

// Advances followed_, so calling it twice for one frame moves a lagging camera twice.
CameraFrame CameraPlanner::frame(double progress, size_t idx) { return compute(progress, idx, true, &followed_); }

// Passes no history, so it gives the unsmoothed camera and may be called for any progress in any
// order.
CameraFrame CameraPlanner::still(double progress, size_t idx) const {
    return compute(progress, idx, false, nullptr);
}

CameraFrame CameraPlanner::compute(double progress, size_t idx, bool with_inertia,
                                   std::optional<timeline::LonLat>* followed) const {
    const auto& pts = points_;
    const FrameBudget& b = budget_;
    timeline::TrackPointAt at = [&pts, &b](double anchor) { return _track_point_at(anchor, pts, b); };
    auto props = timeline::interpolate_properties(lanes_, legacy_, progress, cfg_.camera.pitch, cfg_.camera.rotation, -10.0,
                                                  zoom_, cfg_.camera.cinematic_flyto, at, zoom_shift_);
    CameraFrame c;
    c.pitch = props.pitch.value_or(cfg_.camera.pitch);
    // Without a bearing from the timeline the camera turns evenly from -10: a rotation of 90 gives
    // 35 at half time.
    c.bearing = props.bearing ? *props.bearing : -10.0 + progress * cfg_.camera.rotation;
    c.zoom = zoom_ + std::clamp(props.zoom_offset.value_or(0.0), -22.0, 22.0);
    c.position = props.position;
    // A centre from the timeline wins over following the track, and the initial centre is the last
    // resort. Only the follow branch writes the history, so after a stretch with a set centre the
    // smoothing resumes from the last followed position.
    if (props.center) {
        c.lon = props.center->lon;
        c.lat = props.center->lat;
    } else if (cfg_.camera.follow_track && idx < pts.size()) {
        timeline::LonLat target{pts[idx].lon, pts[idx].lat};
        const double k = follow_factor(cfg_.camera.follow_inertia);
        timeline::LonLat pos = target;
        // Without history the camera jumps straight to the target. Otherwise, with k = 0.25, a
        // step from longitude 10 towards 11 gives 10.25.
        if (with_inertia && followed && followed->has_value() && k < 0.999) {
            const auto& last = **followed;
            pos.lon = last.lon + k * (target.lon - last.lon);
            pos.lat = last.lat + k * (target.lat - last.lat);
        }
        if (followed) *followed = pos;
        c.lon = pos.lon;
        c.lat = pos.lat;
    } else {
        c.lon = center_.lon;
        c.lat = center_.lat;
    }
    return c;
}

// Padding on one side pushes the map's focus towards the other: positive sx pads the left,
// positive sy the bottom. sx = 10 on a width of 1000 gives 100 on the left and 0 on the right.
MapPadding padding_for_shift(double sx, double sy, double client_w, double client_h) {
    const double px = std::fabs(sx) / 100.0 * client_w;
    const double py = std::fabs(sy) / 100.0 * client_h;
    MapPadding p;
    p.top = sy < 0 ? py : 0.0;
    p.bottom = sy > 0 ? py : 0.0;
    p.left = sx > 0 ? px : 0.0;
    p.right = sx < 0 ? px : 0.0;
    return p;
}

// Answers only when the shift has to change; nullopt means the one reported last still holds.
std::optional<std::array<double, 2>> PaddingTracker::update(
    const std::optional<timeline::ScreenPosition>& position, double zoom) {
    // The shift only matters when the whole track is small on screen; close
    // in, an off-centre focus would push the marker out of the frame.
    const double f = std::clamp((8.0 - zoom) / 4.0, 0.0, 1.0);
    // The shift applies in full up to zoom 4, by half at zoom 6 and not at all from zoom 8.
    if (f > 0.0) {
        if (!position) return std::nullopt;
        // Rounding to two decimals keeps tiny zoom changes from counting as a new shift.
        std::array<double, 2> shift{round_to(position->x * f, 2), round_to(position->y * f, 2)};
        if (shift == last_) return std::nullopt;
        last_ = shift;
        return shift;
    }
    // Reports zero once when the zoom reaches 8, as the old shift would otherwise stay in force.
    if (last_[0] != 0.0 || last_[1] != 0.0) {
        last_ = {0.0, 0.0};
        return last_;
    }
    return std::nullopt;
}

std::vector<double> faithful_anchors(const Json& events) {
    // The set sorts the anchors and drops duplicates, and both ends of the timeline are in it even
    // without events.
    std::set<double> anchors{0.0, 1.0};
    static const std::set<std::string> kinds{"center", "pitch", "zoom", "bearing", "position", "rotation"};
    if (events.is_array()) {
        for (const auto& ev : events) {
            if (!ev.is_object()) continue;
            auto k = ev.find("kind");
            if (k == ev.end() || !k->is_string() || !kinds.count(k->get<std::string>())) continue;
            auto v = ev.find("value");
            if (v == ev.end() || v->is_null()) continue;
            auto a = ev.find("anchor");
            if (a == ev.end() || !a->is_number()) continue;
            // Six decimals merge anchors that differ only by noise: 0.3333333 and 0.3333334 both
            // become 0.333333. The range is tested after rounding.
            double x = round_to(a->get<double>(), 6);
            if (x >= 0.0 && x <= 1.0) anchors.insert(x);
        }
    }
    return {anchors.begin(), anchors.end()};
}

}  // namespace lt::animator
