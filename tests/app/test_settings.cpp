// The settings document: fill-up with defaults, migration, patches, the
// active token, and damaged files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/api.h"
#include "app/paths.h"
#include "app/settings.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using lt::testing::read_text;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

// Each test gets its own support folder.
class SettingsTest : public ::testing::Test {
protected:
    // Starts from the normal computed paths and redirects just two of them, so the other folders
    // in the set still point at their usual places. The fixture's members, api included, are built
    // before SetUp runs, while set_app_paths only takes effect here.
    void SetUp() override {
        auto p = lt::app::compute_app_paths();
        p.app_support = dir.path() / "support";
        p.settings_file = p.app_support / "settings.json";
        lt::app::set_app_paths(p);
    }
    // Writes the raw text past the settings code, so a test can plant content that the code itself
    // would not produce.
    void store(const std::string& text) { write_text(lt::app::app_paths().settings_file, text); }
    // args is the JSON array of positional arguments, so a patch has to be wrapped as
    // Json::array({patch}). The default is a call without arguments.
    Json call(const std::string& m, Json args = Json::array()) { return api.call(m, args); }

    // Members are destroyed in reverse order, so api goes before the folder it has been writing
    // to.
    TempDir dir;
    Api api;
};

}  // namespace

TEST_F(SettingsTest, MissingFileGivesFactoryDefaults) {
    Json s = call("settings_get");
    EXPECT_EQ(s, lt::app::DEFAULT_SETTINGS());
    // Checked after the read: asking for the settings must not create the file.
    EXPECT_FALSE(fs::exists(lt::app::app_paths().settings_file));
    // Pins the number of animator defaults, so adding or removing one means changing this count
    // too.
    EXPECT_EQ(lt::app::DEFAULT_SETTINGS()["animator"].size(), 49u);
}

TEST_F(SettingsTest, StoredSectionIsFilledUpAndOrderKept) {
    store(R"({"zzz_extra": 1, "animator": {"pitch": 30, "timeline_events": [{"t": 1}]}, "window": 7})");
    Json s = call("settings_get");
    EXPECT_EQ(s["animator"]["pitch"], 30);
    // duration_s is not in the stored text, so 12 comes from the defaults while the stored pitch
    // of 30 wins.
    EXPECT_EQ(s["animator"]["duration_s"], 12);
    EXPECT_FALSE(s["animator"].contains("timeline_events"));
    EXPECT_EQ(s["window"], 7);  // a non-object replaces the default section
    // Factory members first, then stored extras.
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    // zzz_extra comes first in the stored text but is expected last, because the result is laid
    // out from the defaults and unknown stored members are appended.
    EXPECT_EQ(keys.front(), "active_module");
    EXPECT_EQ(keys.back(), "zzz_extra");
}

TEST_F(SettingsTest, OldGeotaggerOffsetIsMigrated) {
    // The old fields combine as sign * (hours * 3600 + minutes * 60 + seconds). The first case
    // gives -(3600 + 1800) = -5400. The second reads the text "2" as 7200 and cuts 5.9 down to 5,
    // giving 7205. A sign of 0 or null counts as plus, and a null hour counts as 0, so both of
    // those cases give 60.
    struct Case {
        const char* stored;
        long long expected;
    } cases[] = {
        {R"({"offset_h": 1, "offset_m": 30, "offset_sign": -1})", -5400},
        {R"({"offset_h": "2", "offset_s": 5.9})", 7205},
        {R"({"offset_m": 1, "offset_sign": 0})", 60},
        {R"({"offset_m": 1, "offset_sign": null, "offset_h": null})", 60},
        {R"({"offset_seconds": 12, "offset_h": 1})", 12},  // already migrated: left alone
    };
    for (const auto& c : cases) {
        // The file is rewritten behind the same Api object, so settings_get has to pick up the new
        // content on each pass.
        store(std::string(R"({"geotagger": )") + c.stored + "}");
        Json g = call("settings_get")["geotagger"];
        EXPECT_EQ(g["offset_seconds"], c.expected) << c.stored;
        // The expected value 12 marks the already migrated case, which keeps its old offset_h. A
        // new case that also expects 12 would skip this check.
        if (c.expected != 12) {
            for (auto k : {"offset_h", "offset_m", "offset_s", "offset_sign"}) EXPECT_FALSE(g.contains(k)) << c.stored;
        }
    }
}

TEST_F(SettingsTest, DamagedFilesReadAsDefaultsAndAreReplacedWhole) {
    // The inputs are broken syntax, a top level that is not an object, an empty file, invalid
    // UTF-8, and valid JSON whose offset_h cannot be turned into a number. That last one shows
    // that a failed migration discards the whole document, not just its section.
    for (const char* bad : {"{not json", "[1, 2]", "", "\xff\xfe garbage", R"({"geotagger": {"offset_h": "x"}})"}) {
        store(bad);
        EXPECT_EQ(call("settings_get"), lt::app::DEFAULT_SETTINGS()) << bad;
    }
    // The last damaged text is still on disk here, so the patch is applied on top of the defaults
    // and the full document is written out.
    Json r = call("settings_set", Json::array({Json{{"language", "de"}}}));
    ASSERT_TRUE(r["ok"]);
    Json on_disk = Json::parse(read_text(lt::app::app_paths().settings_file));
    Json expected = lt::app::DEFAULT_SETTINGS();
    expected["language"] = "de";
    // Erasing an absent key does nothing, so the expectation holds whether or not the defaults
    // carry timeline_events.
    expected["animator"].erase("timeline_events");
    EXPECT_EQ(on_disk, expected);
    EXPECT_FALSE(fs::exists(lt::app::app_paths().app_support / "settings.tmp"));
}

TEST_F(SettingsTest, SetPatchesOneValueAndDropsTimelineEvents) {
    // The JSON library turns a braced list of string-and-value pairs into an object, so the inner
    // Json{{...}} is the patch. Json::array keeps the outer list an array of arguments.
    Json r = call("settings_set", Json::array({Json{{"animator", {{"pitch", 30}, {"timeline_events", Json::array({1})}}}}}));
    ASSERT_TRUE(r["ok"]);
    EXPECT_EQ(r["settings"]["animator"]["pitch"], 30);
    EXPECT_FALSE(r["settings"]["animator"].contains("timeline_events"));
    std::string text = read_text(lt::app::app_paths().settings_file);
    EXPECT_EQ(text.find("timeline_events"), std::string::npos);
    // The line break followed by exactly two spaces matches a top-level member only; a member
    // inside a section would be indented further.
    EXPECT_NE(text.find("\n  \"language\": \"auto\""), std::string::npos);  // two-space indent
    // Lists inside a section are replaced whole.
    call("settings_set", Json::array({Json{{"animator", {{"overlay_live_fields", Json::array({"hr"})}}}}}));
    EXPECT_EQ(call("settings_get")["animator"]["overlay_live_fields"], Json::array({"hr"}));
    // The pitch from the first patch survives the second one, since sections are merged key by key
    // even though lists are not.
    EXPECT_EQ(call("settings_get")["animator"]["pitch"], 30);
}

TEST_F(SettingsTest, NonAsciiIsWrittenUnescaped) {
    call("settings_set", Json::array({Json{{"last_gpx_path", "/tmp/Größe—Tour.gpx"}}}));
    std::string text = read_text(lt::app::app_paths().settings_file);
    EXPECT_NE(text.find("Größe—Tour"), std::string::npos);
}

TEST_F(SettingsTest, ResetModule) {
    call("settings_set", Json::array({Json{{"animator", {{"pitch", 10}}}, {"language", "de"}}}));
    Json r = call("settings_reset_module", Json::array({"animator"}));
    ASSERT_TRUE(r["ok"]);
    EXPECT_EQ(r["settings"]["animator"], lt::app::DEFAULT_SETTINGS()["animator"]);
    EXPECT_EQ(r["settings"]["language"], "de");
    // A top-level plain value can be reset by name just like a section.
    EXPECT_TRUE(call("settings_reset_module", Json::array({"language"}))["ok"]);
    EXPECT_EQ(call("settings_get")["language"], "auto");
    EXPECT_EQ(lt::testing::german_answer(call("settings_reset_module", Json::array({"foo"}))), (Json{{"ok", false}, {"error", "Unbekanntes Modul: foo"}}));
}

TEST_F(SettingsTest, ActiveTokenRules) {
    // A token can be configured without being active: "pk.short" and a token under force_osm both
    // count as configured but yield an empty active token. An sk. token counts as neither. The
    // preview keeps the first three characters and the last six, so the 29-character token shows
    // as "pk.…uvwxyz", while the short one shows only its prefix.
    struct Case {
        Json patch;
        std::string active;
        bool configured;
        std::string preview;
    } cases[] = {
        {{{"mapbox_token", ""}}, "", false, ""},
        {{{"mapbox_token", "pk.short"}}, "", true, "pk.…"},
        {{{"mapbox_token", "  pk.abcdefghijklmnopqrstuvwxyz  "}}, "pk.abcdefghijklmnopqrstuvwxyz", true, "pk.…uvwxyz"},
        {{{"mapbox_token", "sk.abcdefghijklmnopqrstuvwxyz"}}, "", false, "sk.…uvwxyz"},
        {{{"mapbox_token", "pk.abcdefghijklmnopqrstuvwxyz"}, {"force_osm", true}}, "", true, "pk.…uvwxyz"},
    };
    for (const auto& c : cases) {
        // The cases share one settings file, so a force_osm left on by an earlier case would make
        // a later token inactive.
        call("settings_set", Json::array({Json{{"force_osm", false}}}));
        call("settings_set", Json::array({c.patch}));
        EXPECT_EQ(call("get_mapbox_token"), c.active) << c.patch.dump();
        Json info = call("mapbox_token_info");
        EXPECT_EQ(info["is_configured"], c.configured) << c.patch.dump();
        EXPECT_EQ(info["is_user_token"], c.configured);
        EXPECT_EQ(info["token_preview"], c.preview) << c.patch.dump();
    }
}

TEST_F(SettingsTest, ConcurrentPatchesAreNotLost) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([this, i] {
            // Every thread patches its own key through the shared Api. If two patches started from
            // the same old document, the later write would drop the earlier key.
            call("settings_set", Json::array({Json{{"extra_" + std::to_string(i), i}}}));
        });
    }
    for (auto& t : threads) t.join();
    Json s = call("settings_get");
    // Indexing a missing key yields null, which differs from i, so a lost patch shows up as a
    // failed comparison.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s["extra_" + std::to_string(i)], i);
}

TEST_F(SettingsTest, SaveFailureLeavesOldFileAndReportsError) {
    call("settings_set", Json::array({Json{{"language", "de"}}}));
    const fs::path file = lt::app::app_paths().settings_file;
    const std::string before = read_text(file);
    {
        // A file-size limit makes the write fail the way a full disk does
        // (root ignores folder permissions).
        struct sigaction ignore {}, old {};
        // SIGXFSZ ends the process by default. With the signal ignored, the oversized write
        // returns an error that the settings code can report.
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        // Only the soft limit is lowered, so it can be raised again without privileges. The full
        // settings document is far longer than 100 bytes.
        small.rlim_cur = 100;
        setrlimit(RLIMIT_FSIZE, &small);
        Json r = call("settings_set", Json::array({Json{{"language", "fr"}}}));
        // The limit covers every file this process writes, so it is lifted before the checks can
        // print anything, and before the default signal action comes back.
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &old, nullptr);
        EXPECT_FALSE(r["ok"]);
        EXPECT_NE(r.value("error", "").find("Schreibfehler"), std::string::npos) << r.dump();
    }
    // A lock file that cannot be opened fails the change before anything is written.
    fs::remove(file.string() + ".lock");
    // A directory under the lock's name cannot be opened for writing, not even by root.
    fs::create_directories(file.string() + ".lock");
    Json r = call("settings_set", Json::array({Json{{"language", "fr"}}}));
    EXPECT_FALSE(r["ok"]);
    fs::remove(file.string() + ".lock");

    // Compared once after both failures, so neither of them may have touched the file.
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(call("settings_get")["language"], "de");
    // Besides settings.json only .lock files may remain, so a leftover temporary file fails here.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().extension(), e.path().filename() == "settings.json" ? ".json" : ".lock") << e.path();
}

TEST_F(SettingsTest, OversizedOrOverlyNestedPatchesAreRefused) {
    // Wraps the number 1 in the given count of objects: nested(2) is {"x":{"x":1}}. Moving v
    // avoids copying the growing value at each level.
    auto nested = [](int levels) {
        Json v = 1;
        for (int i = 0; i < levels; ++i) v = Json{{"x", std::move(v)}};
        return v;
    };
    // In compact form {"big":""} takes 10 bytes around the text. The accepted case is 1048556 + 10
    // = 1048566 bytes, 10 below 1 MiB, and the refused one is 1048576 + 10.
    struct Case {
        const char* what;
        Json patch;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"64 levels", nested(64), nullptr},
        {"65 levels", nested(65), "Einstellungen: Patch ist zu tief verschachtelt (mehr als 64 Ebenen)"},
        // Deeper values are refused where bridge calls are read (parse_json_within).
        {"1000 levels", nested(1000), "Einstellungen: Patch ist zu tief verschachtelt (mehr als 64 Ebenen)"},
        {"just under 1 MiB", Json{{"big", std::string((1 << 20) - 20, 'a')}}, nullptr},
        {"over 1 MiB", Json{{"big", std::string(1 << 20, 'a')}}, "Einstellungen: Patch ist größer als 1 MiB"},
    };
    for (const auto& c : cases) {
        // Taken anew for each case because accepted patches do change the file. A missing file
        // counts as empty text.
        const std::string before = fs::exists(lt::app::app_paths().settings_file)
                                       ? read_text(lt::app::app_paths().settings_file)
                                       : std::string();
        Json r = call("settings_set", Json::array({c.patch}));
        if (!c.error) {
            EXPECT_TRUE(r["ok"]) << c.what << ": " << r.value("error", "");
            continue;
        }
        EXPECT_EQ(lt::testing::german_answer(r), (Json{{"ok", false}, {"error", c.error}})) << c.what;
        const std::string after = fs::exists(lt::app::app_paths().settings_file)
                                      ? read_text(lt::app::app_paths().settings_file)
                                      : std::string();
        EXPECT_EQ(after, before) << c.what;
    }
}

// Run only as a child of TwoProcessesKeepEveryKey: 200 patches with keys of
// its own into the settings file named in the environment.
TEST(SettingsWriterChild, PatchesItsOwnKeys) {
    const auto file = lt::env("LT_TEST_SETTINGS_FILE");
    const auto prefix = lt::env("LT_TEST_SETTINGS_PREFIX");
    // An ordinary run of the whole test program also reaches this test, without the two variables,
    // and must not write anywhere.
    if (!file || !prefix) GTEST_SKIP() << "started by TwoProcessesKeepEveryKey only";
    auto p = lt::app::compute_app_paths();
    p.settings_file = *file;
    lt::app::set_app_paths(p);
    Api api;
    for (int i = 0; i < 200; ++i) {
        Json r = api.call("settings_set", Json::array({Json{{*prefix + std::to_string(i), i}}}));
        ASSERT_TRUE(r["ok"]) << i << ": " << r.dump();
    }
}

TEST_F(SettingsTest, TwoProcessesKeepEveryKey) {
    const fs::path file = lt::app::app_paths().settings_file;
    std::vector<lt::platform::Process> children;
    for (const char* prefix : {"a_", "b_"}) {
        lt::platform::SpawnOptions o;
        // Starts this same test program again. The filter limits the child to the writer test;
        // without it the child would run the spawning test too and start children of its own.
        o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SettingsWriterChild.*"};
        o.env_set = {{"LT_TEST_SETTINGS_FILE", file.string()}, {"LT_TEST_SETTINGS_PREFIX", prefix}};
        o.quiet = true;
        // Both children are started before either is waited for, so their writes can overlap.
        children.push_back(lt::platform::Process::spawn(o));
    }
    // A skipped test also exits with 0, so this alone does not prove that a child wrote anything;
    // the key count below does.
    for (auto& c : children) EXPECT_EQ(c.wait(), 0);
    Json s = call("settings_get");
    // The fallback -1 lies outside 0 to 199, so an absent key counts as missing just like a wrong
    // value. 400 keys are checked.
    int missing = 0;
    for (const char* prefix : {"a_", "b_"})
        for (int i = 0; i < 200; ++i) missing += s.value(prefix + std::to_string(i), -1) != i;
    EXPECT_EQ(missing, 0);
}

TEST_F(SettingsTest, PathsAreAbsoluteSupportFolders) {
    Json p = call("get_paths");
    EXPECT_EQ(p["app_support"], (dir.path() / "support").string());
    for (auto k : {"renders", "backups_photos", "app_support", "drops"}) EXPECT_TRUE(fs::path(p[k].get<std::string>()).is_absolute());
}
