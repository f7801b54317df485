/*
 * Builds the HTML page that draws a track over a transparent background. The track's bounding box
 * gives one projection, which turns each point into output pixels while the page is being built,
 * so the page needs no map to place them. The SVG holds empty lines and a marker at the origin;
 * the projected points travel separately as page data. The final assembly joins styles, SVG,
 * overlays, data and scripts, in that order.
 */
#include "core/animator/alpha_page.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/animator/overlays.h"
#include "core/animator/page_parts.h"
#include "base/page_text.h"
#include "core/pages/page_scripts.h"

namespace lt::animator {

namespace {

// Lower limit for the divisors below, so a track without width or height does not divide by zero.
constexpr double MIN_SPAN = 1e-9;

// The viewport is the output at the render geometry; the SVG's view box is
// the output in pixels, so line widths are output pixels at any scale.
constexpr const char* ALPHA_CSS = R"CSS(
*, *::before, *::after { margin: 0; padding: 0; box-sizing: border-box; }
html, body {
  width: 100vw; height: 100vh; overflow: hidden; background: transparent;
  font-family: -apple-system, BlinkMacSystemFont, 'Inter', 'Segoe UI', Roboto, sans-serif;
  -webkit-font-smoothing: antialiased; -moz-osx-font-smoothing: grayscale;
}
#track-svg { position: absolute; top: 0; left: 0; width: 100%; height: 100%; }
)CSS";

std::string px(double v) { return fmt_fixed(v, 2); }

// The pattern is worked out for the width passed in, so a line of another width needs its own
// call. An empty pattern yields no attribute at all, which SVG draws as a solid line.
std::string dash_attr(const AnimatorConfig& cfg, double width) {
    const std::string d = _dasharray_svg(cfg.line.style, width, cfg.line.style_spacing);
    return d.empty() ? std::string() : " stroke-dasharray=\"" + html_escape(d) + "\"";
}

// `extra` goes into the tag as it is: it must begin with a space and already be escaped. `points`
// starts out empty.
std::string polyline(const std::string& id, const std::string& color, double opacity, double width,
                     const std::string& extra) {
    return "<polyline id=\"" + id + "\" fill=\"none\" stroke=\"" + html_escape(color) + "\" stroke-opacity=\"" +
           fmt_fixed(opacity, 2) + "\" stroke-width=\"" + px(width) +
           "\" stroke-linecap=\"round\" stroke-linejoin=\"round\" points=\"\"" + extra + "/>\n";
}

// SVG paints in document order, so the order of the appends is the stacking: ghost track, glow,
// line, then the marker on top.
std::string track_svg(const AnimatorConfig& cfg) {
    const std::string color = safe_hex_color(cfg.line.color, DEFAULT_TRACK_COLOR);
    const double width = finite_or(cfg.line.width, 3.5);
    // A strength that is not finite becomes 0 and so switches the shadow off.
    const double s = finite_or(cfg.effects.shadow_strength, 0.0);
    const bool shadow = cfg.effects.shadow_enabled && s > 0;
    const bool glow = cfg.effects.glow_enabled && cfg.effects.glow_strength > 0;
    const bool ghost = cfg.ghost.track_enabled && cfg.ghost.track_opacity > 0;

    std::string svg = "<svg id=\"track-svg\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                      std::to_string(cfg.output.width) + " " + std::to_string(cfg.output.height) +
                      "\" preserveAspectRatio=\"none\">\n";
    // The shadow's offset and blur both grow with the strength: 5 gives an offset of 5.0 both ways
    // and a blur of 3.0. The filter is defined even when no group refers to it.
    svg += "<defs><filter id=\"trk-shadow\" x=\"-20%\" y=\"-20%\" width=\"140%\" height=\"140%\">"
           "<feDropShadow dx=\"" + fmt_fixed(s, 1) + "\" dy=\"" + fmt_fixed(s, 1) + "\" stdDeviation=\"" +
           fmt_fixed(s * 0.6, 1) + "\" flood-color=\"#000000\" flood-opacity=\"0.7\"/></filter></defs>\n";
    if (ghost)
        svg += polyline("trk-ghost", safe_hex_color(cfg.ghost.track_color, DEFAULT_TRACK_COLOR), clamp01(cfg.ghost.track_opacity),
                        width, dash_attr(cfg, width));
    // The ghost track stays outside this group and casts no shadow. The plain group keeps the
    // closing tag below matched when the shadow is off.
    svg += shadow ? "<g filter=\"url(#trk-shadow)\">\n" : "<g>\n";
    if (glow) {
        // The glow is a wider, blurred copy under the line: a width of 4 gives 11.4.
        const double gw = width * 2.85;
        svg += polyline("trk-glow", color, 0.35, gw,
                        dash_attr(cfg, gw) + " style=\"filter: blur(" + fmt_fixed(cfg.effects.glow_strength, 1) + "px)\"");
    }
    svg += polyline("trk-line", color, 0.95, width, dash_attr(cfg, width));
    svg += "<circle id=\"trk-dot-glow\" r=\"10\" cx=\"0\" cy=\"0\" fill=\"#ffffff\" fill-opacity=\"0.3\"/>\n";
    svg += "<circle id=\"trk-dot-core\" r=\"5\" cx=\"0\" cy=\"0\" fill=\"#ffffff\" stroke=\"" + html_escape(color) +
           "\" stroke-width=\"2\"/>\n";
    svg += "</g>\n</svg>\n";
    return svg;
}

}  // namespace

std::pair<double, double> AlphaProjection::project(double lon, double lat) const {
    const double x = offset_x + (lon - min_lon) * lon_factor * scale;
    // Latitude grows upwards and SVG's y downwards, so the height is mirrored: the box's lowest
    // latitude lands at `height - offset_y`.
    const double y = height - (offset_y + (lat - min_lat) * scale);
    return {x, y};
}

AlphaProjection alpha_projection(const PageBBox& bbox, int width, int height) {
    AlphaProjection p;
    // The box is ordered west, south, east, north.
    p.min_lon = bbox[0];
    p.min_lat = bbox[1];
    p.height = height;
    const double mid_lat = (bbox[1] + bbox[3]) / 2.0 * std::numbers::pi / 180.0;
    // The cosine approaches zero at the poles; the limit keeps the factor positive.
    p.lon_factor = std::max(std::cos(mid_lat), MIN_SPAN);
    const double inner_w = width * (1.0 - 2.0 * ALPHA_PAD);
    const double inner_h = height * (1.0 - 2.0 * ALPHA_PAD);
    const double track_w = (bbox[2] - bbox[0]) * p.lon_factor;
    const double track_h = bbox[3] - bbox[1];
    // A single point gets a huge scale, but its extent is 0, so both offsets become half the
    // output and the point sits in the centre.
    p.scale = std::min(inner_w / std::max(track_w, MIN_SPAN), inner_h / std::max(track_h, MIN_SPAN));
    p.offset_x = (width - track_w * p.scale) / 2.0;
    p.offset_y = (height - track_h * p.scale) / 2.0;
    return p;
}

Json alpha_page_data(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                     const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                     const gpx::TrackStats& total_stats, const PageBBox& bbox) {
    const bool has_time = overlay_has_time(total_stats);
    const bool has_ele = overlay_has_ele(total_stats);
    std::vector<double> eles;
    eles.reserve(points.size());
    // Points without elevation count as 0 to keep this list aligned with the points; `has_ele` is
    // handed on beside it.
    for (const auto& p : points) eles.push_back(p.ele.value_or(0.0));

    const AlphaProjection proj = alpha_projection(bbox, cfg.output.width, cfg.output.height);
    // Two decimals are sub-pixel exact and keep the page small.
    Json projected = Json::array();
    // One entry for each point in the same order, so an index into the track is also an index
    // here.
    for (const auto& p : points) {
        auto [x, y] = proj.project(p.lon, p.lat);
        projected.push_back({fixed(x, 2), fixed(y, 2)});
    }
    return {{"track", track_data(cfg, points, cum_dist, cum_time, eles, has_time, has_ele)},
            {"overlays", _overlay_page_data(cfg, has_time, has_ele)},
            {"width", cfg.output.width},
            {"height", cfg.output.height},
            {"pad", ALPHA_PAD},
            {"bbox", std::vector<double>(bbox.begin(), bbox.end())},
            {"projected", std::move(projected)}};
}

std::string _make_html_alpha(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                             const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                             const gpx::TrackStats& total_stats, const PageBBox& bbox) {
    std::vector<double> eles;
    eles.reserve(points.size());
    for (const auto& p : points) eles.push_back(p.ele.value_or(0.0));

    std::string html;
    // A rough size to avoid repeated regrowth; a longer page still fits.
    html.reserve(points.size() * 140 + 32768);
    html += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
    html += _overlay_font_link(cfg);
    html += "<style>";
    html += ALPHA_CSS;
    html += _overlay_css(cfg, true);
    html += "</style>\n</head>\n<body>\n";
    html += track_svg(cfg);
    html += _overlay_html(cfg, _overlay_totals_stats(total_stats, points), eles, overlay_has_time(total_stats),
                          overlay_has_ele(total_stats), true);
    // Scripts run in document order, so the data stands in an element of its own ahead of the
    // code.
    html += "\n<script>\n" +
            pages::page_data_statement(alpha_page_data(cfg, points, cum_dist, cum_time, total_stats, bbox)) +
            "\n</script>\n<script>\n";
    // The three parts share one script element, so a syntax error in one stops them all.
    html += pages::page_script(pages::PageScript::route_track);
    html += pages::page_script(pages::PageScript::route_overlays);
    html += pages::page_script(pages::PageScript::route_transparent);
    html += "</script>\n</body>\n</html>\n";
    return html;
}

}  // namespace lt::animator
