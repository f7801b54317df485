#include "core/animator/page.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/animator/alpha_page.h"
#include "core/animator/markers_page.h"
#include "core/animator/overlays.h"
#include "core/animator/page_parts.h"
#include "base/page_text.h"
#include "core/media/render_scale.h"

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

// Set-up at `style.load`, readiness and the frame entry points. The values
// this refers to (constants, LAYER_SETUP, MAP_OPTIONS, ...) are written by
// the generator just before it.
constexpr const char* PAGE_SCRIPT = R"JS(
function __setupStyle() {
  var styleLayers = [];
  try { styleLayers = (map.getStyle().layers || []).slice(); } catch (e) {}
  // Tiles must appear at once: a cross-fade would be caught in a different
  // state by every frame and flicker in the video.
  styleLayers.forEach(function (l) {
    if (l.type === 'raster') {
      try { map.setPaintProperty(l.id, 'raster-fade-duration', 0); } catch (e) {}
    }
  });
  Object.keys(BASEMAP_CONFIG).forEach(function (k) {
    try { map.setConfigProperty('basemap', k, BASEMAP_CONFIG[k]); } catch (e) {}
  });
  // Styles whose labels are plain layers: the first matching rule decides.
  styleLayers.forEach(function (l) {
    if (l.type !== 'symbol' && l.type !== 'line') return;
    var id = String(l.id).toLowerCase();
    var has = function (words) { return words.some(function (w) { return id.indexOf(w) !== -1; }); };
    var show;
    if (has(['admin', 'boundary', 'country-boundary'])) show = LABELS.admin;
    else if (has(['road', 'street', 'path'])) { if (l.type !== 'symbol') return; show = LABELS.road; }
    else if (has(['poi'])) show = LABELS.poi;
    else if (has(['transit', 'airport', 'rail', 'ferry'])) show = LABELS.transit;
    else if (has(['place', 'settlement', 'country-label', 'state-label'])) show = LABELS.place;
    else return;
    try { map.setLayoutProperty(l.id, 'visibility', show ? 'visible' : 'none'); } catch (e) {}
  });
  __addTerrain();
  __addTrackLayers();
}

var __ready = false;
var __initialView = null;

function __onFirstIdle() {
  if (__ready) return;
  try {
    var c = map.getCenter();
    __initialView = { center: [c.lng, c.lat], zoom: map.getZoom() };
  } catch (e) {}
  __ready = true;
  map.off('idle', __onFirstIdle);
}

// What went wrong while the map fetched its style, tiles or other
// resources, for the readiness check (a refused token, no connection).
var __styleLoaded = false;
var __faults = [];
function __onMapError(e) {
  var err = e && e.error ? e.error : e;
  if (__faults.length >= 20) return;
  __faults.push({
    status: err && typeof err.status === 'number' ? err.status : null,
    url: err && err.url ? String(err.url) : '',
    message: err && err.message ? String(err.message) : String(err),
    style: __styleLoaded
  });
}

// Draws counted, and the draw after which the map was idle: a picture taken
// in the draw that went idle shows everything loaded.
var __renders = 0;
var __idleRender = -1;
var __frameMark = 0;

if (map) {
  map.on('style.load', function () { __styleLoaded = true; });
  map.on('style.load', __setupStyle);
  map.on('idle', __onFirstIdle);
  map.on('error', __onMapError);
  map.on('render', function () { __renders++; });
  map.on('idle', function () { __idleRender = __renders; });
}

function isReady() { return __ready === true; }

function __mapState() {
  return { ready: __ready === true, style: __styleLoaded, faults: __faults.slice(0, 5) };
}

function getInitialView() {
  var v = __initialView || FALLBACK_VIEW;
  return { center: [v.center[0], v.center[1]], zoom: v.zoom };
}

function __given(v) { return v !== undefined && v !== null && typeof v === 'number' && isFinite(v); }

function __applyCamera(brg, lon, lat, zm, pt) {
  // One jump: zoom and pitch only when given, never animated.
  var opts = { bearing: brg, center: [lon, lat] };
  if (__given(zm)) opts.zoom = zm;
  if (__given(pt)) opts.pitch = pt;
  map.jumpTo(opts);
}

function __stabCamHeight(lon, lat) {}

function advanceFrame(idx, brg, lon, lat, zm, pt, setCam) {
  var safe = 0;
  if (totalPoints > 0) {
    safe = Math.max(0, Math.min(totalPoints - 1, Math.floor(Number(idx) || 0)));
    var from = SHOW_PRETRIM_TRACK ? 0 : Math.min(TRIM_START_IDX, safe);
    var part = allCoords.slice(from, safe + 1);
    // A single point is no line: keep what was drawn before.
    if (part.length >= 2) {
      map.getSource('track').setData({ type: 'Feature', properties: {},
        geometry: { type: 'LineString', coordinates: part } });
    }
    var head = part.length ? part[part.length - 1] : allCoords[0];
    map.getSource('dot').setData({ type: 'Feature', properties: {},
      geometry: { type: 'Point', coordinates: head } });
  }
  if (setCam !== false) {
    __applyCamera(brg, lon, lat, zm, pt);
    __stabCamHeight(lon, lat);
  }
  updateOverlays(safe);
  var anchor = totalPoints > 1 ? safe / (totalPoints - 1) : 0;
  if (typeof window.__photoPinsAnchorFilter === 'function') window.__photoPinsAnchorFilter(anchor);
  if (typeof window.__signsAnchorFilter === 'function') window.__signsAnchorFilter(anchor);
  // Intro and hold frames resend the same camera; the map would see nothing
  // to draw and keep a first, half-loaded canvas. Tiles that arrived later
  // only show after a forced repaint.
  map.triggerRepaint();
}

function __tilesLoaded() {
  try { return map.areTilesLoaded(); } catch (e) { return true; }
}

function __frameDrawn() {
  return map.loaded() && __tilesLoaded() && !map.isMoving() && !map.isZooming() && !map.isEasing();
}

function waitForRender() {
  return new Promise(function (resolve) {
    var settleTimer = null;
    var capTimer = null;
    var settle = function () {
      if (settleTimer !== null) return;
      map.off('idle', onIdle);
      clearTimeout(capTimer);
      settleTimer = setTimeout(resolve, RENDER_SETTLE_MS);
    };
    var onIdle = function () { settle(); };
    // A slightly unclean frame beats a render that hangs on a tile that
    // never comes.
    capTimer = setTimeout(settle, RENDER_CAP_MS);
    // Right after the first camera jump the map is not moving, but its start
    // tiles are not loaded yet: test the tiles before taking the shortcut.
    var drawn = false;
    try { drawn = __frameDrawn(); } catch (e) { drawn = false; }
    if (drawn) settle(); else map.on('idle', onIdle);
  });
}

// Begin-frame capture: the page draws only when told to, so instead of
// waiting for drawn frames the loop waits until what the next draw needs is
// loaded, draws once, and asks whether that draw was complete.
function __drawable() {
  try { return !!map.style && map.style.loaded() && __tilesLoaded(); } catch (e) { return true; }
}

// Asks for the tiles of the new camera now; the draw would only ask for
// them itself and then show them missing.
function __requestTiles() {
  try { if (map.style && typeof map.style.updateSources === 'function') map.style.updateSources(map.transform); } catch (e) {}
}

function waitForDrawable() {
  __requestTiles();
  return new Promise(function (resolve) {
    if (__drawable()) { resolve(); return; }
    var done = false, poll = null, cap = null;
    var finish = function () {
      if (done) return;
      done = true;
      map.off('data', onData);
      clearInterval(poll);
      clearTimeout(cap);
      resolve();
    };
    var onData = function () { if (__drawable()) finish(); };
    map.on('data', onData);
    poll = setInterval(onData, 20);
    cap = setTimeout(finish, RENDER_CAP_MS);
  });
}

// Before a begin frame: the map draws in it, and __frameDone() tells
// afterwards whether that draw went idle.
function __markFrame() {
  __frameMark = __renders;
  map.triggerRepaint();
}

function __frameDone() {
  return __renders > __frameMark && __idleRender === __renders;
}

async function prewarmTiles(samples) {
  if (!Array.isArray(samples) || samples.length === 0) return;
  for (var i = 0; i < samples.length; i++) {
    var s = samples[i];
    if (!Array.isArray(s)) continue;
    __applyCamera(s[0], s[1], s[2], s[3], s[4]);
    await waitForRender();
  }
}

function __camPrepFaithful(cams) {
  var poses = [];
  (Array.isArray(cams) ? cams : []).forEach(function (c) {
    map.jumpTo({ center: [c.lng, c.lat], zoom: c.zoom, pitch: c.pitch, bearing: c.bearing });
    // The free camera is only exact after the transform was drawn once.
    try { if (typeof map._render === 'function') map._render(); } catch (e) {}
    var fc = map.getFreeCameraOptions();
    var p = fc.position;
    var q = fc.orientation;
    poses.push({ t: c.t, pos: [p.x, p.y, p.z], quat: [q[0], q[1], q[2], q[3]] });
  });
  window.__kfCams = poses;
}

function __nlerpQuat(a, b, t) {
  var dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  var s = dot < 0 ? -1 : 1;
  var r = [0, 1, 2, 3].map(function (k) { return a[k] * (1 - t) + s * b[k] * t; });
  var len = Math.sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]) || 1;
  return r.map(function (v) { return v / len; });
}

function __camFaithful(t) {
  var K = window.__kfCams;
  if (!Array.isArray(K) || K.length === 0) return;
  var pos, quat;
  if (K.length === 1) {
    pos = K[0].pos;
    quat = K[0].quat;
  } else {
    var i = 0;
    while (i < K.length - 2 && t > K[i + 1].t) i++;
    var A = K[i], B = K[i + 1];
    var span = (B.t - A.t) || 1e-6;
    var u = Math.max(0, Math.min(1, (t - A.t) / span));
    pos = [0, 1, 2].map(function (k) { return A.pos[k] + (B.pos[k] - A.pos[k]) * u; });
    quat = __nlerpQuat(A.quat, B.quat, u);
  }
  var fc = map.getFreeCameraOptions();
  fc.position = new mapboxgl.MercatorCoordinate(pos[0], pos[1], pos[2]);
  fc.orientation = quat;
  map.setFreeCameraOptions(fc);
}
)JS";

// Terrain, then sources and layers in their drawing order, bottom to top.
// `tour_layers` go between the track and the marker, `marker_setup` (photo
// pins and signs) after the start and end pins.
std::string layer_setup_js(const AnimatorConfig& cfg, size_t n_points, bool terrain, const std::string& tour_layers,
                           const std::string& marker_setup) {
    const std::string color = js_string(safe_hex_color(cfg.line_color, "#ff6b35"));
    const double width = finite_or(cfg.line_width, 3.5);

    const bool ghost_track = cfg.ghost_track_enabled && cfg.ghost_track_opacity > 0;
    const bool gpx_ghost = cfg.ghost_gpx_coords.size() >= 2;
    const bool pins = cfg.show_pins && n_points >= 2;

    std::string js = "function __addTerrain() {\n";
    // The offline style brings the user's terrain in the style itself.
    if (terrain && !map_style_is_offline(cfg.map_style)) {
        // Without terrain the track still draws; a failing DEM must not cost the line.
        js += "  try {\n"
              "    map.addSource('mapbox-dem', { type: 'raster-dem', url: "
              "'mapbox://mapbox.mapbox-terrain-dem-v1', tileSize: 512, maxzoom: 14 });\n"
              "    map.setTerrain({ source: 'mapbox-dem', exaggeration: " +
              json_for_script(Json(finite_or(cfg.exaggeration, 1.5))) +
              " });\n"
              "  } catch (e) { console.error('terrain: ' + e); }\n";
    }
    js += "}\n";
    js += "function __addTrackLayers() {\n";
    js += geojson_source_js("track", line_feature("[]"));
    if (ghost_track) js += geojson_source_js("track-ghost", line_feature("allCoords"));
    if (gpx_ghost) {
        Json coords = Json::array();
        for (const auto& c : cfg.ghost_gpx_coords) coords.push_back({c[0], c[1]});
        js += geojson_source_js("gpx-ghost", line_feature(json_for_script(coords)));
    }
    js += geojson_source_js("dot", "{ type: 'Feature', properties: {}, geometry: { type: 'Point', "
                                   "coordinates: allCoords.length ? allCoords[0] : [0, 0] } }");
    if (pins) {
        js += geojson_source_js(
            "pins",
            "{ type: 'FeatureCollection', features: ["
            "{ type: 'Feature', properties: { kind: 'start' }, geometry: { type: 'Point', coordinates: allCoords[0] } }, "
            "{ type: 'Feature', properties: { kind: 'end' }, geometry: { type: 'Point', coordinates: allCoords[allCoords.length - 1] } }"
            "] }");
    }

    if (ghost_track) {
        js += line_layer_js(with_lift(with_dash(
            {"track-ghost",
             "track-ghost",
             {{"line-color", js_string(safe_hex_color(cfg.ghost_track_color, "#ff6b35"))},
              {"line-width", fmt_fixed(width, 2)},
              {"line-opacity", fmt_fixed(clamp01(cfg.ghost_track_opacity), 2)}}},
            cfg),
            terrain));
    }
    if (gpx_ghost) {
        LineLayer l{"gpx-ghost",
                    "gpx-ghost",
                    {{"line-color", js_string(safe_hex_color(cfg.ghost_gpx_color, "#7fa8ff"))},
                     {"line-width", fmt_fixed(finite_or(cfg.ghost_gpx_width, 2.5), 2)},
                     {"line-opacity", fmt_fixed(clamp01(cfg.ghost_gpx_opacity), 2)}}};
        if (cfg.ghost_gpx_dashed) l.paint.emplace_back("line-dasharray", "[2, 2]");
        js += line_layer_js(with_lift(l, terrain));
    }
    js += track_line_layers_js(cfg, "track", color, terrain);
    js += tour_layers;
    js += "  map.addLayer({ id: 'dot-glow', type: 'circle', source: 'dot', paint: { "
          "'circle-radius': 10, 'circle-color': '#ffffff', 'circle-opacity': 0.3, "
          "'circle-blur': 0.8, 'circle-pitch-alignment': 'map' } });\n";
    js += "  map.addLayer({ id: 'dot-core', type: 'circle', source: 'dot', paint: { "
          "'circle-radius': 5, 'circle-color': '#ffffff', 'circle-opacity': 0.95, "
          "'circle-stroke-color': " + color + ", 'circle-stroke-width': 2, "
          "'circle-pitch-alignment': 'map' } });\n";
    if (pins) {
        js += "  map.addLayer({ id: 'pin-glow', type: 'circle', source: 'pins', paint: { "
              "'circle-radius': 14, 'circle-color': '#ffffff', 'circle-opacity': 0.3, "
              "'circle-blur': 0.7, 'circle-pitch-alignment': 'map' } });\n";
        js += "  map.addLayer({ id: 'pin-core', type: 'circle', source: 'pins', paint: { "
              "'circle-radius': 7, "
              "'circle-color': ['match', ['get', 'kind'], 'start', '#ffffff', " + color + "], "
              "'circle-stroke-color': ['match', ['get', 'kind'], 'start', " + color + ", '#ffffff'], "
              "'circle-stroke-width': 2.5, 'circle-pitch-alignment': 'map' } });\n";
    }
    js += marker_setup;
    js += "}\n";
    return js;
}

// The map's start view: the override view when both parts are set, else the
// bounds fit of the track.
Json map_options(const AnimatorConfig& cfg, const PageBBox& bbox) {
    Json o;
    o["container"] = "map";
    o["logoPosition"] = logo_corner(cfg);
    o["style"] = map_style_value(cfg);
    o["preserveDrawingBuffer"] = true;  // screenshots read the canvas
    o["antialias"] = true;
    o["fadeDuration"] = 0;
    o["prefetchZoomDelta"] = 6;
    if (cfg.override_center && cfg.override_zoom) {
        const double dsf = media::_render_dsf(cfg.width, cfg.height);
        o["center"] = {(*cfg.override_center)[0], (*cfg.override_center)[1]};
        o["zoom"] = *cfg.override_zoom - std::log2(dsf);
        o["pitch"] = cfg.pitch;
        o["bearing"] = -10.0;
    } else {
        o["bounds"] = {{bbox[0], bbox[1]}, {bbox[2], bbox[3]}};
        o["fitBoundsOptions"] = {{"padding", page_fit_padding(cfg)},
                                 {"pitch", cfg.pitch},
                                 {"bearing", cfg.still_frame ? cfg.bearing : -10.0}};
    }
    return o;
}

}  // namespace

std::string logo_corner(const AnimatorConfig& cfg) {
    std::vector<std::string> taken;
    auto box = [&](bool shown, const std::string& pos) {
        if (!cfg.show_overlays || !shown) return;
        if (pos == "bl" || pos == "bcw") taken.push_back("bottom-left");
        if (pos == "br" || pos == "bcw") taken.push_back("bottom-right");
        if (pos == "tl" || pos == "tcw") taken.push_back("top-left");
        if (pos == "tr" || pos == "tcw") taken.push_back("top-right");
    };
    box(cfg.overlay_totals_enabled, cfg.overlay_totals_position);
    box(cfg.overlay_live_enabled, cfg.overlay_live_position);
    box(cfg.overlay_elevation_enabled, cfg.overlay_elevation_position);
    for (const char* corner : {"bottom-left", "bottom-right", "top-right", "top-left"})
        if (std::find(taken.begin(), taken.end(), corner) == taken.end()) return corner;
    return "bottom-left";
}

MapboxGlAssets mapbox_gl_cdn() {
    const std::string base = MAPBOX_GL_CDN_BASE;
    return {base + "mapbox-gl.js", base + "mapbox-gl.css", false, mapbox_api_url()};
}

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
    if (!ec && fs::is_regular_file(js, ec) && fs::is_regular_file(css, ec)) {
        return {file_url(js), file_url(css), true, mapbox_api_url()};
    }
    return mapbox_gl_cdn();
}

std::string mapbox_api_url() {
    auto v = env("LT_MAPBOX_API_URL");
    return v ? trim(*v) : std::string();
}

int page_fit_padding(const AnimatorConfig& cfg) {
    const double side = std::min(cfg.width, cfg.height);
    const double share = cfg.still_frame ? finite_or(cfg.padding_pct, 8.0) / 100.0 : 0.08;
    return std::max(2, static_cast<int>(std::lround(share * side)));
}

int page_trim_start_idx(const AnimatorConfig& cfg, size_t n_points) {
    if (n_points == 0) return 0;
    double s = clamp01(cfg.render_start_anchor);
    const double e = std::clamp(finite_or(cfg.render_end_anchor, 1.0), 0.0, 1.0);
    if (e <= s) s = 0.0;
    const auto idx = static_cast<long long>(std::floor(s * static_cast<double>(n_points - 1)));
    return static_cast<int>(std::clamp<long long>(idx, 0, static_cast<long long>(n_points) - 1));
}

bool page_uses_terrain(const AnimatorConfig& cfg) {
    if (!cfg.enable_terrain) return false;
    // The offline style has terrain only from the user's own file.
    return !map_style_is_offline(cfg.map_style) || !cfg.offline_terrain.empty();
}

std::string _make_html(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                       const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                       const gpx::TrackStats& total_stats, const PageBBox& bbox,
                       const MapboxGlAssets& map_library, const std::vector<PageTour>& tours) {
    if (cfg.transparent_background) return _make_html_alpha(cfg, points, cum_dist, cum_time, total_stats, bbox);
    const size_t n = points.size();
    const bool has_time = overlay_has_time(total_stats);
    const bool has_ele = overlay_has_ele(total_stats);
    const bool terrain = page_uses_terrain(cfg);

    std::vector<double> eles;
    eles.reserve(n);
    for (const auto& p : points) eles.push_back(p.ele.value_or(0.0));

    std::string html;
    html.reserve(n * 120 + 32768);
    html += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<script src=\"" + html_escape(map_library.script_url) + "\"></script>\n";
    html += "<link href=\"" + html_escape(map_library.css_url) + "\" rel=\"stylesheet\">\n";
    html += _overlay_font_link(cfg);
    html += "<style>";
    html += BASE_CSS;
    html += _map_blur_css(cfg);
    html += _overlay_css(cfg, false);
    html += "</style>\n</head>\n<body>\n<div id=\"map\"></div>\n";
    html += _overlay_html(cfg, _overlay_totals_stats(total_stats, points), eles, has_time, has_ele);
    html += "\n<script>\n";

    // Constants. Every value from the track or the request is JSON made safe
    // for an inline script.
    html += "if (window.mapboxgl) mapboxgl.accessToken = " + js_string(cfg.mapbox_token) + ";\n";
    if (map_style_is_offline(cfg.map_style)) {
        // Without an API address the library sends no session or telemetry
        // request; a failed session check would otherwise stop all drawing
        // when there is no token.
        html += "if (window.mapboxgl) mapboxgl.baseApiUrl = '';\n";
    } else if (!map_library.api_url.empty()) {
        html += "if (window.mapboxgl) mapboxgl.baseApiUrl = " + js_string(map_library.api_url) + ";\n";
    }
    html += track_constants_js(cfg, points, cum_dist, cum_time, eles, has_time, has_ele);
    html += "const SHOW_PINS = " + js_bool(cfg.show_pins) + ";\n";
    html += "window.__camStabAmt = " + json_for_script(Json(clamp01(cfg.follow_height_smooth))) + ";\n";
    html += "window.__kfCams = null;\n";
    html += "const RENDER_SETTLE_MS = 60;\nconst RENDER_CAP_MS = 5000;\n";

    const bool labels = !cfg.hide_labels;
    Json basemap = {{"lightPreset", cfg.light_preset},
                    {"showPlaceLabels", cfg.show_place_labels && labels},
                    {"showRoadLabels", cfg.show_road_labels && labels},
                    {"showPointOfInterestLabels", cfg.show_poi_labels && labels},
                    {"showTransitLabels", cfg.show_transit_labels && labels},
                    {"showAdminBoundaries", cfg.show_admin_boundaries}};
    Json label_rules = {{"admin", cfg.show_admin_boundaries},
                        {"road", cfg.show_road_labels && labels},
                        {"poi", cfg.show_poi_labels && labels},
                        {"transit", cfg.show_transit_labels && labels},
                        {"place", cfg.show_place_labels && labels}};
    html += "const BASEMAP_CONFIG = " + json_for_script(basemap) + ";\n";
    html += "const LABELS = " + json_for_script(label_rules) + ";\n";
    Json fallback = {{"center", {(bbox[0] + bbox[2]) / 2.0, (bbox[1] + bbox[3]) / 2.0}}, {"zoom", 12}};
    html += "const FALLBACK_VIEW = " + json_for_script(fallback) + ";\n";

    // Overlay functions, then their first state before the map exists.
    html += _overlay_script_js(cfg, has_time, has_ele);
    html += "\nupdateOverlays(0);\n";

    const bool multi = tours.size() >= 2;
    if (multi) html += tour_script_js(cfg, tours);
    std::vector<LonLat> coords;
    coords.reserve(n);
    for (const auto& p : points) coords.push_back({p.lon, p.lat});
    html += markers_script_js(cfg, coords);
    html += layer_setup_js(cfg, n, terrain, multi ? tour_layers_js(cfg, tours, terrain) : std::string(),
                           markers_setup_js());
    html += "var map = null;\ntry {\n  map = new mapboxgl.Map(" + json_for_script(map_options(cfg, bbox)) +
            ");\n} catch (e) { console.error('map: ' + e); }\n";
    html += PAGE_SCRIPT;
    html += "</script>\n</body>\n</html>\n";
    return html;
}

}  // namespace lt::animator
