/*
 * Checks the map page the animator generates, first as data and text, then running in a real
 * headless browser. The tests start from a synthetic track and a basic configuration, change a few
 * settings and compare the page's JSON or its HTML with expected values. The browser half is
 * compiled only with LT_HAVE_BROWSER and shares one browser process across its suite. There each
 * test opens a page, must see it ready, and then drives the entry points as a frame loop would,
 * reading the result back from the map, the DOM or a screenshot.
 */
#include "core/animator/page.h"

#include "core/animator/frame_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/page_text.h"
#include "base/json.h"
#include "core/pages/page_protocol.h"
#include "platform/browser/provision.h"
#include "support/testing.h"

#ifdef LT_HAVE_BROWSER
#include <vips/vips8>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "base/logger.h"
#include "platform/browser/browser.h"
#endif

namespace lt::animator {
namespace {

namespace fs = std::filesystem;
namespace route = pages::route;

// A short straight track with times and elevations.
struct Fixture {
    // The points, the cumulative series and the statistics are separate inputs of the generator. A
    // test may overwrite one of them alone to see which one a value is taken from.
    std::vector<gpx::TrackPoint> points;
    std::vector<double> cum_dist, cum_time;
    gpx::TrackStats stats;
    PageBBox bbox{};
};

// Every step is 90 m, 30 s and 3 m of climb, so the default 21 points give 1800 m, 600 s and
// elevations from 500 to 560 m. Point 10 lies at 11.01, 47.005. Many expected values below are
// worked out from these steps, so changing one breaks tests far away.
Fixture make_track(int n = 21, bool with_ele = true, bool with_time = true) {
    Fixture f;
    for (int i = 0; i < n; ++i) {
        gpx::TrackPoint p;
        p.lon = 11.0 + 0.001 * i;
        p.lat = 47.0 + 0.0005 * i;
        if (with_ele) p.ele = 500.0 + 3.0 * i;
        p.dist_m = 90.0 * i;
        p.elapsed_s = with_time ? 30.0 * i : 0.0;
        f.points.push_back(p);
        f.cum_dist.push_back(p.dist_m);
        // Without times the series holds the fraction of the track instead of seconds: point 10 of
        // 21 gets 10 / 20 = 0.5. The check on n keeps a single point from dividing by zero.
        f.cum_time.push_back(with_time ? p.elapsed_s : (n > 1 ? double(i) / (n - 1) : 0.0));
    }
    f.stats.n_points = n;
    // An empty track has no last element to read, so its distance is set to 0 explicitly.
    f.stats.distance_m = f.cum_dist.empty() ? 0.0 : f.cum_dist.back();
    f.stats.duration_s = with_time && n > 1 ? f.cum_time.back() : 0.0;
    if (with_ele && n > 0) {
        f.stats.ele_min = 500.0;
        f.stats.ele_max = 500.0 + 3.0 * (n - 1);
    }
    // West, south, east, north. For 21 points that is 11.0, 47.0, 11.02, 47.01; with no points the
    // box stays zeroed.
    if (n > 0) f.bbox = {11.0, 47.0, 11.0 + 0.001 * (n - 1), 47.0 + 0.0005 * (n - 1)};
    return f;
}

// Sets only the paths and the token. All else keeps the defaults of AnimatorConfig, and several
// tests expect those defaults outright, such as bearing -10, pitch 40 and terrain switched on.
AnimatorConfig base_config() {
    AnimatorConfig cfg;
    cfg.job.gpx_path = "/tmp/t.gpx";
    cfg.job.output_path = "/tmp/t.mp4";
    cfg.job.mapbox_token = "pk.test";
    return cfg;
}

// Uses the CDN addresses rather than looking for a local copy of the map library, so the text does
// not depend on what is installed in the source tree.
std::string page(const AnimatorConfig& cfg, const Fixture& f = make_track()) {
    return _make_html(cfg, f.points, f.cum_dist, f.cum_time, f.stats, f.bbox, mapbox_gl_cdn());
}

// The page's data (window.LT_PAGE), as the generator hands it over.
Json data(const AnimatorConfig& cfg, const Fixture& f = make_track()) {
    return route_page_data(cfg, f.points, f.cum_dist, f.cum_time, f.stats, f.bbox, mapbox_gl_cdn());
}

// Ids of the set-up steps' layers and sources, in the order the page adds
// them; the terrain source first when the page adds terrain.
std::vector<std::string> layer_ids(const Json& d) {
    // Steps come in two kinds, told apart by their members: one carries a "layer" object, the
    // other a "source" id. Steps without a layer are passed over here.
    std::vector<std::string> out;
    for (const auto& step : d["layers"])
        if (step.contains("layer")) out.push_back(step["layer"]["id"]);
    return out;
}
std::vector<std::string> source_ids(const Json& d) {
    std::vector<std::string> out;
    // Terrain is its own member of the data and not a step, so its source is put in by hand to get
    // the complete list.
    if (!d["terrain"].is_null()) out.push_back("mapbox-dem");
    for (const auto& step : d["layers"])
        if (step.contains("source")) out.push_back(step["source"]);
    return out;
}
Json layer(const Json& d, const std::string& id) {
    for (const auto& step : d["layers"])
        if (step.contains("layer") && step["layer"]["id"] == id) return step["layer"];
    // ADD_FAILURE records the failure but does not leave the function. The empty object lets the
    // caller finish its other checks instead of stopping at the first missing layer.
    ADD_FAILURE() << "layer " << id << " missing";
    return Json::object();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Switches on every optional part at once. The expected list runs from the bottom layer to the top
// one, so the marker and the pins must come after the track lines or they would be covered.
TEST(PageLayers, AllOptionalLayersInDrawingOrder) {
    AnimatorConfig cfg = base_config();
    cfg.ghost.track_enabled = true;
    // Two points are the least that make a line; the next test shows that a single one leaves the
    // layer out.
    cfg.ghost.gpx_coords = {{11.0, 47.0}, {11.01, 47.01}};
    cfg.line.track_style = "tube";
    cfg.markers.show_pins = true;
    const Json d = data(cfg);
    EXPECT_EQ(layer_ids(d),
              (std::vector<std::string>{"track-ghost", "gpx-ghost", "track-shadow", "track-glow",
                                        "track-line", "track-highlight", "dot-glow", "dot-core",
                                        "pin-glow", "pin-core"}));
    EXPECT_EQ(source_ids(d),
              (std::vector<std::string>{"mapbox-dem", "track", "track-ghost", "gpx-ghost", "dot", "pins"}));
}

// Each case meets all but one condition of an optional layer, or switches off a layer that is on
// by default, and expects the complete list that remains.
TEST(PageLayers, OptionalLayersFollowTheirConditions) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*apply)(AnimatorConfig&);
        // Number of track points, passed to make_track; only the pins case departs from 21.
        int points;
        std::vector<std::string> layers;
    };
    const std::vector<Case> cases = {
        {"defaults", [](AnimatorConfig&) {}, 21,
         {"track-shadow", "track-glow", "track-line", "dot-glow", "dot-core"}},
        {"ghost with zero opacity",
         [](AnimatorConfig& c) { c.ghost.track_enabled = true; c.ghost.track_opacity = 0; }, 21,
         {"track-shadow", "track-glow", "track-line", "dot-glow", "dot-core"}},
        {"one ghost route point",
         [](AnimatorConfig& c) { c.ghost.gpx_coords = {{11.0, 47.0}}; }, 21,
         {"track-shadow", "track-glow", "track-line", "dot-glow", "dot-core"}},
        {"shadow and glow at strength 0",
         [](AnimatorConfig& c) { c.effects.shadow_strength = 0; c.effects.glow_strength = 0; }, 21,
         {"track-line", "dot-glow", "dot-core"}},
        {"shadow and glow switched off",
         [](AnimatorConfig& c) { c.effects.shadow_enabled = false; c.effects.glow_enabled = false; }, 21,
         {"track-line", "dot-glow", "dot-core"}},
        {"pins need two points", [](AnimatorConfig& c) {
             // Shadow and glow are turned off here only to shorten the expected list; the missing
             // pins come from the single track point.
             c.markers.show_pins = true; c.effects.shadow_enabled = false; c.effects.glow_enabled = false; }, 1,
         {"track-line", "dot-glow", "dot-core"}},
    };
    for (const auto& c : cases) {
        AnimatorConfig cfg = base_config();
        c.apply(cfg);
        const Json d = data(cfg, make_track(c.points));
        EXPECT_EQ(layer_ids(d), c.layers) << c.name;
        // A source without its layer would still cost the map work.
        const std::vector<std::string> sources = source_ids(d);
        // None of the cases may produce these three sources, so one loop serves the whole table.
        // The "track" and "dot" sources are not checked because their layers are present in every
        // case.
        for (const char* id : {"track-ghost", "gpx-ghost", "pins"})
            EXPECT_EQ(std::count(sources.begin(), sources.end(), id), 0) << c.name << " " << id;
    }
}

// Inputs are chosen so that rounding or clamping changes them. An expected number that is off in
// the last digit therefore points to a changed rounding step, not to a changed formula.
TEST(PageLayers, PaintValuesAreRoundedAsDrawn) {
    AnimatorConfig cfg = base_config();
    cfg.line.color = "#12ab34";
    cfg.line.width = 3.5;
    // Rounds to 4.0 at one decimal; were it 4.0 already, the blur and offset checks below could
    // not tell whether rounding took place.
    cfg.effects.shadow_strength = 4.04;
    cfg.effects.glow_strength = 4.0;
    cfg.ghost.track_enabled = true;
    cfg.ghost.track_opacity = 1.7;  // clamped
    cfg.ghost.gpx_coords = {{11.0, 47.0}, {11.01, 47.01}};
    cfg.ghost.gpx_opacity = 0.456;
    cfg.ghost.gpx_width = 2.5;
    cfg.line.track_style = "tube";
    cfg.line.style = "dashed";
    const Json d = data(cfg);

    const Json shadow = layer(d, "track-shadow")["paint"];
    // The shadow is 2.2 times as wide as the line: 3.5 x 2.2 = 7.7.
    EXPECT_EQ(shadow["line-width"], 7.7);
    EXPECT_EQ(shadow["line-blur"], 4.0);  // one decimal
    EXPECT_EQ(shadow["line-translate"], Json::parse("[4.0, 4.0]"));
    EXPECT_EQ(shadow["line-opacity"], 0.7);
    // The shadow stays on the ground while the other lines float.
    EXPECT_FALSE(shadow.contains("line-z-offset"));

    const Json glow = layer(d, "track-glow")["paint"];
    EXPECT_EQ(glow["line-width"], 9.94);  // 3.5 * (2 + 0.84)
    EXPECT_EQ(glow["line-color"], "#12ab34");
    EXPECT_EQ(layer(d, "track-line")["layout"], Json::parse(R"({"line-cap": "round", "line-join": "round"})"));
    // 3.5 x 0.35 = 1.225 is 1.2249... in binary.
    EXPECT_EQ(layer(d, "track-highlight")["paint"]["line-width"], 1.22);
    // The configured 1.7 is limited to 1.0, the highest opacity.
    EXPECT_EQ(layer(d, "track-ghost")["paint"]["line-opacity"], 1.0);
    const Json gpx_ghost = layer(d, "gpx-ghost")["paint"];
    // 0.456 is kept to two decimals.
    EXPECT_EQ(gpx_ghost["line-opacity"], 0.46);
    // The ghost route has its own fixed dashes, not the track's pattern.
    EXPECT_EQ(gpx_ghost["line-dasharray"], Json::parse("[2, 2]"));

    // The dashed style reaches every layer drawn along the track, the shadow and the ghost
    // included; a solid one among them would show through the gaps.
    for (const char* id : {"track-ghost", "track-shadow", "track-glow", "track-line", "track-highlight"})
        EXPECT_EQ(layer(d, id)["paint"]["line-dasharray"], Json::parse("[3.0, 2.0]")) << id;
    // The same lift of 150 for all of them keeps the lines stacked on each other. The ghost route
    // is lifted too, while the shadow is missing from this list because it must have no offset.
    for (const char* id : {"track-ghost", "gpx-ghost", "track-glow", "track-line", "track-highlight"})
        EXPECT_EQ(layer(d, id)["paint"]["line-z-offset"], 150) << id;
    // The marker's ring takes its colour from the line, so a custom line colour carries over to
    // it.
    EXPECT_EQ(layer(d, "dot-core")["paint"]["circle-stroke-color"], "#12ab34");
}

// With terrain off there is no ground to float above, so the offset has to be missing altogether,
// not merely zero. The missing dash pattern is what tells a solid line from a dashed one.
TEST(PageLayers, SolidLineHasNoDashAndNoTerrainMeansNoLift) {
    AnimatorConfig cfg = base_config();
    cfg.map.enable_terrain = false;
    const Json d = data(cfg);
    EXPECT_TRUE(d["terrain"].is_null());
    for (const auto& step : d["layers"]) {
        // Source steps have no paint values to look at.
        if (!step.contains("layer")) continue;
        EXPECT_FALSE(step["layer"]["paint"].contains("line-dasharray")) << step.dump();
        EXPECT_FALSE(step["layer"]["paint"].contains("line-z-offset")) << step.dump();
    }
}

// Terrain is requested on purpose: the offline style has to win over that switch, since elevation
// tiles would have to be fetched.
TEST(PageStyle, OfflineStyleNeedsNoNetwork) {
    AnimatorConfig cfg = base_config();
    cfg.map.style = "offline";
    cfg.map.enable_terrain = true;
    cfg.job.mapbox_token = "";
    const Json d = data(cfg);
    EXPECT_FALSE(page_uses_terrain(cfg));
    EXPECT_TRUE(d["terrain"].is_null());
    // No API address at all: the library then sends no session request.
    EXPECT_EQ(d["apiUrl"], "");
    const Json& style = d["mapOptions"]["style"];
    // The style is given inline as an object instead of an address to load. The assertion ends the
    // test here otherwise, as the checks below only make sense on an object.
    ASSERT_TRUE(style.is_object());
    EXPECT_FALSE(style.contains("glyphs"));
    EXPECT_FALSE(style.contains("sprite"));
    // Searching the serialized style finds a mapbox address at any depth, in sources as well as in
    // layers.
    EXPECT_EQ(style.dump().find("mapbox://"), std::string::npos);
    for (const auto& step : d["layers"]) {
        if (!step.contains("layer")) continue;
        EXPECT_FALSE(step["layer"]["paint"].contains("line-z-offset"));
    }
}

// An unknown key must still give a usable map, so it leads to the satellite style and not to an
// error or an empty address.
TEST(PageStyle, MapboxStylesUseTheirUrlAndUnknownKeysFallBack) {
    AnimatorConfig cfg = base_config();
    cfg.map.style = "terrain";  // not a key
    EXPECT_EQ(data(cfg)["mapOptions"]["style"], "mapbox://styles/mapbox/standard-satellite");
    cfg.map.style = "dark";
    const Json d = data(cfg);
    EXPECT_EQ(d["mapOptions"]["style"], "mapbox://styles/mapbox/dark-v11");
    EXPECT_EQ(d["terrain"], Json::parse(R"({"exaggeration": 1.5})"));
    // Null leaves the library's own API address in force, unlike the offline style, which sets one
    // explicitly.
    EXPECT_TRUE(d["apiUrl"].is_null());
}

// The page is compared with a reference made from harmless values. Outside text may change the
// data inside the page but must not add markup or script to it.
TEST(PageText, OutsideValuesCannotChangeThePage) {
    const std::string evil = "</script><script>alert(1)</script><!--";
    AnimatorConfig plain = base_config();
    Fixture f = make_track();
    f.stats.name = "Tour";
    const std::string reference = page(plain, f);

    // A track name never enters the page.
    Fixture named = f;
    named.stats.name = evil;
    // Comparing the complete text is stricter than searching for the name, since it also catches
    // traces such as an escaped copy or a changed length.
    EXPECT_EQ(page(plain, named), reference);

    AnimatorConfig cfg = plain;
    cfg.job.mapbox_token = evil;
    cfg.map.light_preset = evil;
    cfg.line.color = evil;
    cfg.ghost.track_color = evil;
    // The quote and brace would end a JSON string and its object early if the text were pasted in
    // without escaping.
    cfg.ghost.gpx_color = "red\"};alert(1);//";
    cfg.ghost.track_enabled = true;
    cfg.ghost.gpx_coords = {{11.0, 47.0}, {11.01, 47.01}};
    cfg.line.style = evil;
    cfg.line.track_style = evil;
    cfg.map.style = evil;
    const std::string html = page(cfg, f);
    // Counts are compared rather than fixed numbers, so the page may gain scripts of its own
    // without breaking this test.
    EXPECT_EQ(count(html, "<script"), count(reference, "<script"));
    EXPECT_EQ(count(html, "</script"), count(reference, "</script"));
    EXPECT_EQ(html.find("alert(1)</"), std::string::npos);
    // Inside a script element an HTML parser treats this sequence specially: with a following
    // script tag it can make the parser miss the real closing tag.
    EXPECT_EQ(html.find("<!--"), std::string::npos);
    EXPECT_EQ(html.find("alert(1);//"), std::string::npos);

    // The values arrive intact as data.
    const Json d = data(cfg, f);
    // Escaping belongs to the step that writes the page. The data itself must hold the token
    // unchanged, or the map library would be handed a different one.
    EXPECT_EQ(d["token"], evil);
    EXPECT_EQ(d["basemap"]["lightPreset"], evil);
    // Colours that are not hex colours fall back to their defaults.
    EXPECT_EQ(layer(d, "track-line")["paint"]["line-color"], "#ff6b35");
    EXPECT_EQ(layer(d, "gpx-ghost")["paint"]["line-color"], "#7fa8ff");
}

// Scripts run in document order, so this order is part of how the page works: the library and the
// data have to come before the code that uses them.
TEST(PageText, DocumentOrder) {
    AnimatorConfig cfg = base_config();
    cfg.overlays.font = "nunito";
    const std::string html = page(cfg);
    const std::vector<std::string> in_order = {
        "<!DOCTYPE html>", "<meta charset=\"utf-8\">", "mapbox-gl.js\"></script>", "mapbox-gl.css\"",
        "fonts.googleapis.com", "<style id=\"lt-look\">", "box-sizing: border-box", "</style>", "<body>",
        "<div id=\"map\"></div>", "id=\"overlay-totals\"", "window.LT_PAGE = {", "const allCoords",
        "function updateOverlays", "updateOverlays(0);", "mapboxgl.accessToken", "new mapboxgl.Map(",
        "map.on('style.load'", "map.on('idle'", "function advanceFrame", "</body>"};
    size_t pos = 0;
    for (const auto& needle : in_order) {
        // The search starts at the previous match, so a piece that occurs only earlier in the page
        // counts as missing. The assertion stops the loop there, because later positions would be
        // meaningless.
        const auto at = html.find(needle, pos);
        ASSERT_NE(at, std::string::npos) << needle << " missing or out of order";
        pos = at;
    }
    // Without tours and signs their scripts stay out.
    EXPECT_EQ(html.find("function advanceFrameMulti"), std::string::npos);
    EXPECT_EQ(html.find("__ltDrawSign ="), std::string::npos);
    const Json o = data(cfg)["mapOptions"];
    EXPECT_EQ(o["container"], "map");
    // Without this option a browser may clear the WebGL buffer after compositing, and a later read
    // of the canvas could come back empty.
    EXPECT_EQ(o["preserveDrawingBuffer"], true);
    EXPECT_EQ(o["antialias"], true);
    // Label fades run on wall-clock time, which has no relation to the time of a rendered frame.
    // With 0 labels appear at once.
    EXPECT_EQ(o["fadeDuration"], 0);
    EXPECT_EQ(o["prefetchZoomDelta"], 6);
}

// The padding is a percentage of the shorter side, rounded and never under 2 pixels. At 8 percent,
// 1080 gives 86.4 and so 86, 2160 gives 172.8 and so 173, and a still with 0 percent gets the
// minimum of 2.
TEST(PageView, StartViewAndPadding) {
    struct Case {
        const char* name;
        int width, height;
        bool still;
        double padding_pct;
        int padding;
    };
    const std::vector<Case> cases = {
        {"1080p video", 1920, 1080, false, 8.0, 86},
        {"4K video: output pixels", 3840, 2160, false, 8.0, 173},
        {"portrait video", 1080, 1920, false, 8.0, 86},
        {"tiny video", 20, 20, false, 8.0, 2},
        {"still with its own padding", 1000, 500, true, 10.0, 50},
        {"still without padding", 1000, 500, true, 0.0, 2},
    };
    for (const auto& c : cases) {
        AnimatorConfig cfg = base_config();
        cfg.output.width = c.width;
        cfg.output.height = c.height;
        cfg.still.enabled = c.still;
        cfg.still.padding_pct = c.padding_pct;
        // Set in every case, so the video cases also prove that the still's bearing is ignored
        // unless the still is enabled.
        cfg.still.bearing = 33.0;
        EXPECT_EQ(page_fit_padding(cfg), c.padding) << c.name;
        const Json o = data(cfg)["mapOptions"];
        EXPECT_EQ(o["fitBoundsOptions"]["padding"], c.padding) << c.name;
        EXPECT_EQ(o["fitBoundsOptions"]["bearing"], c.still ? 33.0 : -10.0) << c.name;
        EXPECT_EQ(o["fitBoundsOptions"]["pitch"], 40.0) << c.name;
        // South-west corner first, then north-east, taken from the bounding box of the default
        // track.
        EXPECT_EQ(o["bounds"], Json::parse("[[11.0,47.0],[11.02,47.01]]")) << c.name;
        // The view is described either by bounds or by a centre with a zoom, not by both; the
        // override test below covers the other form.
        EXPECT_FALSE(o.contains("center")) << c.name;
    }
}

// The map library's logo moves out from under an overlay box to a free
// corner.
TEST(PageView, LogoInACornerNoOverlayTakes) {
    struct Case {
        const char* totals;
        const char* live;
        const char* elevation;
        bool shown;
        const char* corner;
    };
    // Corners are tried in the order bottom-left, bottom-right, top-right, top-left. The third
    // case fixes the order of the last two: both top corners are free and the right one wins. The
    // wide "bcw" box takes both bottom corners, whereas "bc", "tc" and "cc" take none.
    const std::vector<Case> cases = {
        {"tl", "tr", "bc", true, "bottom-left"},
        {"bl", "tr", "bc", true, "bottom-right"},
        {"bl", "br", "tc", true, "top-right"},
        {"tl", "tr", "bcw", true, "bottom-left"},  // all corners taken: the library's own
        {"tl", "tr", "bcw", false, "bottom-left"},
        {"bl", "tr", "bcw", true, "top-left"},
        {"cc", "tr", "bcw", true, "top-left"},
        {"bl", "br", "bc", false, "bottom-left"},  // overlays off
    };
    for (const auto& c : cases) {
        AnimatorConfig cfg = base_config();
        cfg.overlays.totals_position = c.totals;
        cfg.overlays.live_position = c.live;
        cfg.overlays.elevation_position = c.elevation;
        // Hidden overlays block nothing, whatever positions they are given.
        cfg.overlays.show = c.shown;
        SCOPED_TRACE(std::string(c.totals) + " " + c.live + " " + c.elevation);
        EXPECT_EQ(logo_corner(cfg), c.corner);
        EXPECT_EQ(data(cfg)["mapOptions"]["logoPosition"], c.corner);
    }
}

// A centre without a zoom is not a complete view, so the page then still fits the track's bounds.
TEST(PageView, OverrideViewNeedsCentreAndZoom) {
    AnimatorConfig cfg = base_config();
    cfg.camera.override_center = LonLat{8.5, 46.9};
    EXPECT_TRUE(data(cfg)["mapOptions"].contains("bounds"));  // zoom missing

    cfg.camera.override_zoom = 10.0;
    cfg.output.width = 3840;
    cfg.output.height = 2160;
    const Json o = data(cfg)["mapOptions"];
    EXPECT_FALSE(o.contains("bounds"));
    EXPECT_EQ(o["center"], Json::parse("[8.5,46.9]"));
    EXPECT_DOUBLE_EQ(o["zoom"].get<double>(), 9.0);  // minus log2 of the scale factor 2
    // The override replaces only centre and zoom; bearing and pitch keep coming from the usual
    // camera settings.
    EXPECT_EQ(o["bearing"], -10.0);
    EXPECT_EQ(o["pitch"], 40.0);
}

// The cumulative series are replaced while the statistics still say 360 m and 120 s. Totals of 40
// and 4 therefore prove that the page reads them from the end of the series.
TEST(PageData, SeriesAndTotals) {
    Fixture f = make_track(5);
    // One missing elevation becomes 0.0 so that the arrays keep equal lengths and one index fits
    // them all. The track as a whole still counts as having elevations.
    f.points[2].ele.reset();
    f.cum_dist = {0, 10, 20, 30, 40};
    f.cum_time = {0, 1, 2, 3, 4};
    AnimatorConfig cfg = base_config();
    const Json t = data(cfg, f)["track"];
    EXPECT_EQ(t["coords"][4], Json::parse("[11.004,47.002]"));
    EXPECT_EQ(t["elevations"], Json::parse("[500.0,503.0,0.0,509.0,512.0]"));
    EXPECT_EQ(t["cumDistM"], Json::parse("[0.0,10.0,20.0,30.0,40.0]"));
    EXPECT_EQ(t["totalDistM"], 40.0);
    EXPECT_EQ(t["totalTimeS"], 4.0);
    EXPECT_EQ(t["hasTime"], true);
    EXPECT_EQ(t["hasEle"], true);
    // 10 m per second is 36 km/h; every value keeps at most 2 decimals.
    const Json speed = t["speedKmh"];
    ASSERT_EQ(speed.size(), 5u);
    for (const auto& v : speed) EXPECT_DOUBLE_EQ(v.get<double>(), 36.0);
    for (const auto& v : t["gradePct"]) {
        const double g = v.get<double>();
        // A value with at most two decimals is a whole number once multiplied by 100. The
        // tolerance allows for its binary representation.
        EXPECT_NEAR(g * 100, std::round(g * 100), 1e-6);
    }

    // With no points there is no last element to take totals from; they must come out as 0 and the
    // flags as false.
    const Json empty = data(cfg, make_track(0, false, false))["track"];
    EXPECT_EQ(empty["totalDistM"], 0.0);
    EXPECT_EQ(empty["totalTimeS"], 0.0);
    EXPECT_EQ(empty["coords"].size(), 0u);
    EXPECT_EQ(empty["hasEle"], false);
    EXPECT_EQ(empty["hasTime"], false);
}

// The index is the start anchor times the last index, rounded down: 0.5 x 200 = 100, 0.5 x 199 =
// 99.5 gives 99, and 0.999 x 200 = 199.8 gives 199. A start that is not before the end gives 0, as
// in 1.0..1.0.
TEST(PageData, TrimStartIndex) {
    struct Case {
        double start, end;
        // Unsigned, so the case with 0 points matters: subtracting 1 from it would wrap round to a
        // huge last index.
        size_t points;
        int idx;
    };
    const std::vector<Case> cases = {
        {0.0, 1.0, 201, 0},   {0.5, 1.0, 201, 100}, {0.5, 1.0, 200, 99}, {1.0, 1.0, 201, 0},
        {0.999, 1.0, 201, 199}, {-0.5, 1.0, 201, 0}, {1.5, 2.0, 201, 0},
        // A reversed trim renders the whole track, so nothing may be hidden.
        {0.6, 0.4, 201, 0},   {0.3, 0.8, 1, 0},     {0.3, 0.8, 0, 0},
    };
    for (const auto& c : cases) {
        AnimatorConfig cfg = base_config();
        cfg.timing.render_start_anchor = c.start;
        cfg.timing.render_end_anchor = c.end;
        EXPECT_EQ(page_trim_start_idx(cfg, c.points), c.idx) << c.start << ".." << c.end << " n=" << c.points;
    }
    AnimatorConfig cfg = base_config();
    cfg.timing.render_start_anchor = 0.5;
    cfg.timing.show_pretrim_track = false;
    const Json t = data(cfg, make_track(21))["track"];
    // 0.5 x 20 = 10, the same rule seen through the page's data.
    EXPECT_EQ(t["trimStartIdx"], 10);
    EXPECT_EQ(t["showPretrimTrack"], false);
}

// Hiding labels overrides the single switches, here the road labels that were asked for.
// Boundaries are lines and not labels, so they keep their own switch.
TEST(PageData, LabelSwitches) {
    AnimatorConfig cfg = base_config();
    cfg.map.hide_labels = true;
    cfg.map.show_admin_boundaries = true;
    cfg.map.show_road_labels = true;
    cfg.map.light_preset = "dusk";
    EXPECT_EQ(data(cfg)["basemap"], Json::parse(R"({"lightPreset":"dusk","showPlaceLabels":false,
        "showRoadLabels":false,"showPointOfInterestLabels":false,"showTransitLabels":false,
        "showAdminBoundaries":true})"));
    // The same configuration goes on from here: admin and road stay on from above, poi is now off,
    // and transit and place show their defaults.
    cfg.map.hide_labels = false;
    cfg.map.show_poi_labels = false;
    EXPECT_EQ(data(cfg)["labels"],
              Json::parse(R"({"admin":true,"road":true,"poi":false,"transit":true,"place":true})"));
}

// The key decides which frames are drawn again: frames whose page calls
// would differ visibly must get different keys, frames whose calls only
// differ in what cannot be seen must share one.
TEST(FramePictureKey, SameKeyOnlyForTheSamePicture) {
    // The first two views are equal and the third lies further east. Progress between 0 and 0.5
    // thus leaves the camera still, while any progress beyond 0.5 moves it.
    const Json cams = Json::parse(R"([
        {"t":0,"lng":11,"lat":47,"zoom":12,"pitch":40,"bearing":0},
        {"t":0.5,"lng":11,"lat":47,"zoom":12,"pitch":40,"bearing":0},
        {"t":1,"lng":11.1,"lat":47,"zoom":12,"pitch":40,"bearing":0}])");
    auto call = [](double progress, size_t idx, double bearing) {
        FrameCall c;
        c.progress = progress;
        c.idx = idx;
        c.camera.bearing = bearing;
        return c;
    };
    // Takes the call by value, so changing it leaves the shared base call as it was.
    auto with = [](FrameCall c, auto change) {
        change(c);
        return c;
    };
    const FrameCall base = call(0.1, 5, 0);
    // Both calls of a case differ in one respect only, or in ones that should cancel out. Overlay
    // time counts to three decimals: 1.0004 equals 1.0, but 1.001 does not. With the decoupled
    // camera the pose comes from the views above, so bearings of 0 and 30 still give the same key.
    struct Case {
        const char* name;
        FrameCall a, b;
        bool signs;
        bool same;
    } cases[] = {
        {"same call", base, base, false, true},
        {"marker moved", base, call(0.1, 6, 0), false, false},
        {"camera turned", base, call(0.1, 5, 1e-9), false, false},
        {"progress alone means nothing to a plain camera", base, call(0.2, 5, 0), false, true},
        {"overlay time", with(base, [](FrameCall& c) { c.overlay_time_s = 1.0; }),
         with(base, [](FrameCall& c) { c.overlay_time_s = 1.0004; }), false, true},
        {"overlay time past its decimals", with(base, [](FrameCall& c) { c.overlay_time_s = 1.0; }),
         with(base, [](FrameCall& c) { c.overlay_time_s = 1.001; }), false, false},
        {"sign anchor without signs", with(base, [](FrameCall& c) { c.sign_anchor = 1.1; }),
         with(base, [](FrameCall& c) { c.sign_anchor = 1.2; }), false, true},
        {"sign anchor with signs", with(base, [](FrameCall& c) { c.sign_anchor = 1.1; }),
         with(base, [](FrameCall& c) { c.sign_anchor = 1.2; }), true, false},
        {"decoupled camera between equal poses",
         with(call(0.1, 5, 0), [](FrameCall& c) { c.faithful = true; }),
         with(call(0.4, 5, 30), [](FrameCall& c) { c.faithful = true; }), false, true},
        {"decoupled camera between different poses",
         with(call(0.6, 5, 0), [](FrameCall& c) { c.faithful = true; }),
         with(call(0.7, 5, 0), [](FrameCall& c) { c.faithful = true; }), false, false},
        {"decoupled camera across a segment end",
         with(call(0.5, 5, 0), [](FrameCall& c) { c.faithful = true; }),
         with(call(0.51, 5, 0), [](FrameCall& c) { c.faithful = true; }), false, false},
    };
    // Only equality of the keys is tested, so their format is free to change.
    for (const auto& c : cases)
        EXPECT_EQ(frame_picture_key(c.a, cams, c.signs) == frame_picture_key(c.b, cams, c.signs), c.same) << c.name;
}

// The local copy is looked for beside the resources directory, under node_modules of its parent.
// The space in the directory name makes the test cover the encoding of the address as well.
TEST(PageLibrary, LocalCopyOrCdn) {
    testing::TempDir tmp;
    const fs::path repo = tmp / "my repo";
    const fs::path res = repo / "resources";
    fs::create_directories(res);
    const MapboxGlAssets cdn = mapbox_gl_assets(res);
    EXPECT_FALSE(cdn.local);
    EXPECT_EQ(cdn.script_url, "https://api.mapbox.com/mapbox-gl-js/v3.12.0/mapbox-gl.js");
    EXPECT_EQ(cdn.css_url, "https://api.mapbox.com/mapbox-gl-js/v3.12.0/mapbox-gl.css");

    const fs::path dist = repo / "node_modules" / "mapbox-gl" / "dist";
    fs::create_directories(dist);
    testing::write_text(dist / "mapbox-gl.js", "//");
    // Half a copy does not count: script and style sheet are either both local or both from the
    // CDN, so their versions cannot be mixed.
    EXPECT_FALSE(mapbox_gl_assets(res).local);  // the style sheet is missing too
    testing::write_text(dist / "mapbox-gl.css", "");
    const MapboxGlAssets local = mapbox_gl_assets(res);
    EXPECT_TRUE(local.local);
    // The path is resolved first because a temporary directory may be reached through a symbolic
    // link.
    const std::string expected_dir = "file://" + fs::weakly_canonical(repo).string() + "/node_modules/mapbox-gl/dist/";
    std::string encoded_dir = expected_dir;
    // Only the space in "my repo" is replaced, so the comparison relies on the rest of the
    // temporary path needing no encoding.
    encoded_dir.replace(encoded_dir.find("my repo"), 7, "my%20repo");
    EXPECT_EQ(local.script_url, encoded_dir + "mapbox-gl.js");
    EXPECT_EQ(local.css_url, encoded_dir + "mapbox-gl.css");

    Fixture f = make_track();
    const std::string html = _make_html(base_config(), f.points, f.cum_dist, f.cum_time, f.stats, f.bbox, local);
    EXPECT_NE(html.find("<script src=\"" + local.script_url + "\"></script>"), std::string::npos);
    // With a local library no trace of the CDN address may be left in the page, or it would still
    // go to the network.
    EXPECT_EQ(html.find("api.mapbox.com/mapbox-gl-js"), std::string::npos);
}

TEST(PageLibrary, FileUrlEncodesUnsafeBytes) {
    // Slashes stay, as they separate the path's parts. Characters like # and ? must be encoded
    // because they would end the path, and % because it would be read as the start of an escape.
    EXPECT_EQ(file_url("/a b/\"x\"<y>#?%.js"), "file:///a%20b/%22x%22%3Cy%3E%23%3F%25.js");
    // Encoding goes byte by byte over the UTF-8 text, so one letter such as ü turns into two
    // escapes, %C3%BC.
    EXPECT_EQ(file_url("/s\xC3\xBC\xC3\x9F/m-1_2~.css"), "file:///s%C3%BC%C3%9F/m-1_2~.css");
}

#ifdef LT_HAVE_BROWSER

// The page in the real headless browser with the offline style: no token, no
// network. One browser for the suite; each page load costs a few seconds.
class PageInBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaving early keeps browser_ null, which SetUp turns into a skip for each test. libvips
        // then stays uninitialised too, which is fine as only skipped tests would use it.
        if (!fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL)) return;
        vips_init("test_page");
        platform::BrowserOptions opts;
        // The driver's GPU switches leave this machine (no GPU) without a
        // WebGL context unless the software fallback is allowed explicitly.
        opts.extra_args = {"--enable-unsafe-swiftshader"};
        browser_ = std::make_unique<platform::Browser>(opts);
    }
    // Closes the browser while the test program is still running normally, rather than during the
    // destruction of static objects.
    static void TearDownTestSuite() { browser_.reset(); }

    void SetUp() override {
        if (!browser_) GTEST_SKIP() << "headless shell not installed";
        // The CDN fallback would reach the internet.
        if (!mapbox_gl_assets(testing::source_dir() / "resources").local)
            GTEST_SKIP() << "map library missing: run npm ci in the source tree";
    }

    // Tests rely on these numbers: the canvas is expected to be 480 by 320, and the shadow width
    // of 13.2 follows from the line width of 6.
    static AnimatorConfig offline_config() {
        AnimatorConfig cfg = base_config();
        cfg.map.style = "offline";
        cfg.job.mapbox_token = "";
        cfg.output.width = 480;
        cfg.output.height = 320;
        cfg.line.width = 6.0;
        return cfg;
    }

    // Loads the page and waits for its first idle (at most about 30 s).
    static std::unique_ptr<platform::Page> open(const AnimatorConfig& cfg, const Fixture& f) {
        platform::PageOptions opts;
        opts.width = cfg.output.width;
        opts.height = cfg.output.height;
        opts.log = logger::get_logger("test_page");
        auto page = std::make_unique<platform::Page>(browser_->new_page(opts));
        const MapboxGlAssets lib = mapbox_gl_assets(testing::source_dir() / "resources");
        page->set_content(_make_html(cfg, f.points, f.cum_dist, f.cum_time, f.stats, f.bbox, lib));
        // 120 polls with pauses of 250 ms make the 30 s; the time the polls themselves take comes
        // on top.
        for (int i = 0; i < 120 && !ready(*page); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (!ready(*page)) {
            // Reports how far the page came: whether the library loaded, whether the map exists,
            // and whether a second, empty map can be created. The last tells a missing WebGL
            // context from trouble in the page's own script.
            ADD_FAILURE() << "not ready: " << page->evaluate(
                "({lib: typeof mapboxgl, map: !!map, style: !!map && map.isStyleLoaded(), "
                "err: (() => { try { new mapboxgl.Map({container: document.createElement('div'), style: {version: 8, sources: {}, layers: []}}); return 'ok'; } catch (e) { return String(e); } })()})").dump();
        }
        return page;
    }

    // Only a real true counts; null or another value from a half-loaded page means not ready.
    static bool ready(platform::Page& page) { return page.evaluate(pages::call(route::IS_READY)) == Json(true); }
    // A page entry point called as the frame loop calls it.
    static Json call(platform::Page& page, std::string_view fn, std::initializer_list<pages::Arg> args = {}) {
        return page.evaluate(pages::call(fn, args));
    }
    // Our layers as the map has them, bottom to top (the style's own come
    // first).
    static std::vector<std::string> map_layers(platform::Page& page) {
        std::vector<std::string> out;
        // Asks the live map and not the page's data, so a layer the library refused is missing
        // here. Filtering is by prefix: a new layer of ours with another prefix has to be added,
        // or it goes unseen.
        for (const auto& id : page.evaluate("map.getStyle().layers.map((l) => l.id)")) {
            const std::string s = id;
            if (s.rfind("track", 0) == 0 || s.rfind("dot", 0) == 0 || s.rfind("pin", 0) == 0 ||
                s.rfind("gpx", 0) == 0)
                out.push_back(s);
        }
        return out;
    }

    // Coordinates the `track` source holds.
    static Json drawn(platform::Page& page) {
        // This is the data handed to the source, not what is visible on screen, so it can be read
        // without waiting for a render.
        return page.evaluate("map.getSource('track').serialize().data.geometry.coordinates");
    }
    static Json marker(platform::Page& page) {
        // A single longitude and latitude pair, unlike the list of pairs above.
        return page.evaluate("map.getSource('dot').serialize().data.geometry.coordinates");
    }

    // Shared by all tests of the suite and null when the headless shell is not installed.
    static inline std::unique_ptr<platform::Browser> browser_;
};

// Follows one page from loading to pixels: the start view, two frames, the live box and finally
// the screenshot.
TEST_F(PageInBrowser, DrawsTrackMarkerAndOverlaysOffline) {
    const AnimatorConfig cfg = offline_config();
    const Fixture f = make_track();
    auto page = open(cfg, f);
    ASSERT_TRUE(ready(*page));

    const Json view = call(*page, route::INITIAL_VIEW);
    const double lon = view["center"][0], lat = view["center"][1], zoom = view["zoom"];
    // The middle of the track's bounding box, with some tolerance.
    EXPECT_NEAR(lon, 11.01, 0.002);
    EXPECT_NEAR(lat, 47.005, 0.002);
    EXPECT_GT(zoom, 12.0);  // the fit of a 2 km track, not the fallback 12

    // The first frame draws no line but shows the marker on the first point.
    call(*page, route::ADVANCE_FRAME, {0, -10, lon, lat, zoom, 40});
    EXPECT_EQ(drawn(*page).size(), 0u);
    EXPECT_EQ(marker(*page), Json::parse("[11.0,47.0]"));

    call(*page, route::ADVANCE_FRAME, {10, -10, lon, lat, zoom, 40});
    // The source data changes at once but the picture does not, so a screenshot needs this wait
    // first.
    call(*page, route::WAIT_FOR_RENDER);
    // Points 0 to 10 inclusive.
    EXPECT_EQ(drawn(*page).size(), 11u);
    EXPECT_EQ(marker(*page), Json::parse("[11.01,47.005]"));
    EXPECT_NEAR(page->evaluate("map.getPitch()").get<double>(), 40.0, 1e-6);
    EXPECT_NEAR(page->evaluate("map.getBearing()").get<double>(), -10.0, 1e-6);
    // The live box follows the marker: 10 x 90 m done.
    EXPECT_EQ(page->evaluate("document.getElementById('live-dist_done').textContent"), "0.9 km");

    const std::string png = page->screenshot({platform::ImageFormat::png});
    // Written before the picture is checked, so it can be looked at when one of the checks below
    // fails.
    testing::write_text(testing::binary_dir() / "test_page_offline_frame.png", png);
    // libvips reads from the buffer without copying it, so png has to outlive the image.
    vips::VImage img = vips::VImage::new_from_buffer(png.data(), png.size(), "").colourspace(VIPS_INTERPRETATION_sRGB);
    ASSERT_EQ(img.width(), cfg.output.width);
    // Drops a possible alpha band, which is opaque throughout and would raise the average and the
    // deviation even of a black frame.
    img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    EXPECT_GT(img.avg(), 60.0) << "frame is black";
    EXPECT_GT(img.deviate(), 5.0) << "frame is empty";
    // Pixels of the track colour #ff6b35 (the line at 0.95 over the map).
    vips::VImage r = img[0], g = img[1], b = img[2];
    // The colour is 255, 107, 53. At 0.95 it becomes about 242, 102, 50 over black and 255, 114,
    // 63 over white, so these ranges cover it on any background with some room for edges.
    vips::VImage is_track = (r > 225) & (g > 80) & (g < 140) & (b > 20) & (b < 95);
    // A comparison in libvips yields 0 or 255 per pixel. Divided by 255, the average is the share
    // of matching pixels, and the image size turns that into a count.
    const double track_pixels = (is_track / 255).avg() * img.width() * img.height();
    EXPECT_GT(track_pixels, 100.0);
}

// The steps build on each other: each check of an unchanged camera relies on the view that the
// call before it left behind.
TEST_F(PageInBrowser, FrameEntryPoints) {
    AnimatorConfig cfg = offline_config();
    const Fixture f = make_track();
    auto page = open(cfg, f);
    ASSERT_TRUE(ready(*page));

    // An index beyond the end draws the whole track.
    call(*page, route::ADVANCE_FRAME, {999, 0, 11.01, 47.005, 14, 0});
    EXPECT_EQ(drawn(*page).size(), 21u);
    EXPECT_EQ(marker(*page), Json::parse("[11.02,47.01]"));
    EXPECT_NEAR(page->evaluate("map.getZoom()").get<double>(), 14.0, 1e-9);

    // Without setCam the camera stays, the line and marker still move;
    // missing zoom and pitch keep the current ones.
    call(*page, route::ADVANCE_FRAME, {3, 20, 11.0, 47.0, pages::Arg::json(nullptr), pages::Arg::json(nullptr)});
    EXPECT_NEAR(page->evaluate("map.getZoom()").get<double>(), 14.0, 1e-9);
    EXPECT_NEAR(page->evaluate("map.getBearing()").get<double>(), 20.0, 1e-6);
    // The final false is setCam. The other camera values differ from the current view on purpose,
    // so that applying them by mistake would show.
    call(*page, route::ADVANCE_FRAME, {7, 90, 11.02, 47.01, 12, 50, false});
    EXPECT_EQ(drawn(*page).size(), 8u);
    EXPECT_NEAR(page->evaluate("map.getBearing()").get<double>(), 20.0, 1e-6);
    EXPECT_NEAR(page->evaluate("map.getZoom()").get<double>(), 14.0, 1e-9);

    // An idle map resolves after the settle time.
    const double quick = page->evaluate(
        "(async () => { await waitForRender(); const t = performance.now(); await waitForRender(); "
        "return performance.now() - t; })()");
    EXPECT_GE(quick, 55.0);
    EXPECT_LT(quick, 1000.0);

    // Tiles that never finish: the hard cap ends the wait.
    const double capped = page->evaluate(
        "(async () => { map.areTilesLoaded = () => false; const t = performance.now(); "
        "await waitForRender(); delete map.areTilesLoaded; return performance.now() - t; })()");
    EXPECT_GE(capped, 5000.0);
    EXPECT_LT(capped, 6000.0);

    // An empty list and a missing argument both have to be accepted.
    call(*page, route::PREWARM_TILES, {pages::Arg::json(Json::array())});
    call(*page, route::PREWARM_TILES);
    page->call(pages::global(route::PREWARM_TILES), Json::parse("[[0, 11.0, 47.0, 13, 30], [45, 11.02, 47.01, 15, 60]]"));
    // Prewarming moves the real camera and leaves it at the last view of the list, here zoom 15
    // and pitch 60. The entries are bearing, longitude, latitude, zoom and pitch.
    EXPECT_NEAR(page->evaluate("map.getZoom()").get<double>(), 15.0, 1e-9);
    EXPECT_NEAR(page->evaluate("map.getPitch()").get<double>(), 60.0, 1e-6);
}

TEST_F(PageInBrowser, FaithfulCamera) {
    auto page = open(offline_config(), make_track());
    ASSERT_TRUE(ready(*page));

    // Opposite signs describe the same rotation: the blend takes the short arc.
    EXPECT_EQ(page->evaluate("__nlerpQuat([0, 0, 0, 1], [0, 0, 0, -1], 0.5)"), Json::parse("[0, 0, 0, 1]"));
    const Json half = page->evaluate("__nlerpQuat([0, 0, 0, 1], [0, 0, 1, 0], 0.5)");
    // The blend 0, 0, 0.5, 0.5 has length 0.707, and dividing by it gives the square root of 0.5
    // for both parts.
    EXPECT_NEAR(half[2].get<double>(), std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(half[3].get<double>(), std::sqrt(0.5), 1e-12);
    // A length of zero must not be divided by, or the result would be NaN.
    EXPECT_EQ(page->evaluate("__nlerpQuat([0, 0, 0, 0], [0, 0, 0, 0], 0.5)"), Json::parse("[0, 0, 0, 0]"));

    // Nothing captured: no change.
    page->evaluate("void map.jumpTo({center: [11.01, 47.005], zoom: 13.5, pitch: 0, bearing: 0})");
    call(*page, route::FAITHFUL_CAMERA, {0.5});
    EXPECT_NEAR(page->evaluate("map.getZoom()").get<double>(), 13.5, 1e-9);

    // Captures the views that later calls interpolate between, so it has to come before any call
    // expected to move the camera.
    page->call(pages::global(route::PREPARE_FAITHFUL), Json::parse(R"([
        {"t": 0, "lng": 11.0, "lat": 47.0, "zoom": 13, "pitch": 30, "bearing": 0},
        {"t": 0.5, "lng": 11.01, "lat": 47.005, "zoom": 14, "pitch": 30, "bearing": 0},
        {"t": 1, "lng": 11.02, "lat": 47.01, "zoom": 15, "pitch": 30, "bearing": 0}])"));
    EXPECT_EQ(page->evaluate("window.__kfCams.length"), 3);

    // At a keyframe the camera is exactly that view again.
    call(*page, route::FAITHFUL_CAMERA, {0.5});
    EXPECT_NEAR(page->evaluate("map.getZoom()").get<double>(), 14.0, 1e-3);
    EXPECT_NEAR(page->evaluate("map.getCenter().lng").get<double>(), 11.01, 1e-5);
    call(*page, route::FAITHFUL_CAMERA, {1});
    EXPECT_NEAR(page->evaluate("map.getCenter().lat").get<double>(), 47.01, 1e-5);
    // Between keyframes it flies straight; beyond the ends it holds the end pose.
    call(*page, route::FAITHFUL_CAMERA, {0.25});
    // 0.25 is halfway through the first segment. Only the range is checked, since the exact
    // longitude depends on how the path between the views is blended.
    const double lng = page->evaluate("map.getCenter().lng");
    EXPECT_GT(lng, 11.0);
    EXPECT_LT(lng, 11.01);
    call(*page, route::FAITHFUL_CAMERA, {7});
    EXPECT_NEAR(page->evaluate("map.getZoom()").get<double>(), 15.0, 1e-3);
    call(*page, route::FAITHFUL_CAMERA, {-3});
    EXPECT_NEAR(page->evaluate("map.getZoom()").get<double>(), 13.0, 1e-3);
}

// Without data for them, the time and elevation boxes are left out even though the configuration
// lists them, and so is the elevation profile. The distance boxes have to keep working.
TEST_F(PageInBrowser, TrimmedTrackWithoutTimesOrElevations) {
    AnimatorConfig cfg = offline_config();
    cfg.timing.show_pretrim_track = false;
    cfg.timing.render_start_anchor = 0.5;  // point 10 of 21
    cfg.overlays.live_fields = {"dist_done", "time_elapsed", "ele_now", "dist_left"};
    const Fixture f = make_track(21, false, false);
    auto page = open(cfg, f);
    // The overlay script must not stop on the boxes that were left out.
    ASSERT_TRUE(ready(*page));
    EXPECT_FALSE(page->evaluate("!!document.getElementById('live-time_elapsed')").get<bool>());
    EXPECT_FALSE(page->evaluate("!!document.getElementById('overlay-bottom')").get<bool>());

    // Point 5 lies before the trim start at 10, so there is no line yet, but the marker already
    // moves along the hidden part.
    call(*page, route::ADVANCE_FRAME, {5, 0, 11.01, 47.005, 14, 0});
    EXPECT_EQ(drawn(*page).size(), 0u);  // a one-point slice draws nothing
    EXPECT_EQ(marker(*page), Json::parse("[11.005,47.0025]"));
    call(*page, route::ADVANCE_FRAME, {16, 0, 11.01, 47.005, 14, 0});
    const Json part = drawn(*page);
    // Points 10 to 16 inclusive; the first drawn one is the trim start.
    ASSERT_EQ(part.size(), 7u);
    EXPECT_EQ(part[0], Json::parse("[11.01,47.005]"));
    // Four steps of 90 m remain after point 16: 360 m, shown as 0.4 km.
    EXPECT_EQ(page->evaluate("document.getElementById('live-dist_left').textContent"), "0.4 km");
}

// The set-up steps as the map ends up with them: our layers above the
// style's, in drawing order, with the paint values of the data.
TEST_F(PageInBrowser, LayersAsTheMapHasThem) {
    AnimatorConfig cfg = offline_config();
    cfg.ghost.track_enabled = true;
    cfg.ghost.gpx_coords = {{11.0, 47.0}, {11.01, 47.01}};
    cfg.line.track_style = "tube";
    cfg.line.style = "dashed";
    cfg.markers.show_pins = true;
    cfg.effects.shadow_strength = 4.04;
    auto page = open(cfg, make_track());
    ASSERT_TRUE(ready(*page));
    EXPECT_EQ(map_layers(*page),
              (std::vector<std::string>{"track-ghost", "gpx-ghost", "track-shadow", "track-glow", "track-line",
                                        "track-highlight", "dot-glow", "dot-core", "pin-glow", "pin-core"}));
    const auto paint = [&](const char* id, const char* prop) {
        return page->evaluate(std::string("map.getPaintProperty('") + id + "', '" + prop + "')");
    };
    EXPECT_EQ(paint("track-shadow", "line-width"), 13.2);  // 6 × 2.2
    EXPECT_EQ(paint("track-shadow", "line-translate"), Json::parse("[4, 4]"));
    EXPECT_EQ(paint("track-line", "line-dasharray"), Json::parse("[3, 2]"));
    EXPECT_EQ(paint("gpx-ghost", "line-dasharray"), Json::parse("[2, 2]"));
    EXPECT_EQ(paint("pin-core", "circle-stroke-width"), 2.5);
    EXPECT_EQ(page->evaluate("map.getSource('pins').serialize().data.features.map((f) => f.properties.kind)"),
              Json::parse(R"(["start", "end"])"));
    // The ghost shows the entire track from the start, independent of the frame index.
    EXPECT_EQ(page->evaluate("map.getSource('track-ghost').serialize().data.geometry.coordinates.length"), 21);
    // Nothing the offline page loads reaches for the network.
    EXPECT_EQ(call(*page, route::MAP_STATE)["faults"], Json::array());
    EXPECT_EQ(call(*page, route::MAP_CANVAS_SIZE), Json::parse("[480, 320]"));
}

// The still tour map's view: the whole line at the fit view with the given
// bearing and pitch, and the marker hidden.
TEST_F(PageInBrowser, StillViewShowsTheWholeLineWithoutMarker) {
    AnimatorConfig cfg = offline_config();
    cfg.still.bearing = 25.0;
    cfg.camera.pitch = 30.0;
    auto page = open(cfg, make_track());
    ASSERT_TRUE(ready(*page));
    // Read before the script runs, because the zoom check below compares the still view with this
    // fitted view.
    const Json view = call(*page, route::INITIAL_VIEW);
    page->evaluate(still_view_script(cfg));
    EXPECT_EQ(drawn(*page).size(), 21u);
    EXPECT_NEAR(page->evaluate("map.getBearing()").get<double>(), 25.0, 1e-6);
    EXPECT_NEAR(page->evaluate("map.getPitch()").get<double>(), 30.0, 1e-6);
    EXPECT_NEAR(page->evaluate("map.getZoom()").get<double>(), view["zoom"].get<double>(), 1e-9);
    // The marker's layers still exist and are only made invisible, so the check asks for their
    // visibility and not for their absence.
    for (const char* id : {"dot-core", "dot-glow"})
        EXPECT_EQ(page->evaluate(std::string("map.getLayoutProperty('") + id + "', 'visibility')"), "none") << id;
}

// Each page defines every entry point the renderers, the live view and the
// frame capture call on it, under the protocol's name: a name changed on one
// side only shows as a page that never gets ready or a frame never drawn.
TEST_F(PageInBrowser, PagesDefineTheirEntryPoints) {
    // The entry points common to all three pages; the longer lists below are built from it, so a
    // name added here is required of each page.
    const std::vector<std::string_view> core = {
        route::IS_READY,          route::MAP_STATE,  route::INITIAL_VIEW, route::ADVANCE_FRAME,
        route::WAIT_FOR_RENDER,   route::WAIT_FOR_DRAWABLE, route::MARK_FRAME, route::FRAME_DONE,
        route::OVERLAY_TIMING};
    std::vector<std::string_view> map_page = core;
    for (std::string_view name :
         {route::PREWARM_TILES, route::PREPARE_FAITHFUL, route::FAITHFUL_CAMERA, route::PHOTO_PINS_FILTER,
          route::SIGNS_FILTER, route::SHOW_STILL_VIEW, route::GL_RENDERER, route::MAP_TILES_LOADED,
          route::MAP_TRIGGER_REPAINT, route::MAP_SET_PADDING, route::MAP_CANVAS_SIZE})
        map_page.push_back(name);
    std::vector<std::string_view> tour_page = map_page;
    tour_page.insert(tour_page.end(), {route::FIT_TOUR_VIEW, route::ADVANCE_FRAME_MULTI});

    const Fixture f = make_track();
    const MapboxGlAssets lib = mapbox_gl_assets(testing::source_dir() / "resources");
    // Splits the same 21 points into two tours, the first with points 0 to 9 and the second with
    // points 10 to 20.
    std::vector<PageTour> tours(2);
    for (size_t i = 0; i < f.points.size(); ++i)
        tours[i < f.points.size() / 2 ? 0 : 1].coords.push_back({f.points[i].lon, f.points[i].lat});
    AnimatorConfig transparent = offline_config();
    transparent.output.transparent_background = true;
    struct Case {
        const char* page;
        std::string html;
        // A reference to one of the lists above, which therefore must not change or go out of
        // scope while the cases are in use.
        const std::vector<std::string_view>& defines;
        // Names the page must not define. They catch a script that is included in a page it does
        // not belong to.
        std::vector<std::string_view> lacks;
    };
    const Case cases[] = {
        {"route map", _make_html(offline_config(), f.points, f.cum_dist, f.cum_time, f.stats, f.bbox, lib), map_page,
         {route::FIT_TOUR_VIEW, route::ADVANCE_FRAME_MULTI}},
        {"multi-track map", _make_html(offline_config(), f.points, f.cum_dist, f.cum_time, f.stats, f.bbox, lib, tours),
         tour_page, {}},
        {"transparent", _make_html(transparent, f.points, f.cum_dist, f.cum_time, f.stats, f.bbox, lib), core,
         {route::PREWARM_TILES, route::SHOW_STILL_VIEW}},
    };
    for (const auto& c : cases) {
        platform::PageOptions opts;
        opts.width = 480;
        opts.height = 320;
        opts.log = logger::get_logger("test_page");
        platform::Page page = browser_->new_page(opts);
        page.set_content(c.html);
        const auto type_of = [&](std::string_view name) {
            // typeof gives "undefined" for a name that does not exist instead of throwing, so
            // absent entry points can be asked for in the same way.
            return page.evaluate("typeof " + pages::global(name)).get<std::string>();
        };
        for (std::string_view name : c.defines) EXPECT_EQ(type_of(name), "function") << c.page << ": " << name;
        for (std::string_view name : c.lacks) EXPECT_EQ(type_of(name), "undefined") << c.page << ": " << name;
        // A flag and not a function, so it is checked apart from the lists. Building a std::string
        // makes the comparison look at the text and not at pointers.
        EXPECT_EQ(type_of(route::SIGNS_READY), c.page == std::string("transparent") ? "undefined" : "boolean") << c.page;
    }
}

#endif  // LT_HAVE_BROWSER

}  // namespace
}  // namespace lt::animator
