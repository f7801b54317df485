#pragma once
// Information boxes over the route animation and the tour map: track totals,
// live values that follow the marker, and the elevation profile. Produces the
// font link, the style rules, the box markup, the live script and the time
// windows that the page generators insert, plus the dash patterns and colour
// parsing of the track line.
//
// Every outside value (field ids, sensor keys, colours, font keys, slots) is
// either looked up in its table or escaped before it reaches the page.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/animator/config.h"
#include "core/gpx/gpx.h"
#include "base/json.h"
#include "base/messages.h"

namespace lt::animator {

enum class FieldRequires { none, time, ele };

struct OverlayField {
    const char* id;
    FieldRequires needs;
    const char* label;  // HTML, as written into the page
    bool accent = false;
    const char* label_en = "";  // the same in English
};

// The field's label in the video's language (HTML).
const char* label_of(const OverlayField& field, Lang lang);

extern const std::vector<OverlayField> OVERLAY_LIVE_FIELDS;
extern const std::vector<OverlayField> OVERLAY_TOTAL_FIELDS;
extern const std::vector<std::string> DEFAULT_LIVE_FIELDS;
extern const std::vector<std::string> DEFAULT_TOTAL_FIELDS;
inline constexpr const char* SENSOR_FIELD_PREFIX = "sensor:";

// Availability of a render's statistics.
bool overlay_has_time(const gpx::TrackStats& stats);  // duration_s != 0
bool overlay_has_ele(const gpx::TrackStats& stats);   // ele_min and ele_max present

// Number formats written by the server.
std::string _fmt_km(double metres);        // "12.3 km", "123 km"
std::string _fmt_duration(double seconds);  // "1:02:05", "01:05"

// The statistics the totals box shows: with time, a zero maximum speed or
// moving time is taken from the rendered points; without time both are 0.
gpx::TrackStats _overlay_totals_stats(const gpx::TrackStats& stats,
                                      const std::vector<gpx::TrackPoint>& points);

// Rows of the totals box, one per line; unknown, unavailable and
// uncomputable fields are skipped. An empty list means the defaults.
// Labels in `lang`, German unless said otherwise.
std::string _overlay_totals_rows(const std::vector<std::string>& field_ids,
                                 const gpx::TrackStats& total_stats, bool has_time, bool has_ele,
                                 Lang lang = Lang::de);
// Rows of the live box, values starting as "&mdash;".
std::string _overlay_live_rows(const std::vector<std::string>& field_ids, bool has_time, bool has_ele,
                               Lang lang = Lang::de);
// The live values the page's updateOverlays(idx) writes, in display order,
// one per row of the live box: {element, field} for a table field,
// {element, sensor, unit} for a sensor channel (unit with its leading
// blank, or empty).
Json _overlay_live_data(const std::vector<std::string>& field_ids, bool has_time, bool has_ele);
// Channel key -> value per point (null where missing), for the sensor fields
// of the live list; an empty object when there is none.
Json _overlay_sensor_series(const std::vector<gpx::TrackPoint>& points, const std::vector<std::string>& field_ids);

// Fonts. The font service host is ours to choose; path and query are fixed.
inline constexpr const char* OVERLAY_FONT_HOST = "https://fonts.googleapis.com";
struct OverlayFont {
    const char* key;
    const char* google_family;  // empty: no font link
    const char* css_family;
};
extern const std::vector<OverlayFont> _OVERLAY_FONTS;
// The stylesheet link, or "" for the system font and for offline map styles.
// The link never holds up the page: it is loaded as a non-blocking style
// sheet and, without network, the CSS family falls back to local fonts.
std::string _overlay_font_link(const AnimatorConfig& cfg);
std::string _overlay_font_family(const AnimatorConfig& cfg);

// Position slots ("tl", "tr", ...); a slot outside the table gives `fallback`.
extern const std::vector<std::string> OVERLAY_POSITIONS;
std::string _overlay_position(std::string_view slot, std::string_view fallback);

// Overlay style rules; `alpha_mode` for the transparent page.
std::string _overlay_css(const AnimatorConfig& cfg, bool alpha_mode = false);
// The canvas blur rule while supersampling is active, else "".
std::string _map_blur_css(const AnimatorConfig& cfg);

// Time windows of the boxes, in video seconds.
struct OverlayWindow {
    std::string box_id;  // overlay-totals, overlay-live, overlay-bottom
    double from_s = 0.0;
    double to_s = 0.0;
};
std::vector<OverlayWindow> _overlay_windows(const AnimatorConfig& cfg);
bool _overlay_has_timing(const AnimatorConfig& cfg);
// The windows as the page's __overlayTiming(t) reads them: [[box id, from,
// to], ...].
Json _overlay_window_data(const AnimatorConfig& cfg);

// The overlay block for the body: totals box, live box, elevation box (only
// with elevations). `elevations` is the page's elevation list (missing ones
// as 0), for the profile's Min/Max.
std::string _overlay_html(const AnimatorConfig& cfg, const gpx::TrackStats& total_stats,
                          const std::vector<double>& elevations, bool has_time, bool has_ele,
                          bool alpha_mode = false);

// The overlay block of a page's data, read by route_overlays.js (number
// formats, elevation profile, updateOverlays(idx), __overlayTiming(t)):
// the live values (none while the live box is off) and the box windows.
Json _overlay_page_data(const AnimatorConfig& cfg, bool has_time, bool has_ele);

// Colour parsing: "#abc", "abc", "#aabbcc" (extra digits ignored); anything
// else gives `fallback`.
std::array<int, 3> _hex_to_rgb(std::string_view text, std::array<int, 3> fallback = {0, 0, 0});

// Dash patterns of the track line. Mapbox: the pattern in line widths, each
// value rounded to 2 decimals, empty for solid and unknown styles. SVG:
// absolute pixels "10.5,7.0", or "".
std::vector<double> _dasharray_mapbox(std::string_view line_style, double spacing);
std::string _dasharray_svg(std::string_view line_style, double line_width, double spacing);

}  // namespace lt::animator
