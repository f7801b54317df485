/*
 * Turns the configured photos and signs into the JSON that the map page draws from. Each photo or
 * sign is filtered, given its anchor on the track by compute_track_anchors(), and written out with
 * defaults filled in, so the page need not know the configuration's gaps. markers_page_data()
 * gathers both lists with their switches and sizes. The sign-drawing script is kept apart: it is
 * read from disk on first use and then held in a process-wide cache under a mutex.
 */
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

// Guards both the path and the cached text below.
std::mutex script_mu;
fs::path script_path = fs::path(LT_SOURCE_RESOURCES) / "ui" / "js" / "sign_draw.js";
std::optional<std::string> script_text;

double num_or(const Json& v, double d) { return v.is_number() ? v.get<double>() : d; }

// A present, non-null text; else `d`.
std::string text_or(const Json& s, const char* key, const std::string& d) {
    // Only a real string counts, but an empty one does: it is kept and does not fall back to the
    // default.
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
// Only an explicit false hides an entry; a missing field or one of another type leaves it visible.
bool visible(const Json& r) {
    auto it = r.find("visible");
    return it == r.end() || !(it->is_boolean() && !it->get<bool>());
}

std::vector<std::array<double, 2>> plain(const std::vector<LonLat>& coords) {
    return {coords.begin(), coords.end()};
}

// The icon size expression of the sign layer: by zoom, with the zoom
// scaling switched per sign.
Json sign_icon_size(double scale) {
    // Each row holds the zoom, the size with zoomScale on and the size with it off. At scale 2,
    // zoom 12 gives 1.6 or 2.0.
    const double stops[][3] = {{8, 0.5, 1.0}, {12, 0.8, 1.0}, {16, 1.5, 1.0}, {20, 2.4, 1.0}};
    // Mapbox accepts "zoom" only as the input of an outermost interpolate or step, so the per-sign
    // case has to sit inside each stop.
    Json e = Json::array({"interpolate", Json::array({"linear"}), Json::array({"zoom"})});
    for (const auto& st : stops) {
        e.push_back(fixed(st[0], 0));
        e.push_back(Json::array({"case", Json::array({"get", "zoomScale"}), fixed(st[1] * scale, 4),
                                 fixed(st[2] * scale, 4)}));
    }
    return e;
}

}  // namespace

void set_sign_script_path(const fs::path& path) {
    std::lock_guard lock(script_mu);
    script_path = path;
    // Dropping the cached text makes the next read use the new path. It also ends the life of
    // references handed out by sign_draw_script(), so the path must be set before anyone holds
    // one.
    script_text.reset();
}

const std::string& sign_draw_script() {
    std::lock_guard lock(script_mu);
    if (!script_text) {
        std::ifstream in(script_path, std::ios::binary);
        if (!in) throw Error(Msg("render.sign_script_missing", {{"path", script_path.string()}}));
        std::ostringstream ss;
        ss << in.rdbuf();
        // The text is stored only after the file has opened, so a failed call leaves the cache
        // empty and the next call tries again.
        script_text = ss.str();
    }
    return *script_text;
}

// Only the position is copied from a photo; its other fields do not reach the page.
Json page_photo_pins(const Json& photos, const std::vector<LonLat>& coords) {
    Json taken = Json::array();
    if (photos.is_array())
        for (const auto& p : photos)
            if (p.is_object() && visible(p) && p.contains("lon") && p.contains("lat") && p["lon"].is_number() &&
                p["lat"].is_number())
                taken.push_back({{"lon", p["lon"]}, {"lat", p["lat"]}});
    photos::compute_track_anchors(taken, plain(coords));
    // Sorting indices instead of the pins keeps the list order while the numbers follow the track:
    // anchors 0.7, 0.2, 0.7 get the numbers 2, 1, 3.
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
    if (!cfg.markers.signs.is_array()) return out;
    for (const auto& s : cfg.markers.signs) {
        if (!s.is_object() || !visible(s)) continue;
        const std::string text = text_or(s, "text", "");
        const std::string image = text_or(s, "imageSrc", "");
        // A sign with an image but no text still counts; only one blank in both is dropped.
        if (trim(text).empty() && trim(image).empty()) continue;
        Json r;
        r["lon"] = number_or(s, "lon", 0.0);
        r["lat"] = number_or(s, "lat", 0.0);
        r["text"] = text;
        // The anchor function works on a list and writes into its entries, so the sign's position
        // is wrapped in a list of one and the result read back.
        Json one = Json::array({{{"lon", r["lon"]}, {"lat", r["lat"]}}});
        photos::compute_track_anchors(one, plain(coords));
        r["track_anchor"] = one[0]["track_anchor"];
        if (auto it = s.find("timeAnchor"); it != s.end() && it->is_number()) r["track_anchor"] = *it;
        // Style, colour and size fall back in two steps: the sign's own value, then the configured
        // default, then a fixed one.
        r["style"] = text_or(s, "style", cfg.markers.signs_style.empty() ? "callout" : cfg.markers.signs_style);
        r["color"] = text_or(s, "color", cfg.markers.signs_color.empty() ? DEFAULT_TRACK_COLOR : cfg.markers.signs_color);
        r["size"] = static_cast<int>(number_or(s, "size", cfg.markers.signs_size_px > 0 ? cfg.markers.signs_size_px : 40));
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
        // With still enabled, every sign is always visible, whatever its own flag says.
        r["alwaysVisible"] = bool_or(s, "alwaysVisible", false) || cfg.still.enabled;
        r["before"] = number_or(s, "before", 0);
        r["after"] = number_or(s, "after", 0);
        r["entry"] = text_or(s, "entry", "none");
        r["imageSrc"] = image;
        Json thumb = nullptr;
        if (!trim(image).empty()) {
            // The error-code form of exists() does not throw for a path that cannot be checked;
            // the thumbnail then stays null and the sign is still sent.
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

Json markers_page_data(const AnimatorConfig& cfg, const std::vector<LonLat>& coords) {
    const bool pins_on = cfg.markers.photos_show;
    const double scale = finite_or(cfg.markers.render_scale, 1.0);
    // The clamp bounds the icon scale below: at render scale 1, a size of 24 gives 0.5, and sizes
    // under 12 give 0.25.
    const int size_px = std::clamp(cfg.markers.photos_size_px, 12, 200);
    return {{"photoPins", pins_on ? page_photo_pins(cfg.markers.photos, coords) : Json::array()},
            {"photoPinsOn", pins_on},
            {"photoPinSize", fixed(size_px / 48.0 * scale, 4)},
            {"signs", cfg.markers.signs_show ? page_signs(cfg, coords) : Json::array()},
            {"signsOn", cfg.markers.signs_show},
            {"signDuration", std::max(1, cfg.timing.duration_s)},
            {"signIconSize", sign_icon_size(scale)}};
}

}  // namespace lt::animator
