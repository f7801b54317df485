#include "core/animator/tour_page.h"

#include <algorithm>
#include <cmath>

#include "core/animator/page.h"
#include "core/animator/page_parts.h"
#include "base/page_text.h"

namespace lt::animator {

namespace {

constexpr const char* TOUR_SCRIPT = R"JS(
function __tourLine(coords) {
  return { type: 'Feature', properties: {},
    geometry: { type: 'LineString', coordinates: coords.length >= 2 ? coords : [] } };
}

function fitTourView(coords) {
  try {
    if (!Array.isArray(coords) || coords.length === 0) return null;
    var w = Infinity, s = Infinity, e = -Infinity, n = -Infinity;
    coords.forEach(function (c) {
      w = Math.min(w, c[0]); e = Math.max(e, c[0]);
      s = Math.min(s, c[1]); n = Math.max(n, c[1]);
    });
    var cam = map.cameraForBounds([[w, s], [e, n]], { padding: TOUR_FIT_PADDING, pitch: TOUR_FIT_PITCH });
    if (!cam || !cam.center) return null;
    var c = mapboxgl.LngLat.convert(cam.center);
    return { center: [c.lng, c.lat], zoom: typeof cam.zoom === 'number' ? cam.zoom : null };
  } catch (err) {
    return null;
  }
}

function advanceFrameMulti(tourIdx, localIdx, brg, lon, lat, zm, pt, showDot) {
  var ti = Math.max(0, Math.min(TOUR_N - 1, Math.floor(Number(tourIdx) || 0)));
  var li = Math.floor(Number(localIdx) || 0);
  for (var i = 0; i < TOUR_N; i++) {
    var coords = TOUR_COORDS[i] || [];
    var part = i < ti ? coords : (i === ti ? coords.slice(0, Math.max(0, li) + 1) : []);
    var src = map.getSource('mtrack' + i);
    if (src) src.setData(__tourLine(part));
  }
  var cur = TOUR_COORDS[ti] || [];
  var safe = cur.length ? Math.max(0, Math.min(cur.length - 1, li)) : 0;
  var head = cur.length ? cur[safe] : [lon, lat];
  map.getSource('dot').setData({ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: head } });
  try {
    var vis = showDot ? 'visible' : 'none';
    map.setLayoutProperty('dot-core', 'visibility', vis);
    map.setLayoutProperty('dot-glow', 'visibility', vis);
  } catch (err) {}
  try { map.setPaintProperty('dot-core', 'circle-stroke-color', TOUR_COLORS[ti]); } catch (err) {}
  __applyCamera(brg, lon, lat, zm, pt);
  updateOverlays(Math.max(0, Math.min(totalPoints - 1, TOUR_OFFSETS[ti] + safe)));
  map.triggerRepaint();
}
)JS";

std::string tour_color(const AnimatorConfig& cfg, const PageTour& t) {
    return safe_hex_color(t.color, safe_hex_color(cfg.line_color, "#ff6b35"));
}

}  // namespace

std::vector<size_t> tour_offsets(const std::vector<PageTour>& tours) {
    std::vector<size_t> out;
    size_t sum = 0;
    for (const auto& t : tours) {
        out.push_back(sum);
        sum += t.coords.size();
    }
    return out;
}

std::string tour_layers_js(const AnimatorConfig& cfg, const std::vector<PageTour>& tours, bool terrain) {
    std::string js;
    for (size_t i = 0; i < tours.size(); ++i) {
        const std::string id = "mtrack" + std::to_string(i);
        js += geojson_source_js(id, line_feature("[]"));
        js += track_line_layers_js(cfg, id, js_string(tour_color(cfg, tours[i])), terrain);
    }
    return js;
}

std::string tour_script_js(const AnimatorConfig& cfg, const std::vector<PageTour>& tours) {
    Json coords = Json::array();
    Json colors = Json::array();
    for (const auto& t : tours) {
        Json c = Json::array();
        for (const auto& p : t.coords) c.push_back({p[0], p[1]});
        coords.push_back(std::move(c));
        colors.push_back(tour_color(cfg, t));
    }
    const int padding = std::max(
        2, static_cast<int>(std::nearbyint(0.08 * std::min(cfg.width, cfg.height))));
    std::string js;
    js += "const TOUR_COORDS = " + json_for_script(coords) + ";\n";
    js += "const TOUR_COLORS = " + json_for_script(colors) + ";\n";
    js += "const TOUR_OFFSETS = " + json_for_script(Json(tour_offsets(tours))) + ";\n";
    js += "const TOUR_N = " + std::to_string(tours.size()) + ";\nconst N_TOURS = TOUR_N;\n";
    js += "const TOUR_FIT_PADDING = " + std::to_string(padding) + ";\n";
    js += "const TOUR_FIT_PITCH = " + fmt_fixed(finite_or(cfg.pitch, 0.0), 1) + ";\n";
    js += TOUR_SCRIPT;
    return js;
}

}  // namespace lt::animator
