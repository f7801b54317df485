// The settings tables: the factory document, the interface's module
// defaults and the job bounds come from them, and their render parameters
// are the renderers' own.
#include "app/setting_tables.h"

#include <gtest/gtest.h>

#include <set>

#include "app/api.h"
#include "app/api_tourmap.h"
#include "app/settings.h"
#include "core/animator/config.h"
#include "support/testing.h"

using namespace lt::app;
using lt::Json;

namespace {

struct Named {
    const char* name;
    const SettingTable* table;
};
std::vector<Named> all_tables() {
    return {{"document", &document_settings()}, {"window", &window_settings()},
            {"render", &render_settings()},     {"geotagger", &geotagger_settings()},
            {"animator", &animator_settings()}, {"tourmap", &tourmap_settings()},
            {"heightanim", &heightanim_settings()}};
}

// Keys of a module the route renderers do not read: the interface's own
// values and the output file's name.
const std::set<std::string> INTERFACE_ONLY = {"camera_follow_inertia_pct", "last_save_dir", "keyframes_enabled",
                                              "preview_full_track",        "preview_show_kf_pins", "timeline_anchor_v",
                                              "output_name"};

}  // namespace

// A default of the wrong type would be written into the settings file as
// such (40 instead of 40.0) and read back by the interface as another kind.
TEST(SettingTables, EveryDefaultHasItsTypeAndEveryKeyIsOnce) {
    for (const auto& t : all_tables()) {
        std::set<std::string> keys;
        for (const auto& row : *t.table) {
            EXPECT_TRUE(has_setting_type(row, row.value)) << t.name << "." << row.key << " = " << row.value.dump();
            EXPECT_TRUE(keys.insert(row.key).second) << t.name << "." << row.key << " twice";
        }
    }
    EXPECT_EQ(section_of(animator_settings()).size(), 49u);
    EXPECT_EQ(section_of(tourmap_settings()).size(), 25u);
    EXPECT_EQ(section_of(heightanim_settings()).size(), 13u);
}

// The route modules' values are request keys of the renderer: a key the
// configuration does not know would be stored and offered but never
// rendered.
TEST(SettingTables, RouteModuleKeysAreRequestKeys) {
    const Json request_keys = lt::animator::config_to_json(lt::animator::AnimatorConfig{});
    for (const SettingTable* t : {&animator_settings(), &tourmap_settings(), &render_settings()}) {
        for (const auto& row : *t) {
            if (INTERFACE_ONLY.count(row.key)) continue;
            EXPECT_TRUE(request_keys.contains(row.key)) << row.key;
        }
    }
    // Where a module keeps the record's default, the table says the same.
    // The modules keep video_language "auto", which the bridge resolves; the
    // record's own default is German.
    const std::set<std::string> own = {"width", "height", "pitch", "line_width", "show_pins",
                                       "overlay_elevation_enabled", "codec", "crf", "video_language"};
    for (const SettingTable* t : {&animator_settings(), &tourmap_settings()}) {
        for (const auto& row : *t) {
            if (INTERFACE_ONLY.count(row.key) || own.count(row.key)) continue;
            EXPECT_EQ(row.value, request_keys[row.key]) << row.key;
        }
    }
}

TEST(SettingTables, TheDocumentIsMadeOfTheSections) {
    const Json& d = DEFAULT_SETTINGS();
    EXPECT_EQ(d["animator"], section_of(animator_settings()));
    EXPECT_EQ(d["tourmap"], section_of(tourmap_settings()));
    EXPECT_EQ(d["heightanim"], section_of(heightanim_settings()));
    EXPECT_EQ(d["render"], section_of(render_settings()));
    // Stored order: the single values, then the sections.
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
              (std::vector<std::string>{"window", "render", "animator", "geotagger", "tourmap", "heightanim"}));
    // A new 4K video in the interface, a 1920 × 1080 one from a bare request.
    EXPECT_EQ(d["animator"]["width"], 3840);
    EXPECT_EQ(lt::animator::AnimatorConfig{}.output.width, 1920);
}

// The interface gets every key a module takes, stored or not, with the
// values a render would use for it.
TEST(SettingTables, InterfaceDefaultsComeFromTheBridge) {
    Api api;
    const Json r = api.call("settings_module_defaults");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["animator"], defaults_of(animator_settings()));
    EXPECT_EQ(r["animator"]["line_style"], "solid");  // not stored, still offered
    EXPECT_EQ(r["tourmap"]["override_center"], nullptr);
    EXPECT_EQ(r["heightanim"]["trim_end"], 1.0);
    // The tour map starts from its own table.
    const auto cfg = tourmap_config_from_request(Json::object());
    EXPECT_EQ(cfg.camera.pitch, r["tourmap"]["pitch"].get<double>());
    EXPECT_EQ(cfg.line.width, r["tourmap"]["line_width"].get<double>());
}

TEST(SettingTables, BoundsFollowTheTables) {
    // Sizes before the rate before durations, whatever order the request has.
    const Json req = {{"intro_s", -1}, {"fps", 0}, {"height", 5}};
    EXPECT_EQ(request_limits_fault(animator_settings(), req),
              std::optional<std::string>("Ungültige Bildgröße oder Bildrate (height = 5): Breite und Höhe 16 bis 8192 "
                                         "Pixel, 1 bis 120 Bilder pro Sekunde."));
    EXPECT_NE(request_limits_fault(animator_settings(), {{"intro_s", -1}})->find("Ungültige Dauer (intro_s"),
              std::string::npos);
    // A still has no frame rate or duration to check.
    EXPECT_EQ(request_limits_fault(tourmap_settings(), {{"fps", 0}, {"duration_s", -4}}), std::nullopt);
    EXPECT_EQ(request_limits_fault(heightanim_settings(), {{"intro_s", -1}}), std::nullopt);
    EXPECT_EQ(setting_bounds("hold_s"), &JOB_SECONDS_BOUNDS);
    EXPECT_EQ(setting_bounds("pitch"), nullptr);
    EXPECT_EQ(job_value_fault("pitch", "x"), std::nullopt);
}
