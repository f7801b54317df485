/*
 * Renders a track's elevation profile to a video: the points become distance and elevation lists,
 * chart_layout fixes scales, margins and ticks once, and _make_html packs data and layout into one
 * page. The render loop then hands that page a progress value for each drawn frame, grabs a PNG
 * and pushes it to the encoder. Distances must ascend, since index_at searches them by bisection.
 * Frames go out strictly in order, the animation first and then the hold.
 */
#include "core/heightanim/heightanim.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "core/gpx/gpx.h"
#include "core/media/capture.h"
#include "core/media/encoder.h"
#include "core/media/scaffold.h"
#include "base/page_text.h"
#include "core/pages/page_protocol.h"
#include "core/pages/page_scripts.h"
#include "platform/browser/browser.h"

namespace lt::heightanim {

namespace {

// The page's rounding (Math.round): halves go up.
int page_round(double v) { return static_cast<int>(std::floor(v + 0.5)); }


}  // namespace

std::string valid_color(const std::string& color, const std::string& fallback) {
    return safe_hex_color(color, fallback);
}

// 12 s at 30 fps with a 2 s hold gives 360 + 60 = 420 frames. A zero duration still leaves one
// animation frame, so there is a finished chart for the hold to repeat.
FrameBudget frame_budget(const HeightConfig& cfg) {
    FrameBudget b;
    b.animation = std::max(1, cfg.duration_s * cfg.fps);
    b.hold = std::max(0, cfg.hold_s * cfg.fps);
    return b;
}

double frame_progress(int index, const FrameBudget& budget) {
    // A single animation frame would divide by zero below, so it shows the finished chart at once.
    // With 360 frames the divisor is 359: frame 0 gives 0.0 and frame 359 exactly 1.0.
    if (index >= budget.animation || budget.animation <= 1) return 1.0;
    return static_cast<double>(index) / static_cast<double>(budget.animation - 1);
}

int index_at(const std::vector<double>& distances, double d) {
    if (distances.empty()) return 0;
    const int last = static_cast<int>(distances.size()) - 1;
    if (d <= distances.front()) return 0;
    if (d >= distances.back()) return last;
    // The two checks above leave d strictly between the first and last distance, so the search
    // finds an element and the result is at least 1, which gives elevation_at a point before it.
    // For {0, 100, 250}, d = 120 gives 2 and d = 100 gives 1.
    auto it = std::lower_bound(distances.begin() + 1, distances.end(), d);
    return static_cast<int>(it - distances.begin());
}

// Needs as many elevations as distances, since one index serves both lists. With distances {0,
// 100, 250} and elevations {280, 300, 360}, d = 175 gives index 2, t = 75 / 150 = 0.5 and 330.
double elevation_at(const std::vector<double>& distances, const std::vector<double>& elevations, double d) {
    if (elevations.empty()) return 0.0;
    int i = index_at(distances, d);
    if (i <= 0) return elevations.front();
    double d0 = distances[i - 1], d1 = distances[i];
    // Repeated distances at the end of the track would divide by zero: for {0, 100, 100} and d =
    // 100 the index is 2 and both distances are 100, so the elevation of point 1 is returned.
    if (!(d1 > d0)) return elevations[i - 1];
    double t = std::clamp((d - d0) / (d1 - d0), 0.0, 1.0);
    return elevations[i - 1] + (elevations[i] - elevations[i - 1]) * t;
}

std::vector<double> round_ticks(double lo, double hi, int max_count, double* step_out) {
    std::vector<double> out;
    if (!(hi > lo) || max_count < 1) return out;
    // max_count limits the intervals, not the ticks. For 0 to 12000 and 5, raw is 2400 and the
    // power of ten 1000; 1000 and 2000 are too small, so the step is 2500 and the ticks run from 0
    // to 10000. For 0 to 10000 the step is 2000, and with both ends on a multiple there are six
    // ticks.
    const double raw = (hi - lo) / max_count;
    double step = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        // The slack accepts a candidate that misses raw only by rounding error; without it the
        // next larger step would be taken.
        if (m * step >= raw * (1 - 1e-9)) {
            step *= m;
            break;
        }
    }
    // Ticks are counted from zero so that they are multiples of the step;
    // the small slack keeps an end that is itself a multiple.
    // (+ 0.0 turns a -0 from ceil into 0, which would print as "-0 km".)
    for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1) out.push_back(k * step + 0.0);
    // The early return for an empty range does not get here, so the caller's step keeps its
    // initial value.
    if (step_out) *step_out = step;
    return out;
}

namespace {

// "2.5 km", "12 km": as many decimals as the step needs.
std::string km_label(double metres, double step) {
    // A step of 2000 needs no decimals, 2500 and 500 need one, 250 needs two. Fewer would give
    // neighbouring ticks the same or a misleading label.
    const int digits = step >= 1000 ? (std::fmod(step, 1000) == 0 ? 0 : 1) : (std::fmod(step, 100) == 0 ? 1 : 2);
    return fmt::format("{:.{}f} km", metres / 1000.0, digits);
}

// Widths of label text in the chart's font, a little generous: the digits
// and the unit of "1650 m" take about 0.6 em each.
int text_width(const std::string& text, int font_size) {
    return page_round(0.6 * font_size * static_cast<double>(text.size()));
}

}  // namespace

ChartLayout chart_layout(const HeightConfig& cfg, const std::vector<double>& distances,
                         const std::vector<double>& elevations) {
    ChartLayout L;
    // The margins are given for a height of 1080 and scaled from there. At 1280 x 720 with axes,
    // left, right, top and bottom become 53, 27, 40 and 53, which leaves a plot of 1200 x 627.
    const double S = cfg.height / 1080.0;
    L.scale = S;
    L.left = page_round(80 * S);
    L.right = page_round(40 * S);
    L.top = page_round(60 * S);
    L.bottom = cfg.show_axes ? page_round(80 * S) : page_round(30 * S);
    L.plot_width = std::max(20, cfg.width - L.left - L.right);
    L.plot_height = std::max(20, cfg.height - L.top - L.bottom);
    // Labels stay readable in a small video.
    L.font_size = std::max(10, page_round(20 * S));

    double d_max = distances.empty() ? 0.0 : distances.back();
    // A track without length counts as 1 m long, so the trim fractions still give a range.
    if (d_max == 0.0) d_max = 1.0;
    L.range_start = cfg.trim_start * d_max;
    L.range_end = cfg.trim_end * d_max;
    // At least 1 m, so that round_ticks gets a range it can divide even when both trims meet.
    L.span = std::max(1.0, L.range_end - L.range_start);
    L.i0 = index_at(distances, L.range_start);
    L.i1 = index_at(distances, L.range_end);

    double lo = elevation_at(distances, elevations, L.range_start);
    double hi = lo;
    auto take = [&](double e) {
        lo = std::min(lo, e);
        hi = std::max(hi, e);
    };
    take(elevation_at(distances, elevations, L.range_end));
    // The interpolated ends are taken separately because a trim can fall between two points. i1 is
    // the first point at or past the range end, so its elevation counts even when it lies just
    // beyond the trim.
    for (int i = L.i0; i <= L.i1 && i < static_cast<int>(elevations.size()); ++i) take(elevations[i]);
    L.lowest = lo;
    L.highest = hi;
    // A flat track gets a range of 1 m, which keeps the vertical scale from collapsing to zero.
    const double range = std::max(1.0, hi - lo);

    // The reserve at the bottom keeps the marker and a thick line clear of
    // the plot floor at the track's lowest point.
    L.marker_radius = std::max(8.0, 2.5 * cfg.line_width) * S;
    double bottom_reserve = std::max(L.marker_radius + 2.0, 0.7 * cfg.line_width * S + 8.0);
    double bottom_frac = std::min(0.15, bottom_reserve / std::max(60.0, static_cast<double>(L.plot_height)));
    const double top_frac = 0.12;
    // The part above the bottom reserve must hold the range plus 12 % headroom, hence the
    // division. At height 1080 with axes and line width 4 the reserve is 12 of 940 pixels; a range
    // of 500 m then shows 560 / (1 - 12/940), about 567 m, and the floor lies about 7 m below the
    // lowest point.
    L.shown_span = (1.0 + top_frac) * range / std::max(0.001, 1.0 - bottom_frac);
    L.lower = lo - bottom_frac * L.shown_span;

    // Round ticks, about as many as the plot has room for; then the margins
    // grow where a label would not fit (small videos).
    double x_step = 1.0, y_step = 1.0;
    // x ticks count from the range start, so a trimmed chart begins at 0 km again. y ticks are
    // real elevations.
    L.x_ticks = round_ticks(0.0, L.span, std::clamp(L.plot_width / 150, 2, 8), &x_step);
    L.y_ticks = round_ticks(L.lower, L.lower + L.shown_span, std::clamp(L.plot_height / 90, 2, 6), &y_step);
    for (double t : L.x_ticks) L.x_labels.push_back(km_label(t, x_step));
    for (double t : L.y_ticks) L.y_labels.push_back(fmt::format("{:.0f} m", t));
    if (cfg.show_axes) {
        int widest = 0;
        for (const auto& l : L.y_labels) widest = std::max(widest, text_width(l, L.font_size));
        // At height 360 the font is held at 10 pixels, so "1650 m" takes 36 and the left margin
        // needs 36 + 4 + 2 = 42 instead of the scaled 27.
        const int left = widest + page_round(12 * S) + 2;
        const int right = L.x_labels.empty() ? 0 : text_width(L.x_labels.back(), L.font_size) / 2 + 2;
        if (left > L.left || right > L.right) {
            L.left = std::max(L.left, left);
            L.right = std::max(L.right, right);
            // The plot width must follow the new margins. The ticks keep the steps chosen for the
            // wider plot, since their labels were what set the margins.
            L.plot_width = std::max(20, cfg.width - L.left - L.right);
        }
    }
    return L;
}

std::string _make_html(const HeightConfig& cfg, const std::vector<double>& distances_m,
                       const std::vector<double>& elevations) {
    // The page needs one elevation per distance and at least one point.
    size_t n = std::min(distances_m.size(), elevations.size());
    // Surplus entries of the longer list are cut off, which gives elevation_at and the page lists
    // of equal length.
    std::vector<double> dist(distances_m.begin(), distances_m.begin() + n);
    std::vector<double> ele(elevations.begin(), elevations.begin() + n);
    if (n == 0) {
        dist = {0.0};
        ele = {0.0};
    }
    const ChartLayout L = chart_layout(cfg, dist, ele);
    // Both colours are checked before use: the background goes into the style text below as well
    // as into the page data.
    const std::string bg = valid_color(cfg.background_color, DEFAULT_BACKGROUND_COLOR);
    const std::string line = valid_color(cfg.line_color, DEFAULT_LINE_COLOR);

    Json data = {
        {"distances_m", dist},
        {"elevations", ele},
        {"config",
         {{"width", cfg.width},
          {"height", cfg.height},
          {"transparent_background", cfg.transparent_background},
          {"background_color", bg},
          {"line_color", line},
          {"line_width", cfg.line_width},
          {"grid_enabled", cfg.grid_enabled},
          {"show_axes", cfg.show_axes},
          {"show_marker", cfg.show_marker},
          {"trim_start", cfg.trim_start},
          {"trim_end", cfg.trim_end}}},
        {"layout",
         {{"scale", L.scale},
          {"left", L.left},
          {"right", L.right},
          {"top", L.top},
          {"bottom", L.bottom},
          {"plot_width", L.plot_width},
          {"plot_height", L.plot_height},
          {"font_size", L.font_size},
          {"range_start", L.range_start},
          {"range_end", L.range_end},
          {"span", L.span},
          {"i0", L.i0},
          {"i1", L.i1},
          {"lower", L.lower},
          {"shown_span", L.shown_span},
          {"marker_radius", L.marker_radius},
          {"x_ticks", L.x_ticks},
          {"y_ticks", L.y_ticks},
          {"x_labels", L.x_labels},
          {"y_labels", L.y_labels}}},
        {"grid_color", GRID_COLOR},
        {"label_color", LABEL_COLOR},
    };

    const std::string body_bg = cfg.transparent_background ? "transparent" : bg;
    std::string html;
    html += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>height-render</title>\n<style>\n";
    html += fmt::format(
        "html, body {{ margin: 0; padding: 0; overflow: hidden; width: {w}px; height: {h}px; background: {bg}; }}\n"
        "svg {{ display: block; }}\n",
        fmt::arg("w", cfg.width), fmt::arg("h", cfg.height), fmt::arg("bg", body_bg));
    html += "</style>\n</head>\n<body>\n";
    html += fmt::format(
        "<svg id=\"svg\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{w}\" height=\"{h}\" viewBox=\"0 0 {w} {h}\" "
        "preserveAspectRatio=\"none\"></svg>\n",
        fmt::arg("w", cfg.width), fmt::arg("h", cfg.height));
    // The data statement comes before the chart script, and the svg element before both, because
    // inline scripts run in document order and the chart script needs them in place.
    html += "<script>\n" + pages::page_data_statement(data) + "\n</script>\n";
    html += "<script>";
    html += pages::page_script(pages::PageScript::elevation_chart);
    html += "</script>\n</body>\n</html>\n";
    return html;
}

std::string chart_page(const HeightConfig& cfg, const std::vector<gpx::TrackPoint>& track_points) {
    if (track_points.size() < 2) throw HeightAnimError(Msg("render.heightanim_too_few"));
    // The distances are those stored in the points that are kept, not measured anew along the
    // thinned track, so the axis keeps the full length.
    const std::vector<gpx::TrackPoint> points = gpx::downsample(track_points, RENDER_POINTS);
    std::vector<double> dist, ele;
    dist.reserve(points.size());
    ele.reserve(points.size());
    for (const auto& p : points) {
        dist.push_back(p.dist_m);
        // A point without an elevation counts as 0 m and so also enters the range that
        // chart_layout shows.
        ele.push_back(p.ele.value_or(0.0));
    }
    return _make_html(cfg, dist, ele);
}

std::string render(const HeightConfig& cfg, const media::RenderCallbacks& callbacks) {
    media::ScaffoldOptions so;
    so.log_name = "core.heightanim";
    so.cancel_log_line = "Render abgebrochen — ffmpeg wird beendet und Output gelöscht.";
    media::RenderScaffold run(callbacks, so);
    return run.run([&] {
        run.progress(0.0, "Lade GPX-Datei …");
        gpx::ParsedTrack track = gpx::parse_gpx(cfg.gpx_path);
        // The page is built before the browser lane opens, so a track with too few points fails
        // without starting either browser or encoder.
        const std::string html = chart_page(cfg, track.points);
        const FrameBudget budget = frame_budget(cfg);
        const int total = budget.total();

        run.progress(0.02, "Browser laden …");
        media::PageSpec page_spec;
        page_spec.html = html;
        page_spec.width = cfg.width;
        page_spec.height = cfg.height;
        // The chart is drawn at the output size: no device scale, no supersampling.
        page_spec.render_geometry = false;
        page_spec.transparent = cfg.transparent_background;
        media::RenderLane& lane = run.open_lane(page_spec);
        platform::Page& page = lane.page();
        // A page that never reports ready is used anyway: it draws on demand.
        const std::string ready = pages::global(pages::chart::READY_FLAG) + " === true";
        run.poll([&] { return page.evaluate(ready) == Json(true); }, std::chrono::milliseconds(100),
                 std::chrono::milliseconds(3000));

        run.progress(0.05, fmt::format("Rendere {} Frames …", total));
        const std::filesystem::path output = cfg.output_path;
        media::FramePipeOptions fo;
        fo.log_name = "core.heightanim";
        // 4:2:0 halves the colour in both directions and needs even sides;
        // an odd size asked for keeps its exact pixels in 4:4:4.
        const bool full_chroma = cfg.max_sharpness || cfg.width % 2 != 0 || cfg.height % 2 != 0;
        media::FramePipe& pipe = lane.start_encoder(
            media::elevation_encoder_command(media::find_ffmpeg(), cfg.codec, cfg.transparent_background, cfg.crf,
                                             cfg.fps, output, full_chroma),
            output, fo);
        const int preview_every = media::preview_interval(cfg.fps);
        platform::ScreenshotOptions shot;
        shot.format = platform::ImageFormat::png;

        std::string final_frame;
        for (int i = 0; i < total; ++i) {
            run.check_cancel();
            std::string frame;
            // Should no final frame be stored, the else branch draws the hold frame instead;
            // frame_progress gives 1.0 there, so the picture is the finished chart.
            if (i >= budget.animation && !final_frame.empty()) {
                // Hold frames show the finished chart, which the last
                // animation frame already captured.
                frame = final_frame;
            } else {
                const double progress = frame_progress(i, budget);
                // One round trip: draw, then let the page settle before the grab.
                page.evaluate(pages::call(pages::chart::ADVANCE_FRAME, {progress}) + "; " +
                              pages::call(pages::chart::WAIT_FOR_RENDER));
                frame = page.screenshot(shot);
                // Copied here because frame is moved into the pipe below, and only when hold
                // frames will use it.
                if (i == budget.animation - 1 && budget.hold > 0) final_frame = frame;
            }
            // The preview has to be offered before the push, which moves the frame's bytes away.
            if (run.previews_wanted() && i % preview_every == 0) run.offer_preview(frame);
            pipe.push(std::move(frame));
            // Frames fill the span from 0.05 to 0.92, so the last one ends exactly where the
            // finalising step starts.
            run.progress(0.05 + 0.87 * (i + 1) / total, fmt::format("Frame {} / {}", i + 1, total));
        }

        run.stop_previews();
        run.progress(0.92, "ffmpeg finalisiert …");
        // The pipe came from the lane, so it is finished before the lane is released.
        pipe.finish();
        lane.release(false);
        run.progress(1.0, "Fertig.");
        return output.string();
    });
}

}  // namespace lt::heightanim
