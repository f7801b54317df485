/*
 * Turns the overlay settings and track statistics into the pieces a page needs: CSS, box markup,
 * and JSON telling the page script which elements to update. Field ids from the settings are
 * looked up in constant tables, filtered by whether the track has time or elevation, and turned
 * into rows. The live box is built twice from the same filtered list, once as HTML rows and once
 * as JSON, and the two meet only through matching element ids. Position slots, box ids and class
 * names form a similar link between markup, style rules and time windows, so renaming one means
 * changing the others.
 */
#include "core/animator/overlays.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/page_text.h"
#include "core/media/render_scale.h"
#include "base/text.h"

namespace lt::animator {

// Labels go into the page without escaping, so they must already be valid HTML, as the entities
// show. Row order comes from the id list in the settings, not from this table.
const std::vector<OverlayField> OVERLAY_LIVE_FIELDS = {
    {"dist_done", FieldRequires::none, "Zur&uuml;ckgelegt", true, "Covered"},
    {"dist_left", FieldRequires::none, "Verbleibend", false, "Remaining"},
    {"speed", FieldRequires::time, "Tempo", false, "Speed"},
    {"time_elapsed", FieldRequires::time, "Vergangen", false, "Elapsed"},
    {"time_left", FieldRequires::time, "Restzeit", false, "Time left"},
    {"ele_now", FieldRequires::ele, "H&ouml;he", false, "Elevation"},
    {"grade", FieldRequires::ele, "Steigung", false, "Grade"},
};

const std::vector<OverlayField> OVERLAY_TOTAL_FIELDS = {
    {"dist_total", FieldRequires::none, "Strecke", false, "Distance"},
    {"duration", FieldRequires::time, "Zeit", false, "Time"},
    {"moving_time", FieldRequires::time, "Fahrzeit", false, "Moving time"},
    {"avg_speed", FieldRequires::time, "&Oslash; Tempo", false, "Avg speed"},
    {"avg_speed_total", FieldRequires::time, "&Oslash; Tempo (gesamt)", false, "Avg speed (overall)"},
    {"max_speed", FieldRequires::time, "Max. Tempo", false, "Max speed"},
    {"elev_gain", FieldRequires::ele, "Bergauf", false, "Ascent"},
    {"elev_loss", FieldRequires::ele, "Bergab", false, "Descent"},
    {"ele_high", FieldRequires::ele, "H&ouml;chster Punkt", false, "Highest point"},
    {"ele_low", FieldRequires::ele, "Tiefster Punkt", false, "Lowest point"},
};

// The default label_en is an empty string, so an entry without an English text shows its German
// label.
const char* label_of(const OverlayField& field, Lang lang) {
    return lang == Lang::en && *field.label_en ? field.label_en : field.label;
}

// Used only when the configured list is empty. The defaults pass through the same availability
// check as chosen fields, so a track without time or elevation shows just dist_done here.
const std::vector<std::string> DEFAULT_LIVE_FIELDS = {"dist_done", "time_elapsed", "ele_now"};
const std::vector<std::string> DEFAULT_TOTAL_FIELDS = {"dist_total", "moving_time", "avg_speed",
                                                       "max_speed",  "elev_gain",   "elev_loss"};

// The first entry is what font_of falls back to for an unknown key, so it has to stay in front.
// Keys are compared with a lower-cased setting and must be lower case themselves. The family text
// is already in URL form, with a plus sign for a blank.
const std::vector<OverlayFont> _OVERLAY_FONTS = {
    {"system", "", "-apple-system, BlinkMacSystemFont, 'Inter', 'Segoe UI', Roboto, sans-serif"},
    {"nunito", "Nunito:wght@400;600;700", "'Nunito', sans-serif"},
    {"quicksand", "Quicksand:wght@400;500;700", "'Quicksand', sans-serif"},
    {"fredoka", "Fredoka:wght@400;500;600", "'Fredoka', sans-serif"},
    {"oswald", "Oswald:wght@400;500;600", "'Oswald', sans-serif"},
    {"bebas", "Bebas+Neue", "'Bebas Neue', sans-serif"},
};

// Each slot needs a matching .pos- rule in _overlay_css; a slot added only here would pass the
// check and leave its box unplaced.
const std::vector<std::string> OVERLAY_POSITIONS = {"tl", "tr", "bl", "br", "tc", "bc",
                                                    "cc", "ml", "mr", "tcw", "bcw"};

namespace {

const char* const MDASH_TEXT = "\xE2\x80\x94";  // "—"

// The result points into the table passed in, so it is valid as long as that table is; null means
// the id is unknown.
const OverlayField* find_field(const std::vector<OverlayField>& table, std::string_view id) {
    for (const auto& f : table)
        if (id == f.id) return &f;
    return nullptr;
}

bool available(const OverlayField& f, bool has_time, bool has_ele) {
    switch (f.needs) {
        case FieldRequires::none: return true;
        case FieldRequires::time: return has_time;
        case FieldRequires::ele: return has_ele;
    }
    return false;
}

// Returns one of its two arguments by reference, so both must outlive the result. The loops here
// pass named vectors, never temporaries.
const std::vector<std::string>& or_defaults(const std::vector<std::string>& ids,
                                            const std::vector<std::string>& defaults) {
    return ids.empty() ? defaults : ids;
}

// The strict size comparison rejects a bare "sensor:" with no channel behind it, so sensor_key
// never yields an empty key for an id accepted here.
bool is_sensor_id(std::string_view id) {
    return id.size() > std::string_view(SENSOR_FIELD_PREFIX).size() && starts_with(id, SENSOR_FIELD_PREFIX);
}
// Call only after is_sensor_id has accepted the id: substr throws when the text is shorter than
// the prefix.
std::string sensor_key(std::string_view id) {
    return std::string(id.substr(std::string_view(SENSOR_FIELD_PREFIX).size()));
}

// One live entry as shown: a table field or a sensor channel. Duplicates are
// dropped, since a second element with the same id would never be updated.
struct LiveEntry {
    const OverlayField* field = nullptr;
    std::string sensor;  // channel key when field is null
};

// The one place that decides which live values exist and in what order. _overlay_live_rows and
// _overlay_live_data both walk this result, which keeps one JSON entry per row. Filtering in only
// one of them would leave the page updating elements that are not there, or rows that stay at
// their dash.
std::vector<LiveEntry> live_entries(const std::vector<std::string>& field_ids, bool has_time, bool has_ele) {
    std::vector<LiveEntry> out;
    std::set<std::string> seen;
    for (const auto& id : or_defaults(field_ids, DEFAULT_LIVE_FIELDS)) {
        if (!seen.insert(id).second) continue;
        // Sensor channels are accepted without consulting has_time or has_ele, and without
        // checking that a point carries the channel. Table fields must be both known and
        // available.
        if (is_sensor_id(id)) {
            out.push_back({nullptr, sensor_key(id)});
        } else if (const OverlayField* f = find_field(OVERLAY_LIVE_FIELDS, id); f && available(*f, has_time, has_ele)) {
            out.push_back({f, {}});
        }
    }
    return out;
}

// Nothing is escaped here, so callers pass finished HTML. value_attrs is glued directly to the tag
// name and therefore has to begin with a blank.
std::string stat_row(const std::string& label_html, const std::string& value_html,
                     const std::string& value_attrs = " class=\"value\"") {
    return "<div class=\"stat-row\"><span class=\"label\">" + label_html + "</span><span" + value_attrs + ">" +
           value_html + "</span></div>\n";
}

std::string speed_text(double kmh) { return fmt_fixed(kmh, 1) + " km/h"; }

// Value of a total field, or nothing when a statistic it needs is missing.
std::optional<std::string> total_value(std::string_view id, const gpx::TrackStats& s) {
    // Distances are in metres and times in seconds; the factor 3.6 turns m/s into km/h. For
    // example, 10000 m in 2000 s is 5 m/s and prints as "18.0 km/h".
    const double dist = s.distance_m, dur = s.duration_s, moving = s.moving_time_s;
    if (id == "dist_total") return _fmt_km(dist);
    if (id == "duration") return _fmt_duration(dur);
    // Without a moving time the whole duration stands in, here and for avg_speed, so the two rows
    // stay consistent with each other.
    if (id == "moving_time") return _fmt_duration(moving > 0 ? moving : dur);
    if (id == "avg_speed") {
        const double t = moving > 0 ? moving : dur;
        // A dash keeps the row in the box, whereas nullopt makes _overlay_totals_rows drop it.
        // Returning early also avoids a division by zero.
        if (t <= 0) return std::string(MDASH_TEXT);
        return speed_text(dist / t * 3.6);
    }
    if (id == "avg_speed_total") {
        if (dur <= 0) return std::string(MDASH_TEXT);
        return speed_text(dist / dur * 3.6);
    }
    if (id == "max_speed") return speed_text(s.max_speed_kmh);
    if (id == "elev_gain") return "&uarr; " + fmt_fixed(s.ascent_m, 0) + " m";
    if (id == "elev_loss") return "&darr; " + fmt_fixed(s.descent_m, 0) + " m";
    if (id == "ele_high") {
        if (!s.ele_max) return std::nullopt;
        return fmt_fixed(*s.ele_max, 0) + " m";
    }
    if (id == "ele_low") {
        if (!s.ele_min) return std::nullopt;
        return fmt_fixed(*s.ele_min, 0) + " m";
    }
    // An id added to OVERLAY_TOTAL_FIELDS needs a branch above as well; otherwise it ends here and
    // its row is left out without a message.
    return std::nullopt;
}

const OverlayFont& font_of(const AnimatorConfig& cfg) {
    const std::string key = to_lower(cfg.overlays.font);
    for (const auto& f : _OVERLAY_FONTS)
        if (key == f.key) return f;
    return _OVERLAY_FONTS.front();
}

// Base size × overlay scale, 1 decimal, with unit: 12 at scale 1 is "12.0px".
struct Scaler {
    double scale;
    std::string operator()(double base) const { return fmt_fixed(base * scale, 1) + "px"; }
};

std::string trim_zeros(std::string s) {
    // Without this check a whole number such as "100" would lose its zeros and become "1". With a
    // point, "0.620" becomes "0.62", and "1.000" first becomes "1." and then "1".
    if (s.find('.') == std::string::npos) return s;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Applied to numbers before they are compared, clamped or printed: std::clamp passes NaN through,
// and "nan" or "inf" would be broken CSS.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

bool overlay_has_time(const gpx::TrackStats& stats) { return stats.duration_s != 0.0; }
bool overlay_has_ele(const gpx::TrackStats& stats) { return stats.ele_min.has_value() && stats.ele_max.has_value(); }

std::string _fmt_km(double metres) {
    metres = finite_or_zero(metres);
    // The number of decimals is chosen from the unrounded metres, so 99960 m prints as "100.0 km"
    // while 100000 m prints as "100 km".
    return fmt_fixed(metres / 1000.0, metres < 100000.0 ? 1 : 0) + " km";
}

std::string _fmt_duration(double seconds) {
    // Negative durations (times before the first point) would print as
    // nonsense like "-1:55"; the page shows 00:00 for them, and so do we.
    seconds = finite_or_zero(seconds);
    // The cast cuts off fractions instead of rounding, so 59.9 s shows as 00:59 and a second
    // appears only once it is complete.
    const long long total = seconds > 0 ? static_cast<long long>(seconds) : 0;
    const long long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
    if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
    return fmt::format("{:02}:{:02}", m, s);
}

// Works on a copy, so the caller's statistics stay as they were. Zero is read as "not known" for
// the two values filled in here.
gpx::TrackStats _overlay_totals_stats(const gpx::TrackStats& stats, const std::vector<gpx::TrackPoint>& points) {
    gpx::TrackStats s = stats;
    if (!overlay_has_time(s)) {
        s.max_speed_kmh = 0.0;
        s.moving_time_s = 0.0;
        return s;
    }
    if (s.max_speed_kmh == 0.0 || s.moving_time_s == 0.0) {
        // The points are walked only when at least one value is missing, and each result replaces
        // only a zero. A figure already present in the statistics is kept even if the points would
        // give another one.
        const auto [moving, peak] = gpx::compute_moving_and_max(points);
        if (s.moving_time_s == 0.0) s.moving_time_s = moving;
        if (s.max_speed_kmh == 0.0) s.max_speed_kmh = peak;
    }
    return s;
}

std::string _overlay_totals_rows(const std::vector<std::string>& field_ids, const gpx::TrackStats& total_stats,
                                 bool has_time, bool has_ele, Lang lang) {
    std::string out;
    std::set<std::string> seen;
    for (const auto& id : or_defaults(field_ids, DEFAULT_TOTAL_FIELDS)) {
        // The id is recorded before it is looked up, so a repeated id is skipped whether or not
        // its first occurrence produced a row.
        if (!seen.insert(id).second) continue;
        const OverlayField* f = find_field(OVERLAY_TOTAL_FIELDS, id);
        if (!f || !available(*f, has_time, has_ele)) continue;
        auto value = total_value(id, total_stats);
        if (!value) continue;
        // The label is HTML from the table and the value is built from numbers in total_value, so
        // neither is escaped.
        out += stat_row(label_of(*f, lang), *value);
    }
    return out;
}

std::string _overlay_live_rows(const std::vector<std::string>& field_ids, bool has_time, bool has_ele, Lang lang) {
    std::string out;
    for (const auto& e : live_entries(field_ids, has_time, has_ele)) {
        if (e.field) {
            // The id written here has to equal the "element" entry in _overlay_live_data, for
            // example "live-dist_done". The dash is what the box shows until the page script
            // writes a first value.
            out += stat_row(label_of(*e.field, lang), "&mdash;",
                            fmt::format(" class=\"value{}\" id=\"live-{}\"", e.field->accent ? " accent" : "",
                                        e.field->id));
        } else {
            // Unlike table labels, sensor names are plain text, and the key comes from the
            // settings. Both are escaped before they enter the markup.
            const std::string label = gpx::field_meta(e.sensor, lang).first;
            out += stat_row(html_escape(label), "&mdash;",
                            " class=\"value\" id=\"live-sensor-" + html_escape(e.sensor) + "\"");
        }
    }
    return out;
}

Json _overlay_live_data(const std::vector<std::string>& field_ids, bool has_time, bool has_ele) {
    Json out = Json::array();
    for (const auto& e : live_entries(field_ids, has_time, has_ele)) {
        if (e.field) {
            out.push_back({{"element", std::string("live-") + e.field->id}, {"field", e.field->id}});
        } else {
            const std::string unit = gpx::field_meta(e.sensor).second;
            // The key stays unescaped here although the markup escapes it. The browser decodes the
            // attribute, so a key "a&b" written as "a&amp;b" has the element id "live-sensor-a&b",
            // which is the string the script looks up.
            out.push_back({{"element", "live-sensor-" + e.sensor},
                           {"sensor", e.sensor},
                           {"unit", unit.empty() ? std::string() : " " + unit}});
        }
    }
    return out;
}

// Reads the list as given, without falling back to the defaults. That changes nothing for an empty
// list, since DEFAULT_LIVE_FIELDS names no sensor channel.
Json _overlay_sensor_series(const std::vector<gpx::TrackPoint>& points, const std::vector<std::string>& field_ids) {
    Json out = Json::object();
    for (const auto& id : field_ids) {
        if (!is_sensor_id(id)) continue;
        const std::string key = sensor_key(id);
        if (out.contains(key)) continue;
        Json series = Json::array();
        for (const auto& p : points) {
            // Every point adds exactly one entry, null if need be, so the series index remains the
            // point index. Non-finite readings also become null because JSON has no notation for
            // them.
            auto it = p.extra.find(key);
            if (it == p.extra.end() || !std::isfinite(it->second))
                series.push_back(nullptr);
            else
                series.push_back(it->second);
        }
        out[key] = std::move(series);
    }
    return out;
}

std::string _overlay_font_link(const AnimatorConfig& cfg) {
    const OverlayFont& f = font_of(cfg);
    // An empty family marks a font that is already on the machine, so there is nothing to fetch.
    if (!*f.google_family) return {};
    // An offline render must not reach for the network at all.
    if (map_style_is_offline(cfg.map.style)) return {};
    // media=print + onload: the sheet loads without holding up the page or
    // its script; without network it never applies and the family's local
    // fallback is used.
    const std::string href =
        std::string(OVERLAY_FONT_HOST) + "/css2?family=" + f.google_family + "&display=swap";
    // Escaping turns the "&" before "display" into "&amp;", as an HTML attribute requires; the
    // browser restores it when it loads the address.
    return "<link rel=\"stylesheet\" href=\"" + html_escape(href) + "\" media=\"print\" onload=\"this.media='all'\">";
}

std::string _overlay_font_family(const AnimatorConfig& cfg) { return font_of(cfg).css_family; }

// On a match the table's own text is returned, and the result goes straight into a class
// attribute. The fallback is not checked, so pass a slot from the table, as the callers here do
// with literals.
std::string _overlay_position(std::string_view slot, std::string_view fallback) {
    for (const auto& p : OVERLAY_POSITIONS)
        if (slot == p) return p;
    return std::string(fallback);
}

std::string _overlay_css(const AnimatorConfig& cfg, bool alpha_mode) {
    const double dsf = media::_render_dsf(cfg.output.width, cfg.output.height);
    // Nearly every length below goes through px, so the boxes keep their proportions to the frame
    // across output sizes. Write new lengths as base values and let px scale them.
    const Scaler px{media::_overlay_scale(cfg.output.height, dsf)};

    const auto rgb = _hex_to_rgb(cfg.overlays.bg_color, {0, 0, 0});
    double a = std::clamp(finite_or_zero(cfg.overlays.bg_opacity), 0.0, 1.0);
    // The transparent page gets slightly denser boxes: an opacity of 0.55 becomes 0.62, and
    // anything from 0.93 up ends at 1.
    if (alpha_mode) a = std::min(1.0, a + 0.07);
    const std::string bg = fmt::format("rgba({},{},{},{})", rgb[0], rgb[1], rgb[2], trim_zeros(fmt_fixed(a, 3)));
    const std::string shadow_a = alpha_mode ? "0.45" : "0.35";
    const std::string text = safe_hex_color(cfg.overlays.text_color, "#ffffff");
    const std::string family = _overlay_font_family(cfg);
    const std::string b = px(40);
    const std::string box_shadow = fmt::format("0 {} {} rgba(0,0,0,{})", px(6), px(24), shadow_a);

    std::string css;
    // Doubled braces are how fmt writes a literal brace. Rules appended as plain strings, such as
    // .pos-cc, use single ones; turning one kind into the other means changing the braces too.
    css += fmt::format(
        ".stats-box {{ position: absolute; z-index: 5; background: {bg}; backdrop-filter: blur(8px); "
        "-webkit-backdrop-filter: blur(8px); border-radius: {r}; padding: {pv} {ph}; color: {text}; "
        "font-family: {fam}; min-width: {mw}; box-shadow: {sh}; }}\n",
        fmt::arg("bg", bg), fmt::arg("r", px(12)), fmt::arg("pv", px(18)), fmt::arg("ph", px(22)),
        fmt::arg("text", text), fmt::arg("fam", family), fmt::arg("mw", px(260)), fmt::arg("sh", box_shadow));
    css += fmt::format(".pos-tl {{ top: {b}; left: {b}; }}\n", fmt::arg("b", b));
    css += fmt::format(".pos-tr {{ top: {b}; right: {b}; text-align: right; }}\n", fmt::arg("b", b));
    css += fmt::format(".pos-bl {{ bottom: {b}; left: {b}; }}\n", fmt::arg("b", b));
    css += fmt::format(".pos-br {{ bottom: {b}; right: {b}; text-align: right; }}\n", fmt::arg("b", b));
    // Setting left to 50% places the box's left edge on the middle; the translate then moves it
    // back by half its own width, which is unknown until the rows are laid out.
    css += fmt::format(".pos-tc {{ top: {b}; left: 50%; transform: translateX(-50%); text-align: center; }}\n",
                       fmt::arg("b", b));
    css += fmt::format(".pos-bc {{ bottom: {b}; left: 50%; transform: translateX(-50%); text-align: center; }}\n",
                       fmt::arg("b", b));
    css += ".pos-cc { top: 50%; left: 50%; transform: translate(-50%, -50%); text-align: center; }\n";
    css += fmt::format(".pos-ml {{ top: 50%; left: {b}; transform: translateY(-50%); }}\n", fmt::arg("b", b));
    css += fmt::format(".pos-mr {{ top: 50%; right: {b}; transform: translateY(-50%); text-align: right; }}\n",
                       fmt::arg("b", b));
    // The wide slots fix both sides and so get their width from the frame, 80% of it. They need no
    // transform, and the fixed width further down leaves them out.
    css += fmt::format(".pos-tcw {{ top: {b}; left: 10%; right: 10%; }}\n", fmt::arg("b", b));
    css += fmt::format(".pos-bcw {{ bottom: {b}; left: 10%; right: 10%; }}\n", fmt::arg("b", b));
    css += fmt::format(
        ".stat-row {{ display: flex; justify-content: space-between; align-items: baseline; gap: {}; "
        "padding: {} 0; }}\n",
        px(28), px(4));
    // Two classes outrank the single .stat-row selector, so these rules replace its space-between
    // and wider gap. Rows then gather at the side or middle to which the box is aligned.
    css += fmt::format(
        ".pos-tr .stat-row, .pos-br .stat-row, .pos-mr .stat-row {{ justify-content: flex-end; gap: {}; }}\n",
        px(18));
    css += fmt::format(
        ".pos-tc .stat-row, .pos-cc .stat-row, .pos-bc .stat-row {{ justify-content: center; gap: {}; }}\n", px(18));
    const std::string label_rule = fmt::format(
        "font-size: {}; letter-spacing: 1.6px; text-transform: uppercase; opacity: 0.72; font-weight: 500;", px(11));
    css += ".label { " + label_rule + " }\n";
    // Tabular digits all have the same width, which stops a live value from jittering sideways as
    // its digits change between frames.
    css += fmt::format(".value {{ font-size: {}; font-weight: 600; font-variant-numeric: tabular-nums; }}\n", px(22));
    css += ".accent { font-weight: 800; }\n";
    css += fmt::format(
        "#overlay-bottom {{ position: absolute; z-index: 5; height: {h}; background: {bg}; font-family: {fam}; "
        "backdrop-filter: blur(8px); -webkit-backdrop-filter: blur(8px); border-radius: {r}; "
        "padding: {pt} {ps} {pb}; box-shadow: {sh}; display: flex; flex-direction: column; }}\n",
        fmt::arg("h", px(170)), fmt::arg("bg", bg), fmt::arg("fam", family), fmt::arg("r", px(12)),
        fmt::arg("pt", px(14)), fmt::arg("ps", px(22)), fmt::arg("pb", px(10)), fmt::arg("sh", box_shadow));
    // Gives the profile a width in the ordinary slots, since its stretched SVG brings no useful
    // one. In the wide slots the left and right offsets must stay in charge, hence the two
    // exclusions.
    css += fmt::format("#overlay-bottom:not(.pos-tcw):not(.pos-bcw) {{ width: {}; }}\n", px(480));
    css += fmt::format(
        ".ele-header {{ display: flex; justify-content: space-between; align-items: center; margin-bottom: {}; "
        "color: {}; }}\n",
        px(6), text);
    css += ".ele-title { " + label_rule + " }\n";
    css += fmt::format(".ele-minmax {{ font-size: {}; opacity: 0.8; font-variant-numeric: tabular-nums; }}\n",
                       px(12));
    css += fmt::format(".ele-minmax .sep {{ margin: 0 {}; opacity: 0.4; }}\n", px(10));
    // The chart takes whatever height the header leaves in the fixed-height column. min-height: 0
    // lets it shrink to fit instead of pushing past the box.
    css += "#elevation-svg { display: block; width: 100%; flex: 1 1 auto; min-height: 0; }\n";
    return css;
}

std::string _map_blur_css(const AnimatorConfig& cfg) {
    // Written as !(x > 0) rather than x <= 0 so that NaN also gives no rule.
    if (media::_render_ss(cfg.output.width, cfg.output.height) <= 1.0 || !(cfg.output.map_smoothing > 0)) return {};
    const double dsf = media::_render_dsf(cfg.output.width, cfg.output.height);
    // The setting is divided by dsf to get CSS pixels: a smoothing of 1.2 at dsf 2 gives
    // blur(0.600px).
    return "#map canvas { filter: blur(" + fmt_fixed(cfg.output.map_smoothing / dsf, 3) + "px); }\n";
}

// Lists all three boxes whether or not they are switched on, so a window may name a box that
// _overlay_html did not write. The ids must match the ones used there.
std::vector<OverlayWindow> _overlay_windows(const AnimatorConfig& cfg) {
    return {
        {"overlay-totals", finite_or_zero(cfg.overlays.totals_from_s), finite_or_zero(cfg.overlays.totals_to_s)},
        {"overlay-live", finite_or_zero(cfg.overlays.live_from_s), finite_or_zero(cfg.overlays.live_to_s)},
        {"overlay-bottom", finite_or_zero(cfg.overlays.elevation_from_s), finite_or_zero(cfg.overlays.elevation_to_s)},
    };
}

bool _overlay_has_timing(const AnimatorConfig& cfg) {
    // A single positive bound is enough to count as timing; with all bounds at zero or below,
    // there is none.
    for (const auto& w : _overlay_windows(cfg))
        if (w.from_s > 0 || w.to_s > 0) return true;
    return false;
}

Json _overlay_window_data(const AnimatorConfig& cfg) {
    Json windows = Json::array();
    for (const auto& w : _overlay_windows(cfg)) windows.push_back(Json::array({w.box_id, w.from_s, w.to_s}));
    return windows;
}

std::string _overlay_html(const AnimatorConfig& cfg, const gpx::TrackStats& total_stats,
                          const std::vector<double>& elevations, bool has_time, bool has_ele, bool alpha_mode) {
    std::string out;
    const Lang lang = lang_of_code(cfg.overlays.language);
    if (cfg.overlays.show && cfg.overlays.totals_enabled) {
        const std::string rows =
            _overlay_totals_rows(cfg.overlays.totals_fields, total_stats, has_time, has_ele, lang);
        // A box whose fields were all skipped is left out completely, as it would otherwise show
        // as an empty padded panel.
        if (!rows.empty())
            out += "<div id=\"overlay-totals\" class=\"stats-box pos-" +
                   _overlay_position(cfg.overlays.totals_position, "tl") + "\">\n" + rows + "</div>\n";
    }
    if (cfg.overlays.show && cfg.overlays.live_enabled) {
        const std::string rows = _overlay_live_rows(cfg.overlays.live_fields, has_time, has_ele, lang);
        if (!rows.empty())
            out += "<div id=\"overlay-live\" class=\"stats-box pos-" +
                   _overlay_position(cfg.overlays.live_position, "tr") + "\">\n" + rows + "</div>\n";
    }
    if (cfg.overlays.show && cfg.overlays.elevation_enabled && has_ele) {
        double lo = 0.0, hi = 0.0;
        // min_element returns the end iterator for an empty list, and dereferencing that is
        // undefined; Min and Max stay at 0 in this case.
        if (!elevations.empty()) {
            lo = *std::min_element(elevations.begin(), elevations.end());
            hi = *std::max_element(elevations.begin(), elevations.end());
        }
        // One checked colour serves the gradient, the active line and the dot's rim, so the
        // profile matches the track line.
        const std::string color = safe_hex_color(cfg.line.color, DEFAULT_TRACK_COLOR);
        out += "<div id=\"overlay-bottom\" class=\"pos-" + _overlay_position(cfg.overlays.elevation_position, "bc") +
               "\">\n";
        out += std::string("<div class=\"ele-header\"><span class=\"ele-title\">") +
               (lang == Lang::en ? "Elevation profile" : "H&ouml;henprofil") +
               "</span><span class=\"ele-minmax\">Min " +
               fmt_fixed(lo, 0) + " m<span class=\"sep\">&bull;</span>Max " + fmt_fixed(hi, 0) + " m</span></div>\n";
        // Coordinates inside are always 1000 by 120 units, and preserveAspectRatio "none"
        // stretches them to the box. The script can therefore compute points without knowing the
        // size on screen.
        out += "<svg id=\"elevation-svg\" viewBox=\"0 0 1000 120\" preserveAspectRatio=\"none\">\n";
        out += "<defs><linearGradient id=\"ele-grad\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">"
               "<stop offset=\"0%\" stop-color=\"" +
               color + "\" stop-opacity=\"0.55\"/><stop offset=\"100%\" stop-color=\"" + color +
               "\" stop-opacity=\"0.02\"/></linearGradient></defs>\n";
        // The shapes start without points and are filled in by the page script. SVG paints in
        // document order, so the faint full line comes first, then the fill, the active line, and
        // the dot on top.
        out += fmt::format(
            "<polyline id=\"ele-bg-line\" points=\"\" fill=\"none\" stroke=\"#ffffff\" stroke-opacity=\"{}\" "
            "stroke-width=\"1.5\" stroke-linejoin=\"round\" stroke-linecap=\"round\"/>\n",
            alpha_mode ? "0.45" : "0.25");
        out += "<polygon id=\"ele-active-fill\" points=\"\" fill=\"url(#ele-grad)\" stroke=\"none\"/>\n";
        out += "<polyline id=\"ele-active-line\" points=\"\" fill=\"none\" stroke=\"" + color +
               "\" stroke-width=\"2.2\" stroke-linejoin=\"round\" stroke-linecap=\"round\"/>\n";
        out += "<circle id=\"ele-dot\" cx=\"0\" cy=\"110\" r=\"4.5\" fill=\"#ffffff\" stroke=\"" + color +
               "\" stroke-width=\"2\"/>\n";
        out += "</svg>\n</div>\n";
    }
    return out;
}

Json _overlay_page_data(const AnimatorConfig& cfg, bool has_time, bool has_ele) {
    return {{"live", cfg.overlays.live_enabled ? _overlay_live_data(cfg.overlays.live_fields, has_time, has_ele)
                                              : Json::array()},
            {"windows", _overlay_window_data(cfg)}};
}

std::array<int, 3> _hex_to_rgb(std::string_view text, std::array<int, 3> fallback) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '#') t.remove_prefix(1);
    std::string digits;
    if (t.size() == 3) {
        // Short form doubles each digit: "f80" becomes "ff8800" and gives {255, 136, 0}.
        for (char c : t) digits += std::string(2, c);
    } else {
        // Eight digits lose their last two, so "aabbccdd" reads as "aabbcc". Four or five digits
        // stay too short and give the fallback.
        digits = std::string(t.substr(0, std::min<size_t>(6, t.size())));
    }
    if (digits.size() != 6) return fallback;
    std::array<int, 3> out{};
    for (int i = 0; i < 3; ++i) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = digits[static_cast<size_t>(i * 2 + k)];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return fallback;
            // The high digit comes first: "c8" is 12 * 16 + 8 = 200. One invalid character
            // discards the whole colour, never just one channel.
            v = v * 16 + d;
        }
        out[static_cast<size_t>(i)] = v;
    }
    return out;
}

namespace {
// Patterns alternate dash and gap lengths, counted in line widths. The pointers refer to function
// statics and stay valid; null stands for solid as well as for unknown names, so callers cannot
// tell them apart.
const std::vector<double>* dash_base(std::string_view style) {
    static const std::vector<double> dashed = {3, 2};
    static const std::vector<double> dotted = {0.1, 2};
    static const std::vector<double> dashdot = {3, 1.5, 0.1, 1.5};
    if (style == "dashed") return &dashed;
    if (style == "dotted") return &dotted;
    if (style == "dashdot") return &dashdot;
    return nullptr;
}
// The lower limit of 0.1 keeps a zero, negative or non-finite spacing from shrinking the whole
// pattern to nothing.
double spacing_factor(double spacing) { return std::max(0.1, finite_or_zero(spacing)); }
}  // namespace

std::vector<double> _dasharray_mapbox(std::string_view line_style, double spacing) {
    const auto* base = dash_base(line_style);
    if (!base) return {};
    const double f = spacing_factor(spacing);
    std::vector<double> out;
    // Rounding by way of text gives the double closest to the two-decimal value. Spacing stretches
    // dashes and gaps alike: "dashdot" at 1.5 gives 4.5, 2.25, 0.15, 2.25.
    for (double d : *base) out.push_back(std::strtod(fmt_fixed(d * f, 2).c_str(), nullptr));
    return out;
}

std::string _dasharray_svg(std::string_view line_style, double line_width, double spacing) {
    const auto* base = dash_base(line_style);
    if (!base) return {};
    // SVG dashes are absolute lengths, so the line width is multiplied in here: "dashed" at width
    // 3.5 and spacing 1 gives "10.5,7.0". A non-finite width counts as 0 and yields "0.0,0.0",
    // which SVG draws as a solid line.
    const double f = spacing_factor(spacing) * finite_or_zero(line_width);
    std::string out;
    for (size_t i = 0; i < base->size(); ++i) {
        if (i) out += ",";
        out += fmt_fixed((*base)[i] * f, 1);
    }
    return out;
}

}  // namespace lt::animator
