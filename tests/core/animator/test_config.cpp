#include "core/animator/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/text.h"
#include "support/testing.h"

using namespace lt::animator;
using lt::Json;

namespace {

Json required() {
    return Json{{"gpx_path", "/t/a.gpx"}, {"output_path", "/t/a.mp4"}, {"mapbox_token", "pk.x"}};
}

Json with(Json req, const std::string& key, Json value) {
    req[key] = std::move(value);
    return req;
}

}  // namespace

TEST(ConfigBuild, OnlyRequiredFieldsGiveTheDefaultRender) {
    AnimatorConfig c = config_from_json(required());
    EXPECT_EQ(c.gpx_path, "/t/a.gpx");
    EXPECT_EQ(c.output_path, "/t/a.mp4");
    EXPECT_EQ(c.mapbox_token, "pk.x");
    EXPECT_EQ(c.width, 1920);
    EXPECT_EQ(c.height, 1080);
    EXPECT_EQ(c.fps, 30);
    EXPECT_EQ(c.intro_s, 0);
    EXPECT_EQ(c.duration_s, 12);
    EXPECT_EQ(c.hold_s, 5);
    EXPECT_EQ(c.codec, "h264");
    EXPECT_EQ(resolve_map_style(c.map_style), "satellite");
    EXPECT_EQ(c.overlay_live_fields, (std::vector<std::string>{"dist_done", "time_elapsed", "ele_now"}));
    EXPECT_EQ(c.overlay_totals_fields.size(), 6u);
    EXPECT_EQ(c.render_end_anchor, 1.0);
    EXPECT_TRUE(c.timeline_events.is_array());
    EXPECT_FALSE(c.override_center.has_value());
    EXPECT_FALSE(c.override_zoom.has_value());
}

TEST(ConfigBuild, ConvertsRequestValuesToFieldTypes) {
    struct Case {
        const char* name;
        Json req;
        std::function<bool(const AnimatorConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"float truncates toward zero", with(required(), "fps", 29.9), [](auto& c) { return c.fps == 29; }},
        {"negative float truncates toward zero", with(required(), "intro_s", -2.7),
         [](auto& c) { return c.intro_s == -2; }},
        {"numeric text becomes integer", with(required(), "width", "1280"), [](auto& c) { return c.width == 1280; }},
        {"numeric text with fraction", with(required(), "height", " 720.9 "), [](auto& c) { return c.height == 720; }},
        {"boolean as integer", with(required(), "crf", true), [](auto& c) { return c.crf == 1; }},
        {"non-numeric text keeps default", with(required(), "fps", "fast"), [](auto& c) { return c.fps == 30; }},
        {"null keeps default", with(required(), "duration_s", nullptr), [](auto& c) { return c.duration_s == 12; }},
        {"list keeps default", with(required(), "hold_s", Json::array({1})), [](auto& c) { return c.hold_s == 5; }},
        {"huge number keeps default", with(required(), "fps", 1e30), [](auto& c) { return c.fps == 30; }},
        {"integer into float field", with(required(), "pitch", 55), [](auto& c) { return c.pitch == 55.0; }},
        {"text into float field", with(required(), "rotation", "-12.5"), [](auto& c) { return c.rotation == -12.5; }},
        {"non-zero number is true", with(required(), "show_pins", 2), [](auto& c) { return c.show_pins; }},
        {"zero is false", with(required(), "enable_terrain", 0), [](auto& c) { return !c.enable_terrain; }},
        {"zero float is false", with(required(), "glow_enabled", 0.0), [](auto& c) { return !c.glow_enabled; }},
        {"empty text is false", with(required(), "show_overlays", ""), [](auto& c) { return !c.show_overlays; }},
        {"any non-empty text is true", with(required(), "still_frame", "false"), [](auto& c) { return c.still_frame; }},
        {"empty list is false", with(required(), "cinematic_flyto", Json::array()),
         [](auto& c) { return !c.cinematic_flyto; }},
        {"non-empty list is true", with(required(), "hide_labels", Json::array({0})),
         [](auto& c) { return c.hide_labels; }},
        {"null is false", with(required(), "shadow_enabled", nullptr), [](auto& c) { return !c.shadow_enabled; }},
        {"number into text field", with(required(), "light_preset", 3), [](auto& c) { return c.light_preset == "3"; }},
        {"non-list keeps list default", with(required(), "photos", "x"),
         [](auto& c) { return c.photos.is_array() && c.photos.empty(); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_TRUE(tc.check(config_from_json(tc.req)));
    }
}

TEST(ConfigBuild, SharedJobNormalisations) {
    struct Case {
        const char* name;
        Json req;
        std::function<bool(const AnimatorConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"tube line style is a solid tube track", with(required(), "line_style", "tube"),
         [](auto& c) { return c.line_style == "solid" && c.track_style == "tube"; }},
        {"dashed line stays", with(with(required(), "line_style", "dashed"), "track_style", "tube"),
         [](auto& c) { return c.line_style == "dashed" && c.track_style == "tube"; }},
        {"zero background opacity means default", with(required(), "overlay_bg_opacity", 0),
         [](auto& c) { return c.overlay_bg_opacity == 0.55; }},
        {"small background opacity stays", with(required(), "overlay_bg_opacity", 0.1),
         [](auto& c) { return c.overlay_bg_opacity == 0.1; }},
        {"zero sizes mean defaults",
         with(with(with(required(), "photos_size_px", 0), "signs_size_px", 0), "render_scale", 0),
         [](auto& c) { return c.photos_size_px == 48 && c.signs_size_px == 40 && c.render_scale == 1.0; }},
        {"zero flight means default", with(required(), "fly_duration_s", 0),
         [](auto& c) { return c.fly_duration_s == 3.0; }},
        {"empty sign style and colour mean defaults",
         with(with(required(), "signs_style", ""), "signs_color", ""),
         [](auto& c) { return c.signs_style == "callout" && c.signs_color == "#ff6b35"; }},
        {"empty live list keeps defaults", with(required(), "overlay_live_fields", Json::array()),
         [](auto& c) { return c.overlay_live_fields.size() == 3 && c.overlay_live_fields[0] == "dist_done"; }},
        {"given totals list replaces defaults", with(required(), "overlay_totals_fields", {"duration", 5}),
         [](auto& c) { return c.overlay_totals_fields == std::vector<std::string>{"duration"}; }},
        {"empty centre stays unset", with(required(), "override_center", Json::array()),
         [](auto& c) { return !c.override_center; }},
        {"centre pair", with(required(), "override_center", {11.5, 47.25}),
         [](auto& c) { return c.override_center && (*c.override_center)[0] == 11.5 && (*c.override_center)[1] == 47.25; }},
        {"zoom number", with(required(), "override_zoom", 12.5),
         [](auto& c) { return c.override_zoom && *c.override_zoom == 12.5; }},
        {"zoom null stays unset", with(required(), "override_zoom", nullptr), [](auto& c) { return !c.override_zoom; }},
        {"follow height smoothing is never taken", with(required(), "follow_height_smooth", 0.8),
         [](auto& c) { return c.follow_height_smooth == 0.0; }},
        {"three-digit colour accepted", with(required(), "overlay_bg_color", "#abc"),
         [](auto& c) { return c.overlay_bg_color == "#abc"; }},
        {"script in a colour falls back", with(required(), "line_color", "red;}</style><script>x()</script>"),
         [](auto& c) { return c.line_color == "#ff6b35"; }},
        {"named colour falls back", with(required(), "overlay_text_color", "white"),
         [](auto& c) { return c.overlay_text_color == "#ffffff"; }},
        {"ghost coordinates skip broken entries",
         with(required(), "ghost_gpx_coords", Json::parse(R"([[1,2],[3],"x",[5,"6"]])")),
         [](auto& c) {
             return c.ghost_gpx_coords.size() == 2 && c.ghost_gpx_coords[1][0] == 5 && c.ghost_gpx_coords[1][1] == 6;
         }},
        {"tours take the line colour when theirs is missing or bad",
         with(with(required(), "line_color", "#123456"), "tracks",
              Json::parse(R"([{"gpx_path":"/a.gpx","name":"A"},{"gpx_path":"/b.gpx","line_color":"bad"},
                               {"gpx_path":"/c.gpx","line_color":"#0f0"}, 7])")),
         [](auto& c) {
             return c.tracks.size() == 3 && c.tracks[0].line_color == "#123456" && c.tracks[0].name == "A" &&
                    c.tracks[1].line_color == "#123456" && c.tracks[2].line_color == "#0f0";
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_TRUE(tc.check(config_from_json(tc.req)));
    }
}

TEST(ConfigBuild, BaseSuppliesDefaultsForMissingKeys) {
    AnimatorConfig base;
    base.pitch = 35.0;
    base.line_width = 4.5;
    base.show_pins = true;
    base.line_color = "#00ff00";
    AnimatorConfig c = config_from_json(with(with(required(), "line_width", 6), "line_color", "nope"), base);
    EXPECT_EQ(c.pitch, 35.0);
    EXPECT_EQ(c.line_width, 6.0);
    EXPECT_TRUE(c.show_pins);
    EXPECT_EQ(c.line_color, "#00ff00");
}

TEST(ConfigBuild, NonObjectRequestGivesDefaults) {
    AnimatorConfig c = config_from_json(Json::array({1, 2}));
    EXPECT_EQ(c.fps, 30);
    EXPECT_TRUE(c.gpx_path.empty());
}

TEST(MapStyles, UnknownKeysUseSatellite) {
    struct Case {
        const char* key;
        const char* resolved;
        const char* url;
    };
    const Case cases[] = {
        {"satellite", "satellite", "mapbox://styles/mapbox/standard-satellite"},
        {"streets", "streets", "mapbox://styles/mapbox/streets-v12"},
        {"dark", "dark", "mapbox://styles/mapbox/dark-v11"},
        {"terrain", "satellite", "mapbox://styles/mapbox/standard-satellite"},
        {"", "satellite", "mapbox://styles/mapbox/standard-satellite"},
        {"Streets", "satellite", "mapbox://styles/mapbox/standard-satellite"},
        {"offline", "offline", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.key);
        EXPECT_EQ(resolve_map_style(tc.key), tc.resolved);
        EXPECT_EQ(map_style_url(tc.key), tc.url);
        EXPECT_EQ(map_style_is_offline(tc.key), std::string(tc.resolved) == "offline");
    }
    EXPECT_EQ(map_style_value("outdoors"), Json("mapbox://styles/mapbox/outdoors-v12"));
}

namespace {
// Every text of the document that could make the map library fetch
// something: URLs anywhere, and the keys that name remote resources.
void collect_network_refs(const Json& v, const std::string& path, std::vector<std::string>& out) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& k = it.key();
            if (k == "glyphs" || k == "sprite" || k == "url" || k == "tiles" || k == "imports")
                out.push_back(path + "/" + k);
            collect_network_refs(it.value(), path + "/" + k, out);
        }
    } else if (v.is_array()) {
        for (size_t i = 0; i < v.size(); ++i) collect_network_refs(v[i], path + "/" + std::to_string(i), out);
    } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.find("://") != std::string::npos) out.push_back(path + " = " + s);
    }
}
}  // namespace

TEST(MapStyles, OfflineStyleNeedsNoNetwork) {
    const Json style = map_style_value("offline");
    ASSERT_TRUE(style.is_object());
    EXPECT_EQ(style.value("version", 0), 8);
    ASSERT_TRUE(style["layers"].is_array());
    ASSERT_FALSE(style["layers"].empty());
    EXPECT_EQ(style["layers"][0]["type"], "background");
    std::vector<std::string> refs;
    collect_network_refs(style, "", refs);
    EXPECT_TRUE(refs.empty()) << refs.front();
    // Symbol layers would need glyphs from the network.
    for (const auto& layer : style["layers"]) EXPECT_NE(layer.value("type", ""), "symbol");
    // The compiled-in copy is the resource file, with the world map filled in.
    Json stored = Json::parse(lt::read_file(lt::testing::source_dir() / "resources/map/offline-style.json"));
    EXPECT_EQ(offline_map_style(), stored);
    const Json& world = style["sources"]["world"]["data"];
    ASSERT_EQ(world.value("type", ""), "FeatureCollection");
    std::set<std::string> kinds;
    for (const auto& f : world["features"]) kinds.insert(f["properties"]["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::set<std::string>{"land", "border"}));
    stored["sources"]["world"]["data"] = world;
    EXPECT_EQ(style, stored);
}
