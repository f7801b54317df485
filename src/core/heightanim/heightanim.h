#pragma once
// The elevation-profile video: a generated SVG chart page drawn frame by
// frame in the headless browser, each frame captured as PNG and piped into
// ffmpeg. No map and no network.
#include <functional>
#include <string>
#include <vector>

#include "core/gpx/gpx.h"
#include "core/media/job.h"
#include "core/media/track_look.h"
#include "base/error.h"
#include "base/json.h"

namespace lt::heightanim {

LT_DECLARE_ERROR(HeightAnimError);

inline constexpr const char* DEFAULT_BACKGROUND_COLOR = "#1a1a1a";
inline constexpr const char* DEFAULT_LINE_COLOR = media::DEFAULT_TRACK_COLOR;
inline constexpr const char* GRID_COLOR = "#3a3a3a";
inline constexpr const char* LABEL_COLOR = "#cccccc";
// Points the chart is drawn from, and points sent for the interface's curve.
inline constexpr int RENDER_POINTS = 1000;
inline constexpr int CURVE_POINTS = 800;

struct HeightConfig {
    std::string gpx_path;
    std::string output_path;
    int duration_s = 12;
    int hold_s = 2;
    int fps = 30;
    int width = 1920;
    int height = 1080;
    std::string codec = "h264";  // h264, h265/hevc, prores/prores4444
    int crf = 20;
    bool transparent_background = false;
    std::string background_color = DEFAULT_BACKGROUND_COLOR;
    std::string line_color = DEFAULT_LINE_COLOR;
    double line_width = 4.0;
    bool grid_enabled = true;
    bool show_axes = true;
    bool show_marker = true;
    double trim_start = 0.0;  // fractions of the track length
    double trim_end = 1.0;
};

// `color` when it is #rgb or #rrggbb, else `fallback`. Colours enter the
// page's style text, so nothing else may pass.
std::string valid_color(const std::string& color, const std::string& fallback);

struct FrameBudget {
    int animation = 1;  // max(1, duration_s * fps)
    int hold = 0;       // max(0, hold_s * fps)
    int total() const { return animation + hold; }
};
FrameBudget frame_budget(const HeightConfig& cfg);
// Chart progress of frame `index`: frame / (animation - 1) while animating
// (1.0 when there is a single animation frame), 1.0 while holding.
double frame_progress(int index, const FrameBudget& budget);

// Fixed geometry of the chart, the same for every frame. Computed once here
// and handed to the page, which draws the growing part per frame.
struct ChartLayout {
    double scale = 1.0;  // height / 1080
    int left = 0, right = 0, top = 0, bottom = 0;
    int plot_width = 0, plot_height = 0;
    int font_size = 0;
    double range_start = 0.0;  // metres
    double range_end = 0.0;
    double span = 1.0;
    int i0 = 0, i1 = 0;  // indices at the range start and end
    double lowest = 0.0, highest = 0.0;
    double lower = 0.0;       // elevation at the plot floor
    double shown_span = 1.0;  // elevation range the plot height shows
    double marker_radius = 8.0;
};

// Index at a distance: 0 at or before the first distance, the last index at
// or after the last, else the first index >= 1 whose distance is >= d.
int index_at(const std::vector<double>& distances, double d);
// Elevation at a distance, interpolated between the point before
// index_at(d) and that point.
double elevation_at(const std::vector<double>& distances, const std::vector<double>& elevations, double d);

ChartLayout chart_layout(const HeightConfig& cfg, const std::vector<double>& distances,
                         const std::vector<double>& elevations);

// The self-contained chart page: its data (one JSON value) and
// resources/pages/elevation_chart.js. Entry points: core/pages/
// page_protocol.h (namespace chart).
std::string _make_html(const HeightConfig& cfg, const std::vector<double>& distances_m,
                       const std::vector<double>& elevations);

inline constexpr const char* TOO_FEW_POINTS = "GPX hat zu wenig Punkte (< 2)";
// The chart page of a track as the render and the live view load it: the
// points downsampled to RENDER_POINTS. Throws HeightAnimError(TOO_FEW_POINTS)
// for fewer than two points.
std::string chart_page(const HeightConfig& cfg, const std::vector<gpx::TrackPoint>& track_points);

// Writes the video and returns its path. Throws RenderCancelled when
// `callbacks.is_cancelled` answers yes (the output is then removed),
// HeightAnimError, and the browser's and encoder's errors.
std::string render(const HeightConfig& cfg, const media::RenderCallbacks& callbacks = {});

}  // namespace lt::heightanim
