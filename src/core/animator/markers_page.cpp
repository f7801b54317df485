#include "core/animator/markers_page.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/animator/page_parts.h"
#include "core/photos/map_photos.h"
#include "core/photos/thumbnails.h"
#include "base/error.h"
#include "base/page_text.h"
#include "base/text.h"

namespace lt::animator {

namespace fs = std::filesystem;

namespace {

std::mutex script_mu;
fs::path script_path = fs::path(LT_SOURCE_RESOURCES) / "ui" / "js" / "sign_draw.js";
std::optional<std::string> script_text;

constexpr const char* MARKERS_SCRIPT = R"JS(
var PHOTO_SRC = 'photo-pins-src', PHOTO_LYR = 'photo-pins-lyr';
var SIGN_SRC = 'anim-signs-src', SIGN_LYR = 'anim-signs-lyr';
window.__signsReady = __signs.length === 0;
var __signMetas = [];

function __photoBadge(num) {
  var c = document.createElement('canvas');
  c.width = 48; c.height = 48;
  var g = c.getContext('2d');
  g.save();
  g.shadowColor = 'rgba(0,0,0,0.35)'; g.shadowBlur = 4; g.shadowOffsetY = 1;
  g.beginPath(); g.arc(24, 24, 20, 0, Math.PI * 2); g.fillStyle = '#ff385c'; g.fill();
  g.restore();
  g.beginPath(); g.arc(24, 24, 20, 0, Math.PI * 2); g.lineWidth = 3; g.strokeStyle = '#ffffff'; g.stroke();
  var text = String(num);
  var px = text.length === 1 ? 26 : (text.length === 2 ? 22 : 18);
  g.fillStyle = '#ffffff';
  g.font = 'bold ' + px + 'px -apple-system, system-ui, Arial, sans-serif';
  g.textAlign = 'center'; g.textBaseline = 'middle';
  g.fillText(text, 24, 25);
  return g.getImageData(0, 0, 48, 48);
}

function __addPhotoPins() {
  if (!PHOTO_PINS_ON || !__photoPins.length) return;
  __photoPins.forEach(function (p) {
    var id = 'photo-num-' + p.num;
    try { if (!map.hasImage(id)) map.addImage(id, __photoBadge(p.num), { pixelRatio: 2 }); } catch (e) {}
  });
  map.addSource(PHOTO_SRC, { type: 'geojson', data: { type: 'FeatureCollection',
    features: __photoPins.map(function (p, i) {
      return { type: 'Feature', id: i, geometry: { type: 'Point', coordinates: [p.lon, p.lat] },
        properties: { badgeId: 'photo-num-' + p.num,
          track_anchor: typeof p.track_anchor === 'number' ? p.track_anchor : 0 } };
    }) } });
  map.addLayer({ id: PHOTO_LYR, type: 'symbol', source: PHOTO_SRC,
    layout: { 'icon-image': ['get', 'badgeId'], 'icon-size': PHOTO_PIN_SIZE, 'icon-allow-overlap': true,
      'icon-ignore-placement': true, 'icon-anchor': 'center' },
    filter: ['<=', ['get', 'track_anchor'], -1] });
}

window.__photoPinsAnchorFilter = function (anchor) {
  try {
    if (map && map.getLayer(PHOTO_LYR))
      map.setFilter(PHOTO_LYR, ['<=', ['get', 'track_anchor'], Number(anchor)]);
  } catch (e) {}
};

function __loadSignImage(src) {
  return new Promise(function (resolve) {
    if (!src) { resolve(null); return; }
    var img = new Image();
    img.onload = function () { resolve(img); };
    img.onerror = function () { resolve(null); };
    img.src = src;
  });
}

async function __addSigns() {
  window.__signsReady = false;
  if (!SIGNS_ON || !__signs.length) { window.__signsReady = true; return; }
  try {
    __signMetas = __signs.map(function (s) { return window.__ltSignMeta(s, __signDur); });
    var images = await Promise.all(__signs.map(function (s) { return __loadSignImage(s.thumb); }));
    var features = __signs.map(function (s, i) {
      var id = 'sign-img-' + i;
      try {
        if (!map.hasImage(id)) {
          var copy = Object.assign({}, s);
          if (images[i]) copy.image = images[i];
          var drawn = window.__ltDrawSign(copy);
          map.addImage(id, drawn.data, { pixelRatio: drawn.dpr || 1 });
        }
      } catch (e) { console.error('sign ' + i + ': ' + e); }
      return { type: 'Feature', id: i, geometry: { type: 'Point', coordinates: [s.lon, s.lat] },
        properties: { imgId: id, zoomScale: !!s.zoomScale, a_show: __signMetas[i].a_show, a_hide: __signMetas[i].a_hide } };
    });
    if (!map.getSource(SIGN_SRC))
      map.addSource(SIGN_SRC, { type: 'geojson', data: { type: 'FeatureCollection', features: features } });
    if (!map.getLayer(SIGN_LYR))
      map.addLayer({ id: SIGN_LYR, type: 'symbol', source: SIGN_SRC,
        layout: { 'icon-image': ['get', 'imgId'], 'icon-anchor': 'bottom', 'icon-allow-overlap': true,
          'icon-ignore-placement': true, 'icon-pitch-alignment': 'viewport', 'icon-rotation-alignment': 'viewport',
          'icon-size': SIGN_ICON_SIZE },
        paint: { 'icon-opacity': ['coalesce', ['feature-state', 'op'], 1] },
        filter: ['all', ['<=', ['get', 'a_show'], -1], ['>=', ['get', 'a_hide'], -1]] });
  } catch (e) {
    console.error('signs: ' + e);
  }
  window.__signsReady = true;
}

window.__signsAnchorFilter = function (anchor) {
  if (typeof window.__ltSignFrame !== 'function') return;
  try { window.__ltSignFrame(map, SIGN_LYR, SIGN_SRC, __signMetas, Number(anchor)); } catch (e) {}
};
)JS";

double num_or(const Json& v, double d) { return v.is_number() ? v.get<double>() : d; }

// A present, non-null text; else `d`.
std::string text_or(const Json& s, const char* key, const std::string& d) {
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : d;
}
double number_or(const Json& s, const char* key, double d) {
    auto it = s.find(key);
    return it != s.end() ? num_or(*it, d) : d;
}
bool bool_or(const Json& s, const char* key, bool d) {
    auto it = s.find(key);
    return it != s.end() && it->is_boolean() ? it->get<bool>() : d;
}
bool visible(const Json& r) {
    auto it = r.find("visible");
    return it == r.end() || !(it->is_boolean() && !it->get<bool>());
}

std::vector<std::array<double, 2>> plain(const std::vector<LonLat>& coords) {
    return {coords.begin(), coords.end()};
}

std::string sign_icon_size(double scale) {
    const double stops[][3] = {{8, 0.5, 1.0}, {12, 0.8, 1.0}, {16, 1.5, 1.0}, {20, 2.4, 1.0}};
    std::string s = "['interpolate', ['linear'], ['zoom']";
    for (const auto& st : stops)
        s += ", " + fmt_fixed(st[0], 0) + ", ['case', ['get', 'zoomScale'], " + fmt_fixed(st[1] * scale, 4) + ", " +
             fmt_fixed(st[2] * scale, 4) + "]";
    return s + "]";
}

}  // namespace

void set_sign_script_path(const fs::path& path) {
    std::lock_guard lock(script_mu);
    script_path = path;
    script_text.reset();
}

const std::string& sign_draw_script() {
    std::lock_guard lock(script_mu);
    if (!script_text) {
        std::ifstream in(script_path, std::ios::binary);
        if (!in) throw Error("Zeichen-Skript für Schilder fehlt: " + script_path.string());
        std::ostringstream ss;
        ss << in.rdbuf();
        script_text = ss.str();
    }
    return *script_text;
}

Json page_photo_pins(const Json& photos, const std::vector<LonLat>& coords) {
    Json taken = Json::array();
    if (photos.is_array())
        for (const auto& p : photos)
            if (p.is_object() && visible(p) && p.contains("lon") && p.contains("lat") && p["lon"].is_number() &&
                p["lat"].is_number())
                taken.push_back({{"lon", p["lon"]}, {"lat", p["lat"]}});
    photos::compute_track_anchors(taken, plain(coords));
    std::vector<size_t> order(taken.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return num_or(taken[a]["track_anchor"], 0.0) < num_or(taken[b]["track_anchor"], 0.0);
    });
    for (size_t k = 0; k < order.size(); ++k) taken[order[k]]["num"] = k + 1;
    return taken;
}

Json page_signs(const AnimatorConfig& cfg, const std::vector<LonLat>& coords) {
    Json out = Json::array();
    if (!cfg.signs.is_array()) return out;
    for (const auto& s : cfg.signs) {
        if (!s.is_object() || !visible(s)) continue;
        const std::string text = text_or(s, "text", "");
        const std::string image = text_or(s, "imageSrc", "");
        if (trim(text).empty() && trim(image).empty()) continue;
        Json r;
        r["lon"] = number_or(s, "lon", 0.0);
        r["lat"] = number_or(s, "lat", 0.0);
        r["text"] = text;
        Json one = Json::array({{{"lon", r["lon"]}, {"lat", r["lat"]}}});
        photos::compute_track_anchors(one, plain(coords));
        r["track_anchor"] = one[0]["track_anchor"];
        if (auto it = s.find("timeAnchor"); it != s.end() && it->is_number()) r["track_anchor"] = *it;
        r["style"] = text_or(s, "style", cfg.signs_style.empty() ? "callout" : cfg.signs_style);
        r["color"] = text_or(s, "color", cfg.signs_color.empty() ? "#ff6b35" : cfg.signs_color);
        r["size"] = static_cast<int>(number_or(s, "size", cfg.signs_size_px > 0 ? cfg.signs_size_px : 40));
        r["bg"] = text_or(s, "bg", "auto");
        r["textColor"] = text_or(s, "textColor", "auto");
        r["font"] = text_or(s, "font", "system");
        r["weight"] = static_cast<int>(number_or(s, "weight", 700));
        r["italic"] = bool_or(s, "italic", false);
        r["align"] = text_or(s, "align", "center");
        r["radius"] = number_or(s, "radius", 9);
        r["padding"] = number_or(s, "padding", 7);
        r["opacity"] = number_or(s, "opacity", 1);
        r["borderColor"] = text_or(s, "borderColor", "none");
        r["borderWidth"] = number_or(s, "borderWidth", 0);
        r["shadow"] = bool_or(s, "shadow", false);
        r["shadowColor"] = text_or(s, "shadowColor", "#000000");
        r["shadowBlur"] = number_or(s, "shadowBlur", 8);
        r["shadowStrength"] = number_or(s, "shadowStrength", 0.55);
        r["zoomScale"] = bool_or(s, "zoomScale", true);
        r["alwaysVisible"] = bool_or(s, "alwaysVisible", false) || cfg.still_frame;
        r["before"] = number_or(s, "before", 0);
        r["after"] = number_or(s, "after", 0);
        r["entry"] = text_or(s, "entry", "none");
        r["imageSrc"] = image;
        Json thumb = nullptr;
        if (!trim(image).empty()) {
            std::error_code ec;
            if (fs::exists(image, ec))
                if (auto t = photos::thumbnail_data_url(image, photos::SIGN_THUMB_PX)) thumb = *t;
        }
        r["thumb"] = thumb;
        r["imageSize"] = number_or(s, "imageSize", 60);
        r["decoScale"] = number_or(s, "decoScale", 0.5);
        out.push_back(std::move(r));
    }
    return out;
}

std::string markers_script_js(const AnimatorConfig& cfg, const std::vector<LonLat>& coords) {
    const bool pins_on = cfg.photos_show;
    const Json pins = pins_on ? page_photo_pins(cfg.photos, coords) : Json::array();
    const Json signs = cfg.signs_show ? page_signs(cfg, coords) : Json::array();
    const double scale = finite_or(cfg.render_scale, 1.0);
    const int size_px = std::clamp(cfg.photos_size_px, 12, 200);
    std::string js;
    js += "const __photoPins = " + json_for_script(pins) + ";\n";
    js += "const PHOTO_PINS_ON = " + js_bool(pins_on) + ";\n";
    js += "const PHOTO_PIN_SIZE = " + fmt_fixed(size_px / 48.0 * scale, 4) + ";\n";
    js += "const __signs = " + json_for_script(signs) + ";\n";
    js += "const SIGNS_ON = " + js_bool(cfg.signs_show) + ";\n";
    js += "const __signDur = " + std::to_string(std::max(1, cfg.duration_s)) + ";\n";
    js += "const SIGN_ICON_SIZE = " + sign_icon_size(scale) + ";\n";
    // The sign script is part of the program, not user data: embedded as
    // it is, only when it is needed.
    if (!signs.empty()) js += sign_draw_script() + "\n";
    js += MARKERS_SCRIPT;
    return js;
}

std::string markers_setup_js() { return "  __addPhotoPins();\n  __addSigns();\n"; }

}  // namespace lt::animator
