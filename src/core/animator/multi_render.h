#pragma once
// Multi-track videos: several tours one after another on one map, each
// walked in turn in its own colour, with a cinematic flight (zoom out, pan,
// zoom in) from one tour's view to the next. A path of its own beside the
// single-track frame loop: no keyframes, no trim, no photos.
#include <array>
#include <string>
#include <vector>

#include "core/animator/config.h"
#include "core/animator/page.h"
#include "core/gpx/gpx.h"
#include "core/media/scaffold.h"

namespace lt::animator {

inline constexpr const char* MULTI_TRACK_TOO_FEW = "Multi-Track-Render braucht ≥2 ladbare Touren mit je ≥2 Punkten.";

// 3t² − 2t³ with t clamped to 0..1.
double _smoothstep(double t);

// The fallback view of a tour: its bbox, the bbox's middle, and zoom
// log2(360 / d) + log2(min(width, height) / 512) − 0.8 clamped to 8..17,
// d the larger of the two spans (15 for a single place).
struct BoundsZoom {
    PageBBox bbox{};
    LonLat center{0.0, 0.0};
    double zoom = 15.0;
};
BoundsZoom _bounds_zoom(const std::vector<LonLat>& points, int width, int height);

// One part of the video.
struct MultiSegment {
    enum class Kind { intro, walk, fly, hold };
    Kind kind = Kind::walk;
    int tour = 0;    // walk: the tour walked; fly: the tour flown from
    int frames = 0;
};
struct MultiPlan {
    std::vector<MultiSegment> segments;
    int intro = 0, hold = 0, fly = 0;
    std::vector<int> walks;
    int total = 0;
};
// Intro, then each tour's walk followed by a flight to the next, then the
// hold on the last tour. The walking time (duration_s, at least one frame
// per tour) is shared in proportion to the tours' point counts; flights
// come on top.
MultiPlan multi_frame_plan(const AnimatorConfig& cfg, const std::vector<size_t>& tour_points);
// "Multi-Track-Budget: total=… frames (intro=…, walks=[…], fly=…×…, hold=…)"
std::string multi_plan_log_line(const MultiPlan& plan);

// Track index within a tour of walk frame f of n: the walk starts on the
// first point and ends on the last.
size_t walk_index(int f, int n, size_t last_index);

// The tours read and joined: distance and time run on across all tours.
struct LoadedTour {
    std::vector<LonLat> coords;
    std::string color;
    std::string name;
    std::vector<gpx::TrackPoint> points;
    gpx::TrackStats stats;
};
struct JoinedTours {
    std::vector<LoadedTour> tours;
    std::vector<gpx::TrackPoint> points;
    std::vector<double> cum_dist;
    std::vector<double> cum_time;
    gpx::TrackStats totals;
    PageBBox bbox{};
};
// Reads every tour of cfg.tours.tracks (downsampled by point_count); tours of
// fewer than 2 points are skipped with a warning on `log`. Throws
// RenderError(MULTI_TRACK_TOO_FEW) when fewer than two remain.
JoinedTours load_tours(const AnimatorConfig& cfg, spdlog::logger& log);

// The whole multi-track render inside `run`; returns the output path.
std::string _render_multi(const AnimatorConfig& cfg, media::RenderScaffold& run, const MapboxGlAssets& assets);

}  // namespace lt::animator
