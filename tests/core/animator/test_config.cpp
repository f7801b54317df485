/*
 * Checks how a JSON request becomes an AnimatorConfig and how a map style key becomes a URL or a
 * style document. Most requests start from required(), get keys laid over them by with(), pass
 * through config_from_json and are judged by a predicate in a table row, so a new conversion rule
 * usually needs just one more row. A round trip through config_to_json then looks for keys that
 * land in the wrong field. The style tests walk the offline document for network references and
 * compare it with the resource file, which must be readable in the source tree at run time.
 */
#include "core/animator/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/text.h"
#include "support/testing.h"

using namespace lt::animator;
using lt::Json;

namespace {

// Builds a fresh object on each call, so a row can change its request without touching another
// row's.
Json required() {
    return Json{{"gpx_path", "/t/a.gpx"}, {"output_path", "/t/a.mp4"}, {"mapbox_token", "pk.x"}};
}

// Takes the request by value and returns the changed copy, so calls nest to set several keys. A
// key that is already there is overwritten; with the same key twice, the outer call wins.
Json with(Json req, const std::string& key, Json value) {
    req[key] = std::move(value);
    return req;
}

}  // namespace

TEST(ConfigBuild, OnlyRequiredFieldsGiveTheDefaultRender) {
    AnimatorConfig c = config_from_json(required());
    EXPECT_EQ(c.job.gpx_path, "/t/a.gpx");
    EXPECT_EQ(c.job.output_path, "/t/a.mp4");
    EXPECT_EQ(c.job.mapbox_token, "pk.x");
    EXPECT_EQ(c.output.width, 1920);
    EXPECT_EQ(c.output.height, 1080);
    EXPECT_EQ(c.output.fps, 30);
    EXPECT_EQ(c.timing.intro_s, 0);
    EXPECT_EQ(c.timing.duration_s, 12);
    EXPECT_EQ(c.timing.hold_s, 5);
    EXPECT_EQ(c.encoding.codec, "h264");
    // Compared after resolving, so the check is on the style that gets used, not on how the
    // default key is spelled.
    EXPECT_EQ(resolve_map_style(c.map.style), "satellite");
    // Vector equality includes the order of the fields; for the totals below just their number is
    // checked.
    EXPECT_EQ(c.overlays.live_fields, (std::vector<std::string>{"dist_done", "time_elapsed", "ele_now"}));
    EXPECT_EQ(c.overlays.totals_fields.size(), 6u);
    EXPECT_EQ(c.timing.render_end_anchor, 1.0);
    EXPECT_TRUE(c.camera.timeline_events.is_array());
    // Unset is a state of its own, distinct from a centre or zoom of 0.
    EXPECT_FALSE(c.camera.override_center.has_value());
    EXPECT_FALSE(c.camera.override_zoom.has_value());
}

// Numbers and booleans treat unusable input differently. A number field keeps its default on null,
// a list or non-numeric text, while a boolean field goes by truthiness: null, 0, empty text and an
// empty list turn it off even where the default is on, and the text "false" turns it on.
TEST(ConfigBuild, ConvertsRequestValuesToFieldTypes) {
    struct Case {
        const char* name;
        Json req;
        std::function<bool(const AnimatorConfig&)> check;
    };
    // Fractions are cut, not rounded or floored: 29.9 gives 29 and -2.7 gives -2, not -3. Text is
    // parsed first, spaces around it ignored, so " 720.9 " gives 720. 1e30 does not fit an int,
    // and converting it would be undefined behaviour, so fps stays at 30.
    const std::vector<Case> cases = {
        {"float truncates toward zero", with(required(), "fps", 29.9), [](auto& c) { return c.output.fps == 29; }},
        {"negative float truncates toward zero", with(required(), "intro_s", -2.7),
         [](auto& c) { return c.timing.intro_s == -2; }},
        {"numeric text becomes integer", with(required(), "width", "1280"), [](auto& c) { return c.output.width == 1280; }},
        {"numeric text with fraction", with(required(), "height", " 720.9 "), [](auto& c) { return c.output.height == 720; }},
        {"boolean as integer", with(required(), "crf", true), [](auto& c) { return c.encoding.crf == 1; }},
        {"non-numeric text keeps default", with(required(), "fps", "fast"), [](auto& c) { return c.output.fps == 30; }},
        {"null keeps default", with(required(), "duration_s", nullptr), [](auto& c) { return c.timing.duration_s == 12; }},
        {"list keeps default", with(required(), "hold_s", Json::array({1})), [](auto& c) { return c.timing.hold_s == 5; }},
        {"huge number keeps default", with(required(), "fps", 1e30), [](auto& c) { return c.output.fps == 30; }},
        {"integer into float field", with(required(), "pitch", 55), [](auto& c) { return c.camera.pitch == 55.0; }},
        {"text into float field", with(required(), "rotation", "-12.5"), [](auto& c) { return c.camera.rotation == -12.5; }},
        {"non-zero number is true", with(required(), "show_pins", 2), [](auto& c) { return c.markers.show_pins; }},
        {"zero is false", with(required(), "enable_terrain", 0), [](auto& c) { return !c.map.enable_terrain; }},
        {"zero float is false", with(required(), "glow_enabled", 0.0), [](auto& c) { return !c.effects.glow_enabled; }},
        {"empty text is false", with(required(), "show_overlays", ""), [](auto& c) { return !c.overlays.show; }},
        {"any non-empty text is true", with(required(), "still_frame", "false"), [](auto& c) { return c.still.enabled; }},
        {"empty list is false", with(required(), "cinematic_flyto", Json::array()),
         [](auto& c) { return !c.camera.cinematic_flyto; }},
        {"non-empty list is true", with(required(), "hide_labels", Json::array({0})),
         [](auto& c) { return c.map.hide_labels; }},
        {"null is false", with(required(), "shadow_enabled", nullptr), [](auto& c) { return !c.effects.shadow_enabled; }},
        {"number into text field", with(required(), "light_preset", 3), [](auto& c) { return c.map.light_preset == "3"; }},
        {"non-list keeps list default", with(required(), "photos", "x"),
         [](auto& c) { return c.markers.photos.is_array() && c.markers.photos.empty(); }},
    };
    for (const auto& tc : cases) {
        // The predicate yields a bare bool, so without the trace a failure would not say which row
        // broke.
        SCOPED_TRACE(tc.name);
        EXPECT_TRUE(tc.check(config_from_json(tc.req)));
    }
}

// For sizes, flight time and background opacity a 0 counts as not given, and so do empty texts and
// lists in the rows here. The opacity of 0.1 shows that the rule stops at zero: small values are
// kept, but a fully clear background cannot be asked for with 0.
TEST(ConfigBuild, SharedJobNormalisations) {
    struct Case {
        const char* name;
        Json req;
        std::function<bool(const AnimatorConfig&)> check;
    };
    // Braced values such as {"duration", 5} and {11.5, 47.25} become JSON arrays; Json makes an
    // object only when each element is itself a pair that starts with a string. A colour that is
    // not in # notation falls back to its default, which matters because colours are written into
    // page markup.
    const std::vector<Case> cases = {
        {"tube line style is a solid tube track", with(required(), "line_style", "tube"),
         [](auto& c) { return c.line.style == "solid" && c.line.track_style == "tube"; }},
        {"dashed line stays", with(with(required(), "line_style", "dashed"), "track_style", "tube"),
         [](auto& c) { return c.line.style == "dashed" && c.line.track_style == "tube"; }},
        {"zero background opacity means default", with(required(), "overlay_bg_opacity", 0),
         [](auto& c) { return c.overlays.bg_opacity == 0.55; }},
        {"small background opacity stays", with(required(), "overlay_bg_opacity", 0.1),
         [](auto& c) { return c.overlays.bg_opacity == 0.1; }},
        {"zero sizes mean defaults",
         with(with(with(required(), "photos_size_px", 0), "signs_size_px", 0), "render_scale", 0),
         [](auto& c) { return c.markers.photos_size_px == 48 && c.markers.signs_size_px == 40 && c.markers.render_scale == 1.0; }},
        {"zero flight means default", with(required(), "fly_duration_s", 0),
         [](auto& c) { return c.tours.fly_duration_s == 3.0; }},
        {"empty sign style and colour mean defaults",
         with(with(required(), "signs_style", ""), "signs_color", ""),
         [](auto& c) { return c.markers.signs_style == "callout" && c.markers.signs_color == "#ff6b35"; }},
        {"empty live list keeps defaults", with(required(), "overlay_live_fields", Json::array()),
         [](auto& c) { return c.overlays.live_fields.size() == 3 && c.overlays.live_fields[0] == "dist_done"; }},
        {"given totals list replaces defaults", with(required(), "overlay_totals_fields", {"duration", 5}),
         [](auto& c) { return c.overlays.totals_fields == std::vector<std::string>{"duration"}; }},
        {"empty centre stays unset", with(required(), "override_center", Json::array()),
         [](auto& c) { return !c.camera.override_center; }},
        {"centre pair", with(required(), "override_center", {11.5, 47.25}),
         [](auto& c) { return c.camera.override_center && (*c.camera.override_center)[0] == 11.5 && (*c.camera.override_center)[1] == 47.25; }},
        {"zoom number", with(required(), "override_zoom", 12.5),
         [](auto& c) { return c.camera.override_zoom && *c.camera.override_zoom == 12.5; }},
        {"zoom null stays unset", with(required(), "override_zoom", nullptr), [](auto& c) { return !c.camera.override_zoom; }},
        {"three-digit colour accepted", with(required(), "overlay_bg_color", "#abc"),
         [](auto& c) { return c.overlays.bg_color == "#abc"; }},
        {"script in a colour falls back", with(required(), "line_color", "red;}</style><script>x()</script>"),
         [](auto& c) { return c.line.color == "#ff6b35"; }},
        {"named colour falls back", with(required(), "overlay_text_color", "white"),
         [](auto& c) { return c.overlays.text_color == "#ffffff"; }},
        {"ghost coordinates skip broken entries",
         with(required(), "ghost_gpx_coords", Json::parse(R"([[1,2],[3],"x",[5,"6"]])")),
         [](auto& c) {
             // [3] is too short and "x" is no list, so both are dropped and [5,"6"] moves from
             // index 3 to index 1, its text read as a number. Positions in the result therefore
             // need not match those in the request.
             return c.ghost.gpx_coords.size() == 2 && c.ghost.gpx_coords[1][0] == 5 && c.ghost.gpx_coords[1][1] == 6;
         }},
        {"tours take the line colour when theirs is missing or bad",
         with(with(required(), "line_color", "#123456"), "tracks",
              Json::parse(R"([{"gpx_path":"/a.gpx","name":"A"},{"gpx_path":"/b.gpx","line_color":"bad"},
                               {"gpx_path":"/c.gpx","line_color":"#0f0"}, 7])")),
         [](auto& c) {
             // The entry 7 is no object and is dropped, which leaves three tours. The missing and
             // the bad colour both become the request's own #123456, not the built-in #ff6b35, so
             // the line colour must be settled before the tours get theirs.
             return c.tours.tracks.size() == 3 && c.tours.tracks[0].line_color == "#123456" && c.tours.tracks[0].name == "A" &&
                    c.tours.tracks[1].line_color == "#123456" && c.tours.tracks[2].line_color == "#0f0";
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_TRUE(tc.check(config_from_json(tc.req)));
    }
}

// Every request key reaches its own field and no other: a key read into the
// wrong field, or not read at all, shows as a difference.
TEST(ConfigBuild, EachKeyFillsItsOwnField) {
    // The keys to test come from this dump, so a new field is covered as soon as config_to_json
    // writes it. If it needs a special kind of value, changed() must learn it.
    const Json defaults = config_to_json(AnimatorConfig{});
    // Gives a value that differs from the default and also survives config_from_json unaltered,
    // since the test expects it back exactly. That is why colours get a valid hex value and
    // line_style gets "dashed".
    const auto changed = [](const std::string& key, const Json& v) -> Json {
        if (v.is_boolean()) return !v.get<bool>();
        // Must come before the is_number test, which is true for integers as well; an integer
        // field given 0.5 more would be cut back to its default.
        if (v.is_number_integer()) return v.get<int>() + 1;
        if (v.is_number()) return v.get<double>() + 0.5;
        if (v.is_string()) return key.find("color") != std::string::npos ? "#123456" : key == "line_style" ? "dashed" : "x";
        // From here on the default does not show what a valid value looks like, being an empty
        // list or an unset option, so the key decides.
        if (key == "override_center" || key == "ghost_gpx_coords") return key == "ghost_gpx_coords" ? Json::parse("[[1.0,2.0]]") : Json::parse("[1.0,2.0]");
        if (key == "override_zoom") return 3.5;
        // The entry carries its own line_color, because a missing one would be filled in and the
        // value read back would differ from the one sent.
        if (key == "tracks") return Json::parse(R"([{"gpx_path":"/a.gpx","line_color":"#123456","name":"A"}])");
        if (key.find("fields") != std::string::npos) return Json::array({"speed"});
        return Json::array({{{"a", 1}}});
    };
    for (const auto& [key, value] : defaults.items()) {
        const Json want = changed(key, value);
        // The request holds this single key, not even the required ones, so a difference in
        // another field can come only from it.
        const Json got = config_to_json(config_from_json(Json{{key, want}}));
        for (const auto& [k, v] : got.items()) {
            if (k == key)
                EXPECT_EQ(v, want) << key;
            else
                EXPECT_EQ(v, defaults[k]) << key << " changed " << k;
        }
    }
}

TEST(ConfigBuild, BaseSuppliesDefaultsForMissingKeys) {
    AnimatorConfig base;
    base.camera.pitch = 35.0;
    base.line.width = 4.5;
    base.markers.show_pins = true;
    base.line.color = "#00ff00";
    // Shows both ways back to the base: pitch is missing from the request, and "nope" is no valid
    // colour, so the line gets the base's #00ff00 rather than the built-in default. The given
    // width 6 still beats the base's 4.5.
    AnimatorConfig c = config_from_json(with(with(required(), "line_width", 6), "line_color", "nope"), base);
    EXPECT_EQ(c.camera.pitch, 35.0);
    EXPECT_EQ(c.line.width, 6.0);
    EXPECT_TRUE(c.markers.show_pins);
    EXPECT_EQ(c.line.color, "#00ff00");
}

// A request that is no object is read as one without keys and does not throw. The empty gpx_path
// shows that a missing required field is not reported here either, so callers have to check for
// it.
TEST(ConfigBuild, NonObjectRequestGivesDefaults) {
    AnimatorConfig c = config_from_json(Json::array({1, 2}));
    EXPECT_EQ(c.output.fps, 30);
    EXPECT_TRUE(c.job.gpx_path.empty());
}

TEST(MapStyles, UnknownKeysUseSatellite) {
    struct Case {
        const char* key;
        const char* resolved;
        const char* url;
    };
    // Keys match exactly, case included: "Streets" is unknown and falls back to satellite, as
    // "terrain" does.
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
    // An online style is handed over as its URL text; for "offline" the same function returns the
    // style document itself, as the next test relies on.
    EXPECT_EQ(map_style_value("outdoors"), Json("mapbox://styles/mapbox/outdoors-v12"));
}

namespace {
// Every text of the document that could make the map library fetch
// something: URLs anywhere, and the keys that name remote resources.
void collect_network_refs(const Json& v, const std::string& path, std::vector<std::string>& out) {
    // Goes down through objects and arrays and builds a slash-separated path on the way, so a
    // finding in the first layer starts with /layers/0. The caller passes an empty path for the
    // root.
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& k = it.key();
            // These keys are reported whatever their value, so a reference without a scheme, such
            // as a relative path, is found too.
            if (k == "glyphs" || k == "sprite" || k == "url" || k == "tiles" || k == "imports")
                out.push_back(path + "/" + k);
            // The value is searched even when its key was just reported. A full URL under "url" is
            // thus listed twice, which does no harm as the caller wants an empty list.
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
    // These must be ASSERTs: the next check reads element 0, and indexing past the end of a const
    // Json array is undefined.
    ASSERT_FALSE(style["layers"].empty());
    EXPECT_EQ(style["layers"][0]["type"], "background");
    std::vector<std::string> refs;
    collect_network_refs(style, "", refs);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(refs.empty()) << refs.front();
    // Symbol layers would need glyphs from the network.
    for (const auto& layer : style["layers"]) EXPECT_NE(layer.value("type", ""), "symbol");
    // The compiled-in copy is the resource file, with the world map filled in.
    Json stored = Json::parse(lt::read_file(lt::testing::source_dir() / "resources/map/offline-style.json"));
    // Has to run before stored is changed below: offline_map_style() is the document as it is in
    // the file, without the map data that map_style_value adds.
    EXPECT_EQ(offline_map_style(), stored);
    const Json& world = style["sources"]["world"]["data"];
    ASSERT_EQ(world.value("type", ""), "FeatureCollection");
    std::set<std::string> kinds;
    // The set folds the many features into their distinct kinds, so the comparison fails both on a
    // kind that is absent and on an unexpected one.
    for (const auto& f : world["features"]) kinds.insert(f["properties"]["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::set<std::string>{"land", "border"}));
    // Copies the world data from the style under test into the file's document, so the last
    // comparison covers everything except that data, which the checks above look at separately.
    stored["sources"]["world"]["data"] = world;
    EXPECT_EQ(style, stored);
}
