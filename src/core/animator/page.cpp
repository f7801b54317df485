/*
 * Turns a render configuration, a track and its per-point series into the HTML text of the map
 * page. _make_html is the way in: it hands transparent renders to _make_html_alpha, and otherwise
 * lets route_page_data gather the variable parts into one JSON value, which it writes ahead of the
 * page scripts. That value holds the set-up steps for sources and layers, whose order in the list
 * is the drawing order, and the map's start view. Terrain and offline style are each decided by
 * one shared predicate, so the data, the layers and the credits agree. Nothing is kept between
 * calls, though finding the map library reads the environment and the disk.
 */
#include "core/animator/page.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/animator/alpha_page.h"
#include "core/animator/markers_page.h"
#include "core/animator/overlays.h"
#include "core/animator/page_parts.h"
#include "base/page_text.h"
#include "core/maps/map_style.h"
#include "core/media/render_scale.h"
#include "core/pages/page_protocol.h"
#include "core/pages/page_scripts.h"

namespace lt::animator {

namespace {

namespace fs = std::filesystem;

// The page's own style sheet: no margins or scroll bars, the map fills the
// window, so screenshots of the viewport are exactly the map.
constexpr const char* BASE_CSS = R"CSS(
*, *::before, *::after { margin: 0; padding: 0; box-sizing: border-box; }
html, body {
  width: 100%; height: 100%; overflow: hidden;
  font-family: -apple-system, BlinkMacSystemFont, 'Inter', 'Segoe UI', Roboto, sans-serif;
  -webkit-font-smoothing: antialiased; -moz-osx-font-smoothing: grayscale;
}
#map { position: absolute; top: 0; left: 0; width: 100%; height: 100%; }
)CSS";

// Terrain (when the map fetches it itself), then sources and layers in
// their drawing order, bottom to top. `tour` layers go between the track and
// the marker; photo pins and signs come after the start and end pins.
Json layer_steps(const AnimatorConfig& cfg, size_t n_points, bool terrain, const std::vector<PageTour>& tours) {
    const std::string color = safe_hex_color(cfg.line.color, DEFAULT_TRACK_COLOR);
    const double width = finite_or(cfg.line.width, 3.5);

    // An opacity of zero or NaN fails the comparison, so neither the ghost's source nor its layer
    // is made. The same flag guards both places below; a layer without its source would be refused
    // by the map.
    const bool ghost_track = cfg.ghost.track_enabled && cfg.ghost.track_opacity > 0;
    // A line needs two points, so a single stray coordinate makes no ghost.
    const bool gpx_ghost = cfg.ghost.gpx_coords.size() >= 2;
    const bool pins = cfg.markers.show_pins && n_points >= 2;

    // Sources go in before the layers that name them. The second argument is either a word such as
    // "track" or, for the GPX ghost, the coordinates themselves.
    Json steps = Json::array();
    // The main line starts with "empty" data, while the ghost below is given "track" from the
    // start.
    steps.push_back(source_step("track", "empty"));
    if (ghost_track) steps.push_back(source_step("track-ghost", "track"));
    if (gpx_ghost) {
        Json coords = Json::array();
        for (const auto& c : cfg.ghost.gpx_coords) coords.push_back({c[0], c[1]});
        steps.push_back(source_step("gpx-ghost", std::move(coords)));
    }
    steps.push_back(source_step("dot", "marker"));
    if (pins) steps.push_back(source_step("pins", "pins"));

    // The ghosts are pushed before the main line and so lie under it where they cross. The track
    // ghost shares the main line's width and dash pattern and differs in colour and opacity.
    if (ghost_track) {
        steps.push_back(line_layer_step(with_lift(
            with_dash({"track-ghost",
                       "track-ghost",
                       {{"line-color", safe_hex_color(cfg.ghost.track_color, DEFAULT_TRACK_COLOR)},
                        {"line-width", fixed(width, 2)},
                        {"line-opacity", fixed(clamp01(cfg.ghost.track_opacity), 2)}}},
                      cfg),
            terrain)));
    }
    if (gpx_ghost) {
        LineLayer l{"gpx-ghost",
                    "gpx-ghost",
                    {{"line-color", safe_hex_color(cfg.ghost.gpx_color, "#7fa8ff")},
                     {"line-width", fixed(finite_or(cfg.ghost.gpx_width, 2.5), 2)},
                     {"line-opacity", fixed(clamp01(cfg.ghost.gpx_opacity), 2)}}};
        // Dash lengths count in line widths: at a width of 2.5, {2, 2} draws 5 pixels of line and
        // then 5 of gap.
        if (cfg.ghost.gpx_dashed) l.paint.emplace_back("line-dasharray", Json::array({2, 2}));
        steps.push_back(line_layer_step(with_lift(l, terrain)));
    }
    // These layers go above both ghosts and below the tours and the marker, so moving this call
    // changes what covers what.
    add_track_line_layers(steps, cfg, "track", color, terrain);
    if (tours.size() >= 2) add_tour_layers(steps, cfg, tours, terrain);
    // "map" lays the circles flat on the map plane, so they foreshorten with a pitched camera
    // instead of always facing the viewer.
    const Json circle_pitch = "map";
    // The wide, blurred glow comes before the core, or it would veil the sharp circle.
    steps.push_back(layer_step({{"id", "dot-glow"},
                                {"type", "circle"},
                                {"source", "dot"},
                                {"paint",
                                 {{"circle-radius", 10},
                                  {"circle-color", "#ffffff"},
                                  {"circle-opacity", 0.3},
                                  {"circle-blur", 0.8},
                                  {"circle-pitch-alignment", circle_pitch}}}}));
    steps.push_back(layer_step({{"id", "dot-core"},
                                {"type", "circle"},
                                {"source", "dot"},
                                {"paint",
                                 {{"circle-radius", 5},
                                  {"circle-color", "#ffffff"},
                                  {"circle-opacity", 0.95},
                                  {"circle-stroke-color", color},
                                  {"circle-stroke-width", 2},
                                  {"circle-pitch-alignment", circle_pitch}}}}));
    // Uses the same flag as the "pins" source above. Coming after the dot layers, the pins cover
    // the marker when it stands on the start or end point.
    if (pins) {
        // Builds an expression the map evaluates for each feature: a "kind" of "start" takes the
        // first value and any other kind the second. The core layer swaps fill and stroke this
        // way, so the start pin is white with a coloured ring and the end pin coloured with a
        // white ring.
        const auto by_kind = [](const std::string& start, const std::string& end) {
            return Json::array({"match", Json::array({"get", "kind"}), "start", start, end});
        };
        steps.push_back(layer_step({{"id", "pin-glow"},
                                    {"type", "circle"},
                                    {"source", "pins"},
                                    {"paint",
                                     {{"circle-radius", 14},
                                      {"circle-color", "#ffffff"},
                                      {"circle-opacity", 0.3},
                                      {"circle-blur", 0.7},
                                      {"circle-pitch-alignment", circle_pitch}}}}));
        steps.push_back(layer_step({{"id", "pin-core"},
                                    {"type", "circle"},
                                    {"source", "pins"},
                                    {"paint",
                                     {{"circle-radius", 7},
                                      {"circle-color", by_kind("#ffffff", color)},
                                      {"circle-stroke-color", by_kind(color, "#ffffff")},
                                      {"circle-stroke-width", 2.5},
                                      {"circle-pitch-alignment", circle_pitch}}}}));
    }
    return steps;
}

// The map's start view: the override view when both parts are set, else the
// bounds fit of the track.
Json map_options(const AnimatorConfig& cfg, const PageBBox& bbox) {
    Json o;
    o["container"] = "map";
    o["logoPosition"] = logo_corner(cfg);
    // Our own style's credits are drawn by the page itself, legibly in
    // every frame; the library's control would fold them into a button.
    if (map_style_is_offline(cfg.map.style)) {
        o["attributionControl"] = false;
        // Our style's labels in the machine's fonts: no glyph ever comes
        // from the network, and two renders draw the same letters.
        o["localFontFamily"] = maps::LABEL_FONT_FAMILY;
    }
    o["style"] = map_style_value(cfg);
    // Without this the browser may clear the WebGL buffer after compositing, and a later read
    // could come back blank.
    o["preserveDrawingBuffer"] = true;  // screenshots read the canvas
    o["antialias"] = true;
    // Labels appear at full strength at once; with a fade, a frame could catch them half
    // transparent and the result would depend on timing.
    o["fadeDuration"] = 0;
    o["prefetchZoomDelta"] = 6;
    if (cfg.camera.override_center && cfg.camera.override_zoom) {
        // The scale factor follows from the output size alone, so the same configuration gives the
        // same start zoom on each run.
        const double dsf = media::_render_dsf(cfg.output.width, cfg.output.height);
        o["center"] = {(*cfg.camera.override_center)[0], (*cfg.camera.override_center)[1]};
        // One zoom level doubles the map's scale, so the scale factor is taken off as a base-2
        // logarithm: a zoom of 12 becomes 11 at a factor of 2 and stays 12 at a factor of 1.
        o["zoom"] = *cfg.camera.override_zoom - std::log2(dsf);
        o["pitch"] = cfg.camera.pitch;
        o["bearing"] = -10.0;
    } else {
        // The map library expects the south-west corner first and then the north-east one, each as
        // longitude, latitude; PageBBox already has that order.
        o["bounds"] = {{bbox[0], bbox[1]}, {bbox[2], bbox[3]}};
        o["fitBoundsOptions"] = {{"padding", page_fit_padding(cfg)},
                                 {"pitch", cfg.camera.pitch},
                                 {"bearing", cfg.still.enabled ? cfg.still.bearing : -10.0}};
    }
    return o;
}

}  // namespace

std::string logo_corner(const AnimatorConfig& cfg) {
    std::vector<std::string> taken;
    // Marks the corners a box covers. "bcw" and "tcw" take both corners of their edge; a position
    // not named here takes none. With overlays switched off as a whole nothing is marked, and the
    // logo stays at the bottom left.
    auto box = [&](bool shown, const std::string& pos) {
        if (!cfg.overlays.show || !shown) return;
        if (pos == "bl" || pos == "bcw") taken.push_back("bottom-left");
        if (pos == "br" || pos == "bcw") taken.push_back("bottom-right");
        if (pos == "tl" || pos == "tcw") taken.push_back("top-left");
        if (pos == "tr" || pos == "tcw") taken.push_back("top-right");
    };
    box(cfg.overlays.totals_enabled, cfg.overlays.totals_position);
    box(cfg.overlays.live_enabled, cfg.overlays.live_position);
    box(cfg.overlays.elevation_enabled, cfg.overlays.elevation_position);
    // The order of this list is the order of preference. With boxes at "bl" and "br", or one at
    // "bcw", the logo goes to the top right; a further box at "tr" sends it to the top left.
    for (const char* corner : {"bottom-left", "bottom-right", "top-right", "top-left"})
        if (std::find(taken.begin(), taken.end(), corner) == taken.end()) return corner;
    // Reached when all four corners are taken, for example by one box at "bcw" and another at
    // "tcw".
    return "bottom-left";
}

MapboxGlAssets mapbox_gl_cdn() {
    // The base already ends in a slash, so the file names are appended directly; the third field
    // is false here and true for the local copy.
    const std::string base = MAPBOX_GL_CDN_BASE;
    return {base + "mapbox-gl.js", base + "mapbox-gl.css", false, mapbox_api_url()};
}

// For /opt/app/resources this gives /opt/app/node_modules/mapbox-gl/dist. weakly_canonical accepts
// a path whose last parts don't exist, so the folder need not be installed, and the error_code
// overloads report failures without throwing.
fs::path mapbox_gl_dist_dir(const fs::path& resources_root) {
    std::error_code ec;
    fs::path dist = fs::absolute(resources_root, ec) / ".." / "node_modules" / "mapbox-gl" / "dist";
    return fs::weakly_canonical(dist, ec).lexically_normal();
}

MapboxGlAssets mapbox_gl_assets(const fs::path& resources_root) {
    std::error_code ec;
    const fs::path dist = mapbox_gl_dist_dir(resources_root);
    const fs::path js = dist / "mapbox-gl.js";
    const fs::path css = dist / "mapbox-gl.css";
    // Both files must be there, so script and style sheet always come from the same place; if
    // either is missing, both addresses fall back to the CDN.
    if (!ec && fs::is_regular_file(js, ec) && fs::is_regular_file(css, ec)) {
        return {file_url(js), file_url(css), true, mapbox_api_url()};
    }
    return mapbox_gl_cdn();
}

MapboxGlAssets map_library_of(const AnimatorConfig& cfg) {
    return cfg.job.map_library ? *cfg.job.map_library : mapbox_gl_assets(LT_SOURCE_RESOURCES);
}

// Read from the environment at each call. Trimming makes a value of blanks count the same as an
// unset variable.
std::string mapbox_api_url() {
    auto v = env("LT_MAPBOX_API_URL");
    return v ? trim(*v) : std::string();
}

// For a 1920 x 1080 video 0.08 x 1080 = 86.4 gives 86; a still with padding_pct 5 gives 54. A
// percentage that isn't finite counts as 8, and a zero or negative one ends at the floor of 2.
int page_fit_padding(const AnimatorConfig& cfg) {
    const double side = std::min(cfg.output.width, cfg.output.height);
    const double share = cfg.still.enabled ? finite_or(cfg.still.padding_pct, 8.0) / 100.0 : 0.08;
    return std::max(2, static_cast<int>(std::lround(share * side)));
}

int page_trim_start_idx(const AnimatorConfig& cfg, size_t n_points) {
    // Has to come first: without points the upper bound below would be -1, and std::clamp is
    // undefined when the upper bound is under the lower one.
    if (n_points == 0) return 0;
    double s = clamp01(cfg.timing.render_start_anchor);
    // The fallback is 1 and not the 0 of clamp01, so an end anchor that isn't finite means the end
    // of the track.
    const double e = std::clamp(finite_or(cfg.timing.render_end_anchor, 1.0), 0.0, 1.0);
    // Anchors of 0.6 and 0.4 start at index 0. Equal anchors do too, which covers a start of 1
    // that would otherwise leave only the last point.
    if (e <= s) s = 0.0;
    // With 101 points and a start of 0.25 this is floor(0.25 x 100) = 25.
    const auto idx = static_cast<long long>(std::floor(s * static_cast<double>(n_points - 1)));
    return static_cast<int>(std::clamp<long long>(idx, 0, static_cast<long long>(n_points) - 1));
}

bool page_uses_terrain(const AnimatorConfig& cfg) {
    if (!cfg.map.enable_terrain) return false;
    // The offline style has terrain only from the user's own file.
    return !map_style_is_offline(cfg.map.style) || !cfg.job.offline_terrain.empty();
}

Json route_page_data(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                     const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                     const gpx::TrackStats& total_stats, const PageBBox& bbox, const MapboxGlAssets& map_library,
                     const std::vector<PageTour>& tours) {
    const size_t n = points.size();
    // These flags go to both the track block and the overlay data, so the page's series and its
    // boxes agree on what the track offers.
    const bool has_time = overlay_has_time(total_stats);
    const bool has_ele = overlay_has_ele(total_stats);
    const bool terrain = page_uses_terrain(cfg);
    const bool offline = map_style_is_offline(cfg.map.style);

    std::vector<double> eles;
    eles.reserve(n);
    // A missing elevation becomes 0 to keep the list parallel to the points. has_ele therefore has
    // to travel along, since a 0 alone doesn't tell a missing value from sea level.
    for (const auto& p : points) eles.push_back(p.ele.value_or(0.0));
    std::vector<LonLat> coords;
    coords.reserve(n);
    for (const auto& p : points) coords.push_back({p.lon, p.lat});

    Json d;
    d["token"] = cfg.job.mapbox_token;
    // The offline style gets no API address at all (no session request);
    // otherwise the stand-in address when there is one.
    if (offline)
        d["apiUrl"] = "";
    else if (!map_library.api_url.empty())
        d["apiUrl"] = map_library.api_url;
    else
        d["apiUrl"] = nullptr;
    d["track"] = track_data(cfg, points, cum_dist, cum_time, eles, has_time, has_ele);
    d["showPins"] = cfg.markers.show_pins;

    // hide_labels overrules the four label switches here and in the "labels" block, whatever their
    // own values. Administrative boundaries are lines and keep their own switch.
    const bool labels = !cfg.map.hide_labels;
    d["basemap"] = {{"lightPreset", cfg.map.light_preset},
                    {"showPlaceLabels", cfg.map.show_place_labels && labels},
                    {"showRoadLabels", cfg.map.show_road_labels && labels},
                    {"showPointOfInterestLabels", cfg.map.show_poi_labels && labels},
                    {"showTransitLabels", cfg.map.show_transit_labels && labels},
                    {"showAdminBoundaries", cfg.map.show_admin_boundaries}};
    d["labels"] = {{"admin", cfg.map.show_admin_boundaries},
                   {"road", cfg.map.show_road_labels && labels},
                   {"poi", cfg.map.show_poi_labels && labels},
                   {"transit", cfg.map.show_transit_labels && labels},
                   {"place", cfg.map.show_place_labels && labels}};
    // The plain midpoint of the box: longitudes 10 to 12 and latitudes 46 to 47 give 11, 46.5.
    d["fallbackView"] = {{"center", {(bbox[0] + bbox[2]) / 2.0, (bbox[1] + bbox[3]) / 2.0}}, {"zoom", 12}};
    d["overlays"] = _overlay_page_data(cfg, has_time, has_ele);
    // The key is left out for a single track, and _make_html decides by its presence whether to
    // add the tour script. layer_steps tests for the same count of two.
    if (tours.size() >= 2) d["tours"] = tour_page_data(cfg, tours);
    d["markers"] = markers_page_data(cfg, coords);
    // The offline style brings the user's terrain in the style itself.
    if (terrain && !offline)
        d["terrain"] = {{"exaggeration", finite_or(cfg.map.exaggeration, 1.5)}};
    else
        d["terrain"] = nullptr;
    // Takes the full terrain switch, not the "terrain" entry above: with an offline terrain file
    // that entry is null, yet the lines still have to be lifted.
    d["layers"] = layer_steps(cfg, n, terrain, tours);
    d["mapOptions"] = map_options(cfg, bbox);
    d["attribution"] = map_attribution(cfg);
    d["ownStyle"] = offline;
    return d;
}

std::string map_attribution(const AnimatorConfig& cfg) {
    // A transparent render shows no map, so there is nothing to credit.
    if (!map_style_is_offline(cfg.map.style) || cfg.output.transparent_background) return "";
    std::string out;
    for (const auto* s : {&cfg.job.offline_map, &cfg.job.offline_terrain}) {
        // Skipping empty sources and empty credits before the separator is added keeps a stray " ·
        // " out, whichever of the two is missing.
        if (s->empty() || s->attribution.empty()) continue;
        if (!out.empty()) out += " · ";
        out += s->attribution;
    }
    return out;
}

std::string route_page_css(const AnimatorConfig& cfg) {
    // Overlay rules come last, so at equal specificity they win over the base rules and the blur.
    return std::string(BASE_CSS) + _map_blur_css(cfg) + _overlay_css(cfg, false);
}

std::string route_page_overlays(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                                const gpx::TrackStats& total_stats) {
    std::vector<double> eles;
    eles.reserve(points.size());
    // Filled the same way as in route_page_data, so the markup and the page's series use the same
    // elevations.
    for (const auto& p : points) eles.push_back(p.ele.value_or(0.0));
    return _overlay_html(cfg, _overlay_totals_stats(total_stats, points), eles, overlay_has_time(total_stats),
                         overlay_has_ele(total_stats));
}

std::string _make_html(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                       const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                       const gpx::TrackStats& total_stats, const PageBBox& bbox,
                       const MapboxGlAssets& map_library, const std::vector<PageTour>& tours) {
    // The map-less page takes neither the map library nor the tours, so both arguments have no
    // effect on a transparent render.
    if (cfg.output.transparent_background) return _make_html_alpha(cfg, points, cum_dist, cum_time, total_stats, bbox);
    // The value is const, and the lookups below can't create a missing key: markers_page_data has
    // to supply "signs" even when there are none.
    const Json data = route_page_data(cfg, points, cum_dist, cum_time, total_stats, bbox, map_library, tours);

    std::string html;
    // A size estimate that saves regrowing the string, not a limit: 1000 points reserve 152768
    // bytes.
    html.reserve(points.size() * 120 + 32768);
    html += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
    // Escaping keeps a quote or ampersand in a file path or address from ending or altering the
    // attribute.
    html += "<script src=\"" + html_escape(map_library.script_url) + "\"></script>\n";
    html += "<link href=\"" + html_escape(map_library.css_url) + "\" rel=\"stylesheet\">\n";
    html += _overlay_font_link(cfg);
    html += "<style id=\"";
    html += LOOK_STYLE_ID;
    html += "\">";
    html += route_page_css(cfg);
    html += "</style>\n</head>\n<body>\n<div id=\"map\"></div>\n";
    html += route_page_overlays(cfg, points, total_stats);
    // The data gets a script element of its own ahead of the code, because inline scripts run in
    // document order and the page scripts need it in place.
    html += "\n<script>\n" + pages::page_data_statement(data) + "\n</script>\n<script>\n";
    // From here on the scripts share one script element. Their top-level statements run in the
    // order added, with the map script last, and a syntax error in one would keep them all from
    // running.
    html += pages::page_script(pages::PageScript::route_track);
    html += pages::page_script(pages::PageScript::route_overlays);
    if (data.contains("tours")) html += pages::page_script(pages::PageScript::route_tours);
    // The sign script is part of the program, not user data: put in as it
    // is, only when it is needed.
    if (!data["markers"]["signs"].empty()) html += sign_draw_script() + "\n";
    html += pages::page_script(pages::PageScript::route_markers);
    html += pages::page_script(pages::PageScript::route_map);
    html += "</script>\n</body>\n</html>\n";
    return html;
}

}  // namespace lt::animator
