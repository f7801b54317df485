#pragma once
// Track preparation and the per-frame plan of a route animation, shared by
// the video frame loop and the still tour map: the rendered points and their
// cumulative series, the trim range, the frame budget, which track point a
// frame shows, and the camera values of a frame. Pure functions apart from
// prepare_track(), which reads the file.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/animator/config.h"
#include "core/animator/page.h"
#include "core/gpx/gpx.h"
#include "core/timeline/timeline.h"

namespace lt::animator {

// The rendered range of the track. Anchors are clamped to 0..1; an end not
// after the start means the whole track. Indices are floor(anchor x (n-1)).
struct TrimRange {
    double s = 0.0;
    double e = 1.0;
    size_t start = 0;
    size_t end = 0;
    bool whole() const { return s <= 0.0 && e >= 1.0; }
};
TrimRange trim_range(double start_anchor, double end_anchor, size_t n_points);

// The points a render draws: all of them when point_count <= 0 or at least
// their number, else downsampled to max(2, point_count).
std::vector<gpx::TrackPoint> select_points(const std::vector<gpx::TrackPoint>& full, int point_count);

// Cumulative metres and seconds per point, starting at 0. Without times
// (whole-track duration 0) the time series holds the distance fraction 0..1
// instead, all 0 for a track of no length.
struct CumSeries {
    std::vector<double> dist;
    std::vector<double> time;
};
CumSeries cum_series(const std::vector<gpx::TrackPoint>& points, double whole_duration_s);

// (min lon, min lat, max lon, max lat); zeros for no points.
PageBBox points_bbox(const std::vector<gpx::TrackPoint>& points);

struct PreparedTrack {
    std::vector<gpx::TrackPoint> full;    // as read, full resolution
    std::vector<gpx::TrackPoint> points;  // rendered (possibly downsampled)
    std::vector<double> cum_dist;
    std::vector<double> cum_time;
    PageBBox bbox{};
    gpx::TrackStats totals;  // the totals record handed to the page
    TrimRange trim;
    bool has_time = false;  // whole-track duration above 0
};

// Everything after reading: point selection, series, bbox, totals, and
// with stats_use_trim and a partial range the rebased series and the
// statistics of the trimmed range.
PreparedTrack prepare_track(gpx::ParsedTrack parsed, const AnimatorConfig& cfg);
// Reads cfg.job.gpx_path (parse_gpx; its errors propagate) and prepares it.
PreparedTrack prepare_track(const AnimatorConfig& cfg);

// Rebases the series to the trim start and replaces the totals with those of
// points start..end (moving time and peak speed from the full-resolution
// points of the same anchors). Does nothing for a whole-track range.
void apply_trim_stats(PreparedTrack& track);

// How many frames of each kind a render has and what the loop derives from
// them once.
struct FrameBudget {
    int intro_frames = 0;
    int anim_frames = 0;
    int hold_frames = 0;
    int total_frames = 0;
    TrimRange trim;
    size_t n_points = 0;
    double coords_per_frame = 0.0;
    double sign_base = 0.0;  // sign anchor of the trim start
    double sign_end = 1.0;   // sign anchor of the trim end
    double ti = 0.0;         // timeline fraction where the animation starts
    double tf = 1.0;         // ... and where it ends
};
FrameBudget frame_budget(const AnimatorConfig& cfg, size_t n_points);

// Track index shown in `frame`: the trim start during the intro, growing
// over the animation, the trim end during the hold.
size_t _idx_at_frame(int frame, const FrameBudget& b);
// frame / (total - 1); 0 for a single frame.
double timeline_progress(int frame, int total_frames);
// The track point the marker is at for a whole-video timeline anchor.
std::optional<timeline::LonLat> _track_point_at(double anchor, const std::vector<gpx::TrackPoint>& points,
                                                const FrameBudget& b);

// The values advanceFrame takes.
struct CameraFrame {
    double bearing = 0.0;
    double lon = 0.0;
    double lat = 0.0;
    double zoom = 12.0;
    double pitch = 0.0;
    std::optional<timeline::ScreenPosition> position;  // timeline screen position
};

// Camera values of frames from the configuration, the timeline and the
// initial view. Holds the followed position between frames (inertia).
class CameraPlanner {
public:
    CameraPlanner(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                  const FrameBudget& budget, timeline::LonLat initial_center, double initial_zoom,
                  double zoom_shift);

    // Camera of a loop frame: a following camera moves toward point `idx`
    // with inertia.
    CameraFrame frame(double progress, size_t idx);
    // Camera without inertia and without touching the followed position:
    // a following camera sits on point `idx` (prewarm samples, keyframes).
    CameraFrame still(double progress, size_t idx) const;

    // Inertia factor: the share of the remaining way moved per frame.
    static double follow_factor(double inertia);

private:
    CameraFrame compute(double progress, size_t idx, bool with_inertia,
                        std::optional<timeline::LonLat>* followed) const;

    const AnimatorConfig& cfg_;
    const std::vector<gpx::TrackPoint>& points_;
    FrameBudget budget_;
    timeline::LonLat center_;
    double zoom_;
    double zoom_shift_;
    timeline::PropertyLanes lanes_;
    std::vector<timeline::CameraKeyframe> legacy_;
    std::optional<timeline::LonLat> followed_;
};

// Padding the page applies so the focus sits off-centre at far zoom.
struct MapPadding {
    double top = 0, bottom = 0, left = 0, right = 0;
    bool operator==(const MapPadding&) const = default;
};
// Pixels for an effective shift (sx, sy) in per cent of a canvas of
// client_w × client_h.
MapPadding padding_for_shift(double sx, double sy, double client_w, double client_h);

// Decides when the loop sends a padding call. update() returns the shift to
// apply ({0, 0} for the one reset), or none when nothing changes.
class PaddingTracker {
public:
    std::optional<std::array<double, 2>> update(const std::optional<timeline::ScreenPosition>& position,
                                                double zoom);
    // The shift the page has after the updates so far.
    const std::array<double, 2>& applied() const { return last_; }

private:
    std::array<double, 2> last_{0.0, 0.0};  // rounded shift last applied; the page starts unpadded
};

// Anchors of the decoupled keyframe camera: 0, 1 and the anchors (6
// decimals) of the camera events with a value, within 0..1, ascending.
std::vector<double> faithful_anchors(const Json& timeline_events);

}  // namespace lt::animator
