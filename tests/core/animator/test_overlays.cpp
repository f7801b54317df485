/*
 * Checks the overlay generator from both ends: the HTML, CSS and JSON it builds as strings, and
 * the page script that later updates those boxes in a headless browser. The string tests feed
 * small configs and fixed statistics into the generator and compare exact fragments, so wording,
 * rounding and escaping are all part of the contract. The browser tests join the same markup, page
 * data and scripts into one document, call the page functions for chosen points or times and
 * return the resulting DOM state as JSON. Formats exist twice, in C++ and in JavaScript, and
 * several cases are repeated on both sides to keep the two in step. The browser tests skip
 * themselves when the headless shell is not installed.
 */
#include "core/animator/overlays.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/page_text.h"
#include "core/pages/page_scripts.h"
#include "platform/browser/browser.h"
#include "platform/browser/provision.h"
#include "support/testing.h"

using namespace lt::animator;
using lt::html_escape;
using lt::json_for_script;
using lt::safe_hex_color;
using lt::Json;
using lt::gpx::TrackPoint;
using lt::gpx::TrackStats;

namespace {

// The values carry fractions so that rounding shows in the results: 45.67 becomes 45.7 km/h and
// 512.4 becomes 512 m. Moving time differs from duration, which keeps the two averages apart:
// 12345 / 3000 * 3.6 = 14.8 km/h against 12345 / 3725 * 3.6 = 11.9 km/h. Many expected strings
// below depend on these numbers.
TrackStats sample_stats() {
    TrackStats s;
    s.n_points = 4;
    s.distance_m = 12345.0;
    s.duration_s = 3725.0;
    s.moving_time_s = 3000.0;
    s.max_speed_kmh = 45.67;
    s.ascent_m = 512.4;
    s.descent_m = 498.4;
    s.ele_min = 400.2;
    s.ele_max = 912.4;
    return s;
}

// The search resumes one character after each hit, so overlapping matches count too.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// The element ids of the live values, in display order.
std::vector<std::string> live_elements(const Json& live) {
    std::vector<std::string> ids;
    for (const auto& f : live) ids.push_back(f["element"]);
    return ids;
}

}  // namespace

TEST(OverlayFormats, ServerKilometresAndDurations) {
    // The number of decimals is chosen from the unrounded metres: below 100000 there is one
    // decimal, from there on none. That is why 99999 reads "100.0 km" while 100000 reads "100 km".
    const std::pair<double, const char*> km[] = {
        {123456, "123 km"}, {99999, "100.0 km"}, {100000, "100 km"}, {1234, "1.2 km"}, {0, "0.0 km"},
    };
    for (const auto& [m, text] : km) EXPECT_EQ(_fmt_km(m), text) << m;
    // Seconds are cut, not rounded, so 59.9 stays at 00:59 and 3599.99 does not jump to an hour.
    // Negative input counts as zero, and the hour part appears only when there is one, without a
    // leading zero.
    const std::pair<double, const char*> dur[] = {
        {3725, "1:02:05"}, {65, "01:05"}, {0, "00:00"}, {59.9, "00:59"}, {36000, "10:00:00"},
        {3599.99, "59:59"}, {-5, "00:00"},
    };
    for (const auto& [s, text] : dur) EXPECT_EQ(_fmt_duration(s), text) << s;
}

TEST(OverlayTotals, RowsForSampleStats) {
    // An empty id list selects the default rows, which leave out the total duration and the
    // highest and lowest points. The whole string is compared, so row order, entities and line
    // ends are fixed here as well.
    const std::string rows = _overlay_totals_rows({}, sample_stats(), true, true);
    EXPECT_EQ(rows,
              "<div class=\"stat-row\"><span class=\"label\">Strecke</span><span class=\"value\">12.3 km</span></div>\n"
              "<div class=\"stat-row\"><span class=\"label\">Fahrzeit</span><span class=\"value\">50:00</span></div>\n"
              "<div class=\"stat-row\"><span class=\"label\">&Oslash; Tempo</span><span class=\"value\">14.8 km/h</span></div>\n"
              "<div class=\"stat-row\"><span class=\"label\">Max. Tempo</span><span class=\"value\">45.7 km/h</span></div>\n"
              "<div class=\"stat-row\"><span class=\"label\">Bergauf</span><span class=\"value\">&uarr; 512 m</span></div>\n"
              "<div class=\"stat-row\"><span class=\"label\">Bergab</span><span class=\"value\">&darr; 498 m</span></div>\n");
}

// A row can vanish for three reasons: its id is unknown or repeated, the track lacks times or
// elevations, or the statistic itself is absent. A speed that cannot be computed keeps its row and
// shows a dash instead.
TEST(OverlayTotals, AvailabilityAndValueRules) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        TrackStats stats;
        bool has_time, has_ele;
        std::vector<std::string> want;  // value texts in order
    };
    // The duration stays at 3725 s, so the moving time shows 1:02:05 and the average speed drops
    // to 11.9 km/h, the same as the overall average.
    TrackStats no_moving = sample_stats();
    no_moving.moving_time_s = 0;
    // Used twice: with has_time false the time and speed rows disappear, with has_time true the
    // zero divisor must end in a dash.
    TrackStats no_time = sample_stats();
    no_time.duration_s = 0;
    no_time.moving_time_s = 0;
    // The highest point is an optional value. Clearing it removes that one row and leaves the
    // lowest point in place.
    TrackStats no_high = sample_stats();
    no_high.ele_max.reset();
    const std::vector<std::string> all = {"dist_total", "duration",  "moving_time", "avg_speed", "avg_speed_total",
                                          "max_speed",  "elev_gain", "elev_loss",   "ele_high",  "ele_low"};
    const std::vector<Case> cases = {
        {"all fields", all, sample_stats(), true, true,
         {"12.3 km", "1:02:05", "50:00", "14.8 km/h", "11.9 km/h", "45.7 km/h", "&uarr; 512 m", "&darr; 498 m",
          "912 m", "400 m"}},
        {"without times only distance and elevation", all, no_time, false, true,
         {"12.3 km", "&uarr; 512 m", "&darr; 498 m", "912 m", "400 m"}},
        {"without elevations no elevation rows", all, sample_stats(), true, false,
         {"12.3 km", "1:02:05", "50:00", "14.8 km/h", "11.9 km/h", "45.7 km/h"}},
        {"moving time falls back to the duration", {"moving_time", "avg_speed"}, no_moving, true, true,
         {"1:02:05", "11.9 km/h"}},
        {"zero times give a dash for speeds", {"avg_speed", "avg_speed_total"}, no_time, true, true,
         {"\xE2\x80\x94", "\xE2\x80\x94"}},
        {"missing statistic skips the row", {"ele_high", "ele_low"}, no_high, true, true, {"400 m"}},
        {"unknown and duplicate ids are skipped", {"bogus", "dist_total", "dist_total", "<b>"}, sample_stats(), true,
         true, {"12.3 km"}},
    };
    const std::string open = "<span class=\"value\">";
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string rows = _overlay_totals_rows(tc.ids, tc.stats, tc.has_time, tc.has_ele);
        std::vector<std::string> got;
        // Collects the text of each value span. The closing tag is searched from the end of the
        // opening one, so the label's own closing span is never picked up. Entities stay encoded,
        // which is why the wanted texts contain arrows as entities.
        for (size_t at = rows.find(open); at != std::string::npos; at = rows.find(open, at + 1)) {
            const size_t from = at + open.size();
            got.push_back(rows.substr(from, rows.find("</span>", from) - from));
        }
        EXPECT_EQ(got, tc.want);
    }
}

TEST(OverlayTotals, StatsFillSpeedAndMovingTimeFromPoints) {
    // 100 m every 10 s along the equator: 36 km/h throughout, all moving.
    std::vector<TrackPoint> pts;
    // The expected 36 km/h comes from dist_m and elapsed_s: 100 m / 10 s * 3.6. The coordinates
    // are only near that, since 0.0009 degrees is roughly 100.08 m and would give about 36.03,
    // outside the tolerance. All points share one time string, so the spacing in time is held by
    // elapsed_s alone.
    for (int i = 0; i < 4; ++i) {
        TrackPoint p;
        p.lon = i * 0.0009;
        p.dist_m = i * 100.0;
        p.elapsed_s = i * 10.0;
        p.time = "2024-05-01T10:00:00+00:00";
        pts.push_back(p);
    }
    TrackStats s;
    s.distance_m = 300;
    s.duration_s = 30;
    TrackStats filled = _overlay_totals_stats(s, pts);
    EXPECT_NEAR(filled.max_speed_kmh, 36.0, 1e-9);
    EXPECT_NEAR(filled.moving_time_s, 30.0, 1e-9);

    // Values that are already set win over those computed from the points, here 50 against 36 and
    // 20 against 30.
    s.max_speed_kmh = 50;
    s.moving_time_s = 20;
    filled = _overlay_totals_stats(s, pts);
    EXPECT_EQ(filled.max_speed_kmh, 50);
    EXPECT_EQ(filled.moving_time_s, 20);

    // s still holds 50 and 20 at this point, so the zeros show that the function clears existing
    // values and does not merely skip filling them.
    s.duration_s = 0;  // no time: both are meaningless
    filled = _overlay_totals_stats(s, pts);
    EXPECT_EQ(filled.max_speed_kmh, 0);
    EXPECT_EQ(filled.moving_time_s, 0);
}

TEST(OverlayLive, RowsFollowAvailability) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        bool has_time, has_ele;
        std::vector<std::string> want_ids;
    };
    // An empty list means the defaults, but a list holding nothing usable means no rows, with no
    // return to the defaults. "sensor:" without a channel name counts as unknown. Sensor rows do
    // not depend on times or elevations.
    const std::vector<Case> cases = {
        {"defaults", {}, true, true, {"live-dist_done", "live-time_elapsed", "live-ele_now"}},
        {"defaults without time", {}, false, true, {"live-dist_done", "live-ele_now"}},
        {"no time, no elevation",
         {"dist_done", "dist_left", "speed", "time_elapsed", "time_left", "ele_now", "grade"},
         false, false, {"live-dist_done", "live-dist_left"}},
        {"only unknown ids", {"bogus", "sensor:"}, true, true, {}},
        {"sensor fields need nothing", {"sensor:hr", "sensor:my_field"}, false, false,
         {"live-sensor-hr", "live-sensor-my_field"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string rows = _overlay_live_rows(tc.ids, tc.has_time, tc.has_ele);
        // The page updates exactly the rows the box has, in their order.
        const std::vector<std::string> ids = live_elements(_overlay_live_data(tc.ids, tc.has_time, tc.has_ele));
        EXPECT_EQ(ids, tc.want_ids);
        // Each live row starts with a dash as its placeholder until the page script writes a
        // value, so the dashes count the rows.
        EXPECT_EQ(count_of(rows, "&mdash;"), tc.want_ids.size());
        EXPECT_EQ(count_of(rows, " id=\"live-"), tc.want_ids.size());
        // The position carries over from one id to the next, so an id that comes earlier in the
        // markup than its predecessor is not found. This checks order as well as presence.
        size_t at = 0;
        for (const auto& id : ids) {
            at = rows.find("id=\"" + id + "\"", at);
            EXPECT_NE(at, std::string::npos) << id;
        }
    }
    // A known channel such as hr gets a readable label, while an unknown one shows its own name.
    const std::string rows = _overlay_live_rows({"dist_done", "sensor:hr", "sensor:my_field"}, true, true);
    EXPECT_NE(rows.find("<span class=\"value accent\" id=\"live-dist_done\">"), std::string::npos);
    EXPECT_NE(rows.find("<span class=\"label\">Herzfrequenz</span>"), std::string::npos);
    EXPECT_NE(rows.find("<span class=\"label\">my_field</span>"), std::string::npos);
}

// A series has one entry per point, with null where the point lacks the channel, so the page can
// index it by point number. Repeated ids give one series, unrequested channels such as power are
// left out, and a requested channel found on no point still gets a full list of nulls.
TEST(OverlayLive, SensorSeries) {
    std::vector<TrackPoint> pts(3);
    pts[0].extra["hr"] = 120;
    pts[2].extra["hr"] = 130.5;
    pts[1].extra["power"] = 200;
    EXPECT_EQ(_overlay_sensor_series(pts, {}), Json::object());
    EXPECT_EQ(_overlay_sensor_series(pts, {"dist_done", "speed"}), Json::object());
    EXPECT_EQ(_overlay_sensor_series(pts, {"sensor:hr", "dist_done", "sensor:hr", "sensor:cadence"}),
              Json::parse(R"({"hr":[120,null,130.5],"cadence":[null,null,null]})"));
    // Units come with their blank; a channel without one gets none.
    EXPECT_EQ(_overlay_live_data({"sensor:hr", "sensor:my_field"}, false, false),
              Json::parse(R"([{"element":"live-sensor-hr","sensor":"hr","unit":" bpm"},
                              {"element":"live-sensor-my_field","sensor":"my_field","unit":""}])"));
}

TEST(OverlayBlock, BoxesOrderAndSwitches) {
    AnimatorConfig cfg;
    const std::vector<double> eles = {400.2, 650, 912.4, 0};
    std::string html = _overlay_html(cfg, sample_stats(), eles, true, true);
    // The default corners are top left for the totals and top right for the live values, with the
    // elevation profile at the bottom centre.
    const auto t = html.find("id=\"overlay-totals\" class=\"stats-box pos-tl\"");
    const auto l = html.find("id=\"overlay-live\" class=\"stats-box pos-tr\"");
    const auto b = html.find("id=\"overlay-bottom\" class=\"pos-bc\"");
    ASSERT_NE(t, std::string::npos);
    ASSERT_NE(l, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(t, l);
    EXPECT_LT(l, b);
    // Markup only: the boxes' script is a page script.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // Min/Max from the page's elevation list, missing elevations being 0.
    EXPECT_NE(html.find("Min 0 m<span class=\"sep\">&bull;</span>Max 912 m"), std::string::npos);
    for (const char* id : {"elevation-svg", "ele-grad", "ele-bg-line", "ele-active-fill", "ele-active-line", "ele-dot"})
        EXPECT_NE(html.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
    EXPECT_NE(html.find("viewBox=\"0 0 1000 120\" preserveAspectRatio=\"none\""), std::string::npos);
    EXPECT_NE(html.find("stroke-opacity=\"0.25\""), std::string::npos);
    // The last argument raises a stroke opacity from 0.25 to 0.45; everything else in the call is
    // unchanged.
    EXPECT_NE(_overlay_html(cfg, sample_stats(), eles, true, true, true).find("stroke-opacity=\"0.45\""),
              std::string::npos);

    // Without elevations the profile box is left out entirely, even though the list passed in has
    // values.
    EXPECT_EQ(_overlay_html(cfg, sample_stats(), eles, true, false).find("id=\"overlay-bottom\""), std::string::npos);

    // With no valid live field the box itself is dropped, so no empty frame is drawn.
    cfg.overlays.live_fields = {"bogus"};
    cfg.overlays.totals_position = "br";
    html = _overlay_html(cfg, sample_stats(), eles, true, true);
    EXPECT_EQ(html.find("id=\"overlay-live\""), std::string::npos);
    EXPECT_NE(html.find("stats-box pos-br"), std::string::npos);

    // The main switch overrides the settings of the single boxes and removes all of them from the
    // markup.
    cfg.overlays.show = false;
    html = _overlay_html(cfg, sample_stats(), eles, true, true);
    EXPECT_EQ(html.find("stats-box"), std::string::npos);
    EXPECT_EQ(html.find("id=\"overlay-bottom\""), std::string::npos);
}

TEST(OverlayStyle, SizesFollowTheOverlayScale) {
    struct Case {
        int w, h;
        const char* margin;     // 40 px base
        const char* min_width;  // 260 px base
    };
    // Sizes are the base times a scale. For 1080x1920 that is 1920 / 1080 = 1.778, so 40 becomes
    // 71.1 and 260 becomes 462.2. For 1280x720 it is 720 / 1080 = 0.667, giving 26.7 and 173.3. At
    // 640x360 the ratio 0.333 is raised to 0.5. The 3840x2160 output keeps the CSS sizes of
    // 1920x1080.
    const Case cases[] = {
        {1920, 1080, "40.0px", "260.0px"},
        {3840, 2160, "40.0px", "260.0px"},
        {1080, 1920, "71.1px", "462.2px"},  // portrait: scale 1.778
        {640, 360, "20.0px", "130.0px"},    // never below half size
        {1280, 720, "26.7px", "173.3px"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.w) + "x" + std::to_string(tc.h));
        AnimatorConfig cfg;
        cfg.output.width = tc.w;
        cfg.output.height = tc.h;
        const std::string css = _overlay_css(cfg);
        // The margin must appear in both offsets of the corner rule, and as exact text with one
        // decimal.
        EXPECT_NE(css.find(std::string(".pos-tl { top: ") + tc.margin + "; left: " + tc.margin + "; }"),
                  std::string::npos);
        EXPECT_NE(css.find(std::string("min-width: ") + tc.min_width), std::string::npos);
    }
    // The fixed width of the bottom box must not reach the tcw and bcw positions, hence the two
    // exclusions in the selector.
    AnimatorConfig cfg;
    const std::string css = _overlay_css(cfg);
    EXPECT_NE(css.find("font-size: 11.0px; letter-spacing: 1.6px"), std::string::npos);
    EXPECT_NE(css.find("backdrop-filter: blur(8px)"), std::string::npos);
    EXPECT_NE(css.find("#overlay-bottom:not(.pos-tcw):not(.pos-bcw) { width: 480.0px; }"), std::string::npos);
}

TEST(OverlayStyle, BackgroundShadowAndTextColour) {
    struct Case {
        const char* bg;
        double opacity;
        bool alpha;
        const char* want_bg;
        const char* want_shadow;
    };
    // Short colours are doubled digit by digit: #abc is aa, bb, cc, or 170, 187, 204. An
    // unreadable colour turns black. With the alpha flag the background gets denser, 0.55 becoming
    // 0.62, and the shadow goes from 0.35 to 0.45. The result is held between 0 and 1, so 0.98
    // ends at 1 and -1 at 0, and it is written with at most three decimals.
    const Case cases[] = {
        {"#000000", 0.55, false, "rgba(0,0,0,0.55)", "rgba(0,0,0,0.35)"},
        {"#abc", 0.55, true, "rgba(170,187,204,0.62)", "rgba(0,0,0,0.45)"},
        {"zz", 0.5, false, "rgba(0,0,0,0.5)", "rgba(0,0,0,0.35)"},
        {"#102030", 0.98, true, "rgba(16,32,48,1)", "rgba(0,0,0,0.45)"},
        {"#102030", -1, false, "rgba(16,32,48,0)", "rgba(0,0,0,0.35)"},
        {"#102030", 0.12345, false, "rgba(16,32,48,0.123)", "rgba(0,0,0,0.35)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.bg);
        AnimatorConfig cfg;
        cfg.overlays.bg_color = tc.bg;
        cfg.overlays.bg_opacity = tc.opacity;
        const std::string css = _overlay_css(cfg, tc.alpha);
        EXPECT_NE(css.find(std::string("background: ") + tc.want_bg + ";"), std::string::npos) << css;
        EXPECT_NE(css.find(tc.want_shadow), std::string::npos);
    }
    AnimatorConfig cfg;
    cfg.overlays.text_color = "";
    EXPECT_NE(_overlay_css(cfg).find("color: #ffffff;"), std::string::npos);
    // The short form is passed through as it stands and not expanded to six digits.
    cfg.overlays.text_color = "#123";
    EXPECT_NE(_overlay_css(cfg).find("color: #123;"), std::string::npos);
}

TEST(OverlayStyle, MapBlurOnlyWhileSupersampling) {
    struct Case {
        int w, h;
        double smoothing;
        const char* want;
    };
    // The blur radius is half the smoothing value: 1.3 gives 0.650px. It applies to the large
    // output in either orientation. At 1920x1080, or with smoothing 0, the result is an empty
    // string and not a rule with a zero radius.
    const Case cases[] = {
        {3840, 2160, 1.3, "#map canvas { filter: blur(0.650px); }\n"},
        {2160, 3840, 2.0, "#map canvas { filter: blur(1.000px); }\n"},
        {1920, 1080, 1.3, ""},
        {3840, 2160, 0.0, ""},
    };
    for (const auto& tc : cases) {
        AnimatorConfig cfg;
        cfg.output.width = tc.w;
        cfg.output.height = tc.h;
        cfg.output.map_smoothing = tc.smoothing;
        EXPECT_EQ(_map_blur_css(cfg), tc.want) << tc.w << "x" << tc.h;
    }
}

TEST(OverlayFonts, LinkAndFamily) {
    struct Case {
        const char* key;
        const char* map_style;
        const char* link_part;  // "" = no link
        const char* family_part;
    };
    // Keys match without regard to case, and unknown ones use the system font stack without a
    // link. With the offline map style the chosen family is still named but nothing is fetched, so
    // the page needs no network for it. Ampersands in the link are entities because the address
    // sits inside an HTML attribute.
    const Case cases[] = {
        {"system", "satellite", "", "-apple-system"},
        {"", "satellite", "", "-apple-system"},
        {"comic", "satellite", "", "-apple-system"},
        {"nunito", "satellite",
         "href=\"https://fonts.googleapis.com/css2?family=Nunito:wght@400;600;700&amp;display=swap\"", "'Nunito'"},
        {"BEBAS", "streets", "family=Bebas+Neue&amp;display=swap", "'Bebas Neue'"},
        {"oswald", "offline", "", "'Oswald', sans-serif"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.key);
        AnimatorConfig cfg;
        cfg.overlays.font = tc.key;
        cfg.map.style = tc.map_style;
        const std::string link = _overlay_font_link(cfg);
        if (*tc.link_part) {
            EXPECT_NE(link.find(tc.link_part), std::string::npos) << link;
            // rfind with position 0 can match only at the start of the string, so this means
            // "begins with".
            EXPECT_EQ(link.rfind("<link rel=\"stylesheet\"", 0), 0u);
            // Must not hold up the page when the font service is unreachable.
            EXPECT_NE(link.find("media=\"print\""), std::string::npos);
        } else {
            EXPECT_EQ(link, "");
        }
        EXPECT_NE(_overlay_font_family(cfg).find(tc.family_part), std::string::npos);
    }
}

TEST(OverlayTiming, WindowsAndScript) {
    AnimatorConfig cfg;
    EXPECT_FALSE(_overlay_has_timing(cfg));
    // An end time of 0 means no limit, and so does a negative one. A box has timing once its start
    // or its end is greater than 0.
    cfg.overlays.elevation_to_s = 3;
    EXPECT_TRUE(_overlay_has_timing(cfg));
    cfg.overlays.elevation_to_s = -2;
    EXPECT_FALSE(_overlay_has_timing(cfg));
    // The elevation end is still -2 here, so it is the live start alone that turns timing on.
    cfg.overlays.live_from_s = 5;
    EXPECT_TRUE(_overlay_has_timing(cfg));
    const auto w = _overlay_windows(cfg);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].box_id, "overlay-totals");
    EXPECT_EQ(w[1].box_id, "overlay-live");
    EXPECT_EQ(w[1].from_s, 5);
    EXPECT_EQ(w[2].box_id, "overlay-bottom");
    // The windows go to the page as configured: the -2.0 is passed on unchanged, although it does
    // not count as timing. Each entry is box id, start, end, and the order is fixed as totals,
    // live, bottom.
    EXPECT_EQ(_overlay_page_data(cfg, true, true)["windows"],
              Json::parse(R"([["overlay-totals",0.0,0.0],["overlay-live",5.0,0.0],["overlay-bottom",0.0,-2.0]])"));
    // The live box switched off has no values to update.
    cfg.overlays.live_enabled = false;
    EXPECT_EQ(_overlay_page_data(cfg, true, true)["live"], Json::array());
}

TEST(TrackLine, DashArrays) {
    struct Case {
        const char* style;
        double width, spacing;
        std::vector<double> mapbox;
        const char* svg;
    };
    // The map's dash lengths are in units of the line width, the SVG's in pixels, so the second is
    // the first times the width. For "dashed" at width 3.5, 3 and 2 become 10.5 and 7.0. Spacing
    // scales the whole pattern: "dashdot" at spacing 2 gives 6, 3, 0.2, 3 and, at width 2, 12.0,
    // 6.0, 0.4, 6.0. Other styles return no pattern, which stands for a continuous line.
    const Case cases[] = {
        {"dashed", 3.5, 1.0, {3, 2}, "10.5,7.0"},
        {"dotted", 4.0, 1.0, {0.1, 2}, "0.4,8.0"},
        {"dashdot", 2.0, 2.0, {6, 3, 0.2, 3}, "12.0,6.0,0.4,6.0"},
        {"dashed", 2.0, 0.0, {0.3, 0.2}, "0.6,0.4"},  // spacing at least 0.1
        {"dashed", 2.0, -3.0, {0.3, 0.2}, "0.6,0.4"},
        {"dashed", 1.0, 1.234, {3.7, 2.47}, "3.7,2.5"},  // two decimals for the map
        {"solid", 3.5, 1.0, {}, ""},
        {"tube", 3.5, 1.0, {}, ""},
        {"", 3.5, 1.0, {}, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.style) + " " + std::to_string(tc.spacing));
        // The doubles are compared exactly, which works because the results are rounded. A plain 3
        // * 0.1 is slightly more than 0.3 in binary and would not be equal.
        EXPECT_EQ(_dasharray_mapbox(tc.style, tc.spacing), tc.mapbox);
        EXPECT_EQ(_dasharray_svg(tc.style, tc.width, tc.spacing), tc.svg);
    }
}

TEST(Colours, HexToRgb) {
    using RGB = std::array<int, 3>;
    // Three, six and eight digits are accepted, with or without the hash, and the last two of
    // eight are ignored. Other lengths give the fallback. So does "#+10000": a number parser would
    // take the plus as a sign, so each character has to be a hex digit.
    const std::pair<const char*, RGB> cases[] = {
        {"#abc", {170, 187, 204}}, {"abc", {170, 187, 204}}, {"#FF6b35", {255, 107, 53}},
        {"#ff6b35cc", {255, 107, 53}}, {"zz", {0, 0, 0}}, {"", {0, 0, 0}}, {"#12345", {0, 0, 0}},
        {"#abcd", {0, 0, 0}}, {"#gg0000", {0, 0, 0}}, {"#+10000", {0, 0, 0}},
    };
    for (const auto& [text, rgb] : cases) EXPECT_EQ(_hex_to_rgb(text), rgb) << text;
    // The second argument replaces black as the result for unreadable input.
    EXPECT_EQ(_hex_to_rgb("nope", {1, 2, 3}), (RGB{1, 2, 3}));
}

TEST(PageText, JsonForScriptCannotCloseTheScript) {
    // The two byte sequences at the end are U+2028 and U+2029. JSON allows them raw in strings,
    // but older JavaScript engines treat them as line ends and would break the literal.
    const std::string hostile = "</script><script>alert(1)</script><!-- & \xE2\x80\xA8\xE2\x80\xA9";
    const std::string js = json_for_script(Json{{"name", hostile}});
    for (const char* bad : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        EXPECT_EQ(js.find(bad), std::string::npos) << bad;
    // The escaping may change only the spelling: parsing the text must return the original name.
    EXPECT_EQ(Json::parse(js)["name"], hostile);
    // Broken UTF-8 from a track file must not abort page generation.
    EXPECT_NO_THROW(json_for_script(Json("ok \xC3(")));
    EXPECT_EQ(html_escape("<a href=\"x\">Tom & Jerry's</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    EXPECT_EQ(safe_hex_color("#abc", "#000"), "#abc");
    // A value that merely begins with a valid colour is replaced as a whole, not cut down to its
    // valid part.
    EXPECT_EQ(safe_hex_color("#abc;} body{display:none", "#000"), "#000");
}

TEST(PageText, HostileValuesCannotChangeThePage) {
    const std::string name = "</script><script>alert(1)</script>";
    AnimatorConfig cfg;
    // The values end up in different places, each with its own way to break out: element text,
    // quoted attributes, the style block and a JSON literal inside a script. One valid field is
    // kept in each list so that both boxes are still drawn.
    cfg.overlays.live_fields = {"sensor:" + name, "sensor:\"><img src=x onerror=alert(1)>", "dist_done"};
    cfg.overlays.totals_fields = {name, "dist_total"};
    cfg.overlays.font = name;
    cfg.overlays.text_color = "red;}</style><script>alert(1)</script>";
    cfg.overlays.bg_color = name;
    cfg.line.color = "\"/><script>alert(1)</script>";
    cfg.overlays.totals_position = "tl\"><script>alert(1)</script>";
    cfg.overlays.live_position = name;
    cfg.overlays.elevation_position = name;
    std::vector<TrackPoint> pts(2);
    // The channel name comes from the track file, so it is hostile as an object key too, not just
    // as a value.
    pts[0].extra[name] = 1;

    const Json data = {{"sensorSeries", _overlay_sensor_series(pts, cfg.overlays.live_fields)},
                       {"overlays", _overlay_page_data(cfg, true, true)}};
    // Joins the pieces so that exactly one style and one script element are expected. Any further
    // tag found below must then have come from a configured value.
    const std::string page = "<style>" + _overlay_css(cfg) + "</style>" + _overlay_font_link(cfg) +
                             _overlay_html(cfg, sample_stats(), {1, 2}, true, true) + "<script>" +
                             lt::pages::page_data_statement(data) + "</script>";
    // Only our own script element, no new tags or attributes.
    EXPECT_EQ(count_of(page, "<script"), 1u);
    EXPECT_EQ(count_of(page, "</script"), 1u);
    EXPECT_EQ(count_of(page, "</style"), 1u);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("alert(1)</"), std::string::npos);
    // Positions outside the known set return to the default of their box: tl, tr and bc. Colours
    // do the same, with white for the text and #ff6b35 for the line.
    EXPECT_NE(page.find("stats-box pos-tl\""), std::string::npos);
    EXPECT_NE(page.find("stats-box pos-tr\""), std::string::npos);
    EXPECT_NE(page.find("class=\"pos-bc\""), std::string::npos);
    EXPECT_NE(page.find("color: #ffffff;"), std::string::npos);
    EXPECT_NE(page.find("stroke=\"#ff6b35\""), std::string::npos);
}

// The overlay script in the real headless browser, over the markup the
// generator writes, with the page's data as the frame loop's page has it.
class OverlayPageScript : public ::testing::Test {
protected:
    // One browser serves the whole suite, because starting it is slow. The tests stay apart since
    // each run opens a page of its own.
    static void SetUpTestSuite() {
        if (std::filesystem::exists(lt::platform::SYSTEM_HEADLESS_SHELL))
            browser_ = std::make_unique<lt::platform::Browser>();
    }
    static void TearDownTestSuite() { browser_.reset(); }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the bodies may use browser_
        // without checking it.
        if (!browser_) GTEST_SKIP() << "headless shell not installed";
    }

    // Loads the overlay markup of `cfg`, the data (`track` as the track block
    // holds it) and the track and overlay scripts, then runs `body`, which
    // fills `out`; returns `out`.
    Json run(const AnimatorConfig& cfg, const Json& track, bool has_time, bool has_ele, const std::string& body) {
        // The same has_time and has_ele go into the page data and the markup. They must agree, as
        // the script updates the rows that the markup contains.
        const Json data = {{"track", track}, {"overlays", _overlay_page_data(cfg, has_time, has_ele)}};
        // Inline scripts run in document order, so the data is defined before the track and
        // overlay scripts that follow it. The markup stands ahead of them all, so its elements
        // already exist when they start.
        const std::string html =
            "<!DOCTYPE html><html><body>" +
            _overlay_html(cfg, sample_stats(), track["elevations"].get<std::vector<double>>(), has_time, has_ele) +
            "<script>" + lt::pages::page_data_statement(data) + "</script><script>" +
            std::string(lt::pages::page_script(lt::pages::PageScript::route_track)) +
            std::string(lt::pages::page_script(lt::pages::PageScript::route_overlays)) + "</script></body></html>";
        lt::platform::PageOptions po;
        po.width = 800;
        po.height = 600;
        auto page = browser_->new_page(po);
        page.set_content(html);
        // The body is wrapped in a function, so its constants cannot clash with names the page
        // scripts declare, while their functions remain reachable. Whatever it puts into out has
        // to survive the conversion to JSON.
        return page.evaluate("(() => { const out = {};\n" + body + "\nreturn out; })()");
    }

    // Four points whose last cumulative distance and time equal the totals, so nothing is left at
    // the end. 99960 m lies just below the 100 km limit and tests its rounding. The last elevation
    // is 0, the value used for a missing one, and it sets the lower end of the profile.
    static Json track(bool has_time = true, bool has_ele = true) {
        return Json{{"coords", Json::parse("[[0,0],[0,0],[0,0],[0,0]]")},
                    {"showOverlays", true},
                    {"showPretrimTrack", true},
                    {"trimStartIdx", 0},
                    {"hasTime", has_time},
                    {"hasEle", has_ele},
                    {"elevations", {500, 600, 550, 0}},
                    {"cumDistM", {0, 1500, 99960, 123456}},
                    {"cumTimeS", {0, 65, 3725, 3800.7}},
                    {"speedKmh", {0, 12.5, 13.49, 20}},
                    {"gradePct", {0, -0.4, 5.6, -3.5}},
                    {"sensorSeries", Json::object()},
                    {"totalDistM", 123456},
                    {"totalTimeS", 3800.7}};
    }

    static inline std::unique_ptr<lt::platform::Browser> browser_;
};

TEST_F(OverlayPageScript, NumberFormats) {
    // Repeats cases of the C++ formatters, since the boxes show results from both. NaN and
    // Infinity are added and must read as zero, not as text such as "NaN".
    const Json out = run(AnimatorConfig{}, track(), true, true, R"JS(
out.km = [99999, 123456, 0, 1234, 100000, NaN].map(fmtKmJS);
out.dur = [3725, 65, 59.9, -3, 36000, Infinity].map(fmtDurJS);
)JS");
    EXPECT_EQ(out["km"], Json({"100.0 km", "123 km", "0.0 km", "1.2 km", "100 km", "0.0 km"}));
    EXPECT_EQ(out["dur"], Json({"1:02:05", "01:05", "00:59", "00:00", "10:00:00", "00:00"}));
}

TEST_F(OverlayPageScript, LiveValuesPerPoint) {
    AnimatorConfig cfg;
    // The last channel name contains markup. It has to work as an element id and as a key in the
    // page data without breaking either.
    cfg.overlays.live_fields = {"dist_done", "dist_left", "speed", "time_elapsed", "time_left",
                               "ele_now",   "grade",     "sensor:hr", "sensor:</script><b>"};
    Json t = track();
    // Building the series from four empty points gives the odd channel its list of nulls. The hr
    // values are then written over theirs, with one gap at the second point.
    t["sensorSeries"] =
        _overlay_sensor_series({TrackPoint{}, TrackPoint{}, TrackPoint{}, TrackPoint{}}, cfg.overlays.live_fields);
    t["sensorSeries"]["hr"] = {120.4, nullptr, 130.5, 99};
    // updateOverlays writes into the existing elements, so each frame is copied before the next
    // call. The selector finds the values but not the box, whose id starts with "overlay-".
    const Json out = run(cfg, t, true, true, R"JS(
out.frames = [];
for (const i of [0, 1, 2]) {
  updateOverlays(i);
  const f = {};
  for (const el of document.querySelectorAll('[id^="live-"]')) f[el.id] = el.textContent;
  out.frames.push(f);
}
)JS");
    ASSERT_EQ(out["frames"].size(), 3u);
    const Json& f0 = out["frames"][0];
    EXPECT_EQ(f0["live-dist_done"], "0.0 km");
    EXPECT_EQ(f0["live-dist_left"], "123 km");
    EXPECT_EQ(f0["live-speed"], "0 km/h");
    EXPECT_EQ(f0["live-time_elapsed"], "00:00");
    // 3800.7 s are 63 minutes and 20.7 seconds, and the fraction is cut.
    EXPECT_EQ(f0["live-time_left"], "1:03:20");
    EXPECT_EQ(f0["live-ele_now"], "500 m");
    EXPECT_EQ(f0["live-grade"], "+0 %");
    EXPECT_EQ(f0["live-sensor-hr"], "120 bpm");
    // A missing sensor value shows an en dash without a unit, unlike the em dash the markup starts
    // with.
    EXPECT_EQ(f0["live-sensor-</script><b>"], "\xE2\x80\x93");
    const Json& f1 = out["frames"][1];
    EXPECT_EQ(f1["live-dist_done"], "1.5 km");
    EXPECT_EQ(f1["live-speed"], "13 km/h");  // 12.5 rounds up
    EXPECT_EQ(f1["live-time_elapsed"], "01:05");
    // The sign is chosen after rounding, so a slight descent does not show as minus zero.
    EXPECT_EQ(f1["live-grade"], "+0 %");  // -0.4 rounds to 0
    EXPECT_EQ(f1["live-sensor-hr"], "\xE2\x80\x93");
    const Json& f2 = out["frames"][2];
    EXPECT_EQ(f2["live-dist_done"], "100.0 km");
    // 123456 - 99960 = 23496 m, which rounds to 23.5 km. The time left is 3800.7 - 3725 = 75.7 s,
    // cut to 01:15.
    EXPECT_EQ(f2["live-dist_left"], "23.5 km");
    EXPECT_EQ(f2["live-time_left"], "01:15");
    EXPECT_EQ(f2["live-grade"], "+6 %");
    EXPECT_EQ(f2["live-sensor-hr"], "131 bpm");
}

TEST_F(OverlayPageScript, ElevationProfileAndMissingElements) {
    AnimatorConfig cfg;
    // Reads the profile at the first point and again at the third, because the active line and its
    // fill must grow with the index while the background line covers all points.
    const Json out = run(cfg, track(), true, true, R"JS(
const attr = (id, name) => document.getElementById(id).getAttribute(name);
updateOverlays(0);
out.first = { line: attr('ele-active-line', 'points'), fill: attr('ele-active-fill', 'points') };
updateOverlays(2);
out.bg = attr('ele-bg-line', 'points');
out.line = attr('ele-active-line', 'points');
out.fill = attr('ele-active-fill', 'points');
out.dot = [attr('ele-dot', 'cx'), attr('ele-dot', 'cy')];
)JS");
    // min 0, max 600: y = 110 - e / 600 * 100
    EXPECT_EQ(out["bg"], "0.00,26.67 333.33,10.00 666.67,18.33 1000.00,110.00");
    EXPECT_EQ(out["first"]["line"], "0.00,26.67");
    // A single point encloses no area, so the fill stays empty until there are two.
    EXPECT_EQ(out["first"]["fill"], "");
    EXPECT_EQ(out["line"], "0.00,26.67 333.33,10.00 666.67,18.33");
    // The fill repeats the line and then returns along the lower edge at 120, from the current x
    // back to 0, which closes the shape.
    EXPECT_EQ(out["fill"], "0.00,26.67 333.33,10.00 666.67,18.33 666.67,120 0.00,120");
    EXPECT_EQ(out["dot"], Json({"666.67", "18.33"}));

    // Boxes switched off: the script runs without touching anything.
    cfg.overlays.elevation_enabled = false;
    cfg.overlays.live_enabled = false;
    // out.ok is set after the update call, so it exists only if the call got past the missing
    // elements without an error.
    const Json off = run(cfg, track(), true, true,
                         "updateOverlays(1); out.ok = document.querySelectorAll('[id]').length;");
    EXPECT_EQ(off["ok"], 1);  // only the totals box
}

TEST_F(OverlayPageScript, TimingHidesBoxesOutsideTheirWindow) {
    AnimatorConfig cfg;
    cfg.overlays.totals_from_s = 5;  // to 0: until the end
    cfg.overlays.live_from_s = 1;
    cfg.overlays.live_to_s = 2;
    // Times are chosen around the limits: 4.999 is still hidden and 5 is shown, so the start
    // belongs to the window. An empty visibility means the inline style is cleared and the box is
    // seen. The bottom box has no window and is never hidden.
    const Json out = run(cfg, track(), true, true, R"JS(
out.v = [];
const vis = (id) => document.getElementById(id).style.visibility;
for (const t of [0, 1.5, 4.999, 5, 100]) {
  __overlayTiming(t);
  out.v.push([vis('overlay-totals'), vis('overlay-live'), vis('overlay-bottom')]);
}
)JS");
    EXPECT_EQ(out["v"], Json::parse(R"([["hidden","hidden",""],["hidden","",""],["hidden","hidden",""],
                                        ["","hidden",""],["","hidden",""]])"));
}

// The video's language picks the labels; German stays as it always read,
// and no German word is left in an English box. Values are the same in both
// (decimal points).
TEST(OverlayLanguage, LabelsFollowTheVideoLanguage) {
    AnimatorConfig cfg;
    cfg.overlays.totals_fields = {"dist_total", "duration", "moving_time", "avg_speed", "avg_speed_total",
                                  "max_speed",  "elev_gain", "elev_loss",  "ele_high",  "ele_low"};
    cfg.overlays.live_fields = {"dist_done", "dist_left", "speed", "time_elapsed", "time_left", "ele_now", "grade",
                                "sensor:hr",  "sensor:cadence"};
    const std::vector<double> eles = {400.2, 650, 912.4};
    // labels must each appear as a complete label, while never lists words or fragments that may
    // not occur anywhere in the markup. Fragments such as "Berg" cover several German labels at
    // once.
    struct Case {
        const char* language;
        std::vector<std::string> labels;
        std::vector<std::string> never;
    };
    const std::vector<Case> cases = {
        {"de",
         {"Strecke", "Zeit", "Fahrzeit", "&Oslash; Tempo", "&Oslash; Tempo (gesamt)", "Max. Tempo", "Bergauf", "Bergab",
          "H&ouml;chster Punkt", "Tiefster Punkt", "Zur&uuml;ckgelegt", "Verbleibend", "Tempo", "Vergangen", "Restzeit",
          "H&ouml;he", "Steigung", "Herzfrequenz", "Trittfrequenz"},
         {"Distance", "Elevation profile"}},
        {"en",
         {"Distance", "Time", "Moving time", "Avg speed", "Avg speed (overall)", "Max speed", "Ascent", "Descent",
          "Highest point", "Lowest point", "Covered", "Remaining", "Speed", "Elapsed", "Time left", "Elevation", "Grade",
          "Heart rate", "Cadence"},
         {"Strecke", "Tempo", "Fahrzeit", "Berg", "&ouml;", "&uuml;", "Punkt", "Herz", "Tritt", "Steigung", "Zeit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        cfg.overlays.language = c.language;
        const std::string html = _overlay_html(cfg, sample_stats(), eles, true, true);
        // The surrounding span is part of the search, so "Tempo" cannot be satisfied by "Max.
        // Tempo".
        for (const auto& label : c.labels)
            EXPECT_NE(html.find("<span class=\"label\">" + label + "</span>"), std::string::npos) << label;
        // language is a plain character pointer, so one side is turned into a string to compare
        // the text and not the addresses.
        EXPECT_NE(html.find(std::string("<span class=\"ele-title\">") +
                            (c.language == std::string("en") ? "Elevation profile" : "H&ouml;henprofil")),
                  std::string::npos);
        for (const auto& word : c.never) EXPECT_EQ(html.find(word), std::string::npos) << word;
        // Number forms are the same: decimal points, as the German boxes had.
        EXPECT_NE(html.find("12.3 km"), std::string::npos);
        EXPECT_NE(html.find("45.7 km/h"), std::string::npos);
    }
}
