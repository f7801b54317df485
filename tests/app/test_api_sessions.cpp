// Sessions, projects and the user's own defaults through the bridge.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/api.h"
#include "app/paths.h"
#include "app/settings.h"
#include "core/sessions/sessions.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using namespace lt::testing;

namespace {

// A straight line of n points. The shift moves its longitudes, which makes it a different track
// with a different hash.
Json coords(int n, double shift = 0.0) {
    Json c = Json::array();
    for (int i = 0; i < n; ++i) c.push_back(Json::array({11.0 + i * 1e-3 + shift, 47.0 + i * 5e-4}));
    return c;
}

// Changes go through the bridge, and stored() reads the sessions file again on each call. The
// tests can thus compare what was answered with what really reached the disk.
class Sessions : public ::testing::Test {
protected:
    Api api;
    void SetUp() override {
        // The error code swallows the case of a missing file, so a test begins without sessions or
        // settings whichever ran before.
        std::error_code ec;
        fs::remove(lt::app::app_paths().sessions_file, ec);
        fs::remove(lt::app::app_paths().settings_file, ec);
    }
    Json call(const std::string& method, Json args = Json::array()) { return api.call(method, args); }
    Json stored() { return lt::sessions::load_sessions(lt::app::app_paths().sessions_file); }
    // An empty path opens a track by its coordinates alone, with no GPX file behind it.
    Json open(const Json& c, const std::string& path = "") {
        Json r = call("session_open_for_track", Json::array({c, path}));
        EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
        return r;
    }
};

}  // namespace

TEST_F(Sessions, OpeningATrack) {
    EXPECT_EQ(call("session_open_for_track", Json::array({coords(1), ""}))["error"], "Track zu kurz für Session-Hash");
    EXPECT_EQ(call("session_open_for_track", Json::array({nullptr}))["error"], "Track zu kurz für Session-Hash");
    // A refused track must not leave an empty sessions file behind.
    EXPECT_FALSE(fs::exists(lt::app::app_paths().sessions_file));

    TempDir dir;
    write_text(dir / "Runde.gpx", "<gpx/>");
    const Json first = open(coords(20), (dir / "Runde.gpx").string());
    const std::string hash = first["track_hash"];
    // Compared as a whole, so the session in the answer holds these four members and no others.
    // The name is the stem of the file, and the snapshot path is relative.
    EXPECT_EQ(first["session"],
              (Json{{"track_hash", hash},
                    {"name", "Runde"},
                    {"stats", stored()["sessions"][hash]["stats"]},
                    {"gpx_snapshot_path", "sessions/" + hash + ".gpx"}}));
    EXPECT_EQ(first["active_project"]["name"], "Standard");
    EXPECT_EQ(first["active_project"]["animator"], lt::app::DEFAULT_SETTINGS()["animator"]);
    EXPECT_EQ(first["projects"].size(), 1u);
    EXPECT_TRUE(fs::exists(lt::app::app_paths().sessions_gpx_dir / (hash + ".gpx")));

    const Json before = stored()["sessions"][hash];
    // The pause is longer than a second, so that even a stamp in whole seconds changes between the
    // two opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Opened without the file this time. The hash is the same, so it depends on the points and not
    // on the path.
    const Json second = open(coords(20));
    EXPECT_EQ(second["track_hash"], hash);
    EXPECT_EQ(second["active_project"], first["active_project"]);
    Json after = stored()["sessions"][hash];
    EXPECT_NE(after["last_active_at"], before["last_active_at"]);
    // With the old stamp put back, the comparison shows that nothing else changed: the name and
    // the snapshot survive an open that had no path.
    after["last_active_at"] = before["last_active_at"];
    EXPECT_EQ(after, before);
    // Opening a track does not make it show up as the active one here.
    EXPECT_EQ(call("session_get_active"), (Json{{"ok", true}, {"active", nullptr}}));
}

TEST_F(Sessions, ProjectOperations) {
    const Json opened = open(coords(10));
    const std::string hash = opened["track_hash"];
    const std::string standard = opened["active_project"]["id"];

    // An empty name becomes "Standard", and an empty third argument means that no project is
    // copied. The new project is active at once.
    Json r = call("session_create_project", Json::array({hash, "", ""}));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["active_project"]["name"], "Standard");
    const std::string second = r["active_project"]["id"];
    EXPECT_EQ(r["projects"].size(), 2u);

    r = call("session_create_project", Json::array({hash, "Kopie", standard}));
    const std::string copy = r["active_project"]["id"];
    EXPECT_EQ(call("session_list_projects", Json::array({hash}))["active_project_id"], copy);

    r = call("session_set_active_project", Json::array({hash, second}));
    EXPECT_EQ(r["active_project"]["id"], second);
    EXPECT_EQ(call("session_set_active_project", Json::array({hash, "proj_x"}))["error"], "Projekt nicht gefunden");
    // The failed switch above left the active project as it was.
    EXPECT_EQ(call("session_list_projects", Json::array({hash}))["active_project_id"], second);

    r = call("session_rename_project", Json::array({hash, copy, ""}));
    ASSERT_TRUE(r["ok"].get<bool>());
    // Renaming to nothing stores "?", unlike creating, which falls back to "Standard".
    EXPECT_EQ(stored()["sessions"][hash]["projects"][copy]["name"], "?");
    EXPECT_EQ(call("session_rename_project", Json::array({hash, "proj_x", "a"}))["error"], "Projekt nicht gefunden");

    // An unknown id deletes nothing and is no failure.
    r = call("session_delete_project", Json::array({hash, "proj_x"}));
    ASSERT_TRUE(r["ok"].get<bool>());
    EXPECT_EQ(r["active_project"]["id"], second);
    EXPECT_EQ(r["projects"].size(), 3u);
    // Deleting the active project makes another one active. Of the two that remain it is the first
    // one, not the newer copy.
    r = call("session_delete_project", Json::array({hash, second}));
    EXPECT_EQ(r["active_project"]["id"], standard);

    // One argument list serves the six methods. The project id is a real one from another session,
    // so the unknown session must be what is reported.
    for (const char* method : {"session_list_projects", "session_set_active_project", "session_create_project",
                               "session_rename_project", "session_delete_project", "session_update_project_settings"})
        EXPECT_EQ(call(method, Json::array({"0123456789abcdef", standard, "x", Json::object()}))["error"],
                  "Session nicht gefunden")
            << method;
    // Called apart from the loop because its third argument is the patch itself.
    EXPECT_EQ(call("session_update_project_root", Json::array({"0123456789abcdef", standard, Json::object()}))["error"],
              "Session nicht gefunden");
}

TEST_F(Sessions, Patches) {
    const Json opened = open(coords(10));
    const std::string hash = opened["track_hash"], id = opened["active_project"]["id"];
    Json r = call("session_update_project_settings",
                  Json::array({hash, id, "geotagger", Json{{"photos", Json::array({"a.jpg"})}, {"offset_seconds", 30},
                                                          {"photo_paths", 1}, {"loaded_photos", 2}}}));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const Json g = stored()["sessions"][hash]["projects"][id]["geotagger"];
    EXPECT_EQ(g["offset_seconds"], 30);
    // The photo lists are filtered out of a module patch, while the other keys of the same patch
    // are stored.
    for (const char* key : {"photos", "photo_paths", "loaded_photos"}) EXPECT_FALSE(g.contains(key)) << key;

    // At the root the rule is different: photos is accepted, but the id cannot be replaced, since
    // it is also the key the project is stored under.
    r = call("session_update_project_root", Json::array({hash, id, Json{{"id", "x"}, {"photos", Json::array({1, 2})}}}));
    ASSERT_TRUE(r["ok"].get<bool>());
    const Json p = stored()["sessions"][hash]["projects"][id];
    EXPECT_EQ(p["id"], id);
    EXPECT_EQ(p["photos"], Json::array({1, 2}));
    // An empty module patches the root.
    call("session_update_project_settings", Json::array({hash, id, "", Json{{"note", "x"}}}));
    EXPECT_EQ(stored()["sessions"][hash]["projects"][id]["note"], "x");

    EXPECT_EQ(call("session_update_project_settings", Json::array({hash, "proj_x", "animator", Json::object()}))["error"],
              "Projekt nicht gefunden");
    // 70 nested arrays are refused, and the patch then leaves no trace in the stored project.
    Json deep = 1;
    for (int i = 0; i < 70; ++i) deep = Json::array({deep});
    r = call("session_update_project_root", Json::array({hash, id, Json{{"deep", deep}}}));
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_FALSE(stored()["sessions"][hash]["projects"][id].contains("deep"));
}

// A track's snapshot copy is written under a temporary name carrying the
// process id; the copy of an open that was killed goes at the next open,
// one of a running process stays.
TEST_F(Sessions, OpeningRemovesSnapshotCopiesOfEndedProcesses) {
    const pid_t child = ::fork();
    // The child leaves by _exit, so it runs no exit handlers and does not flush the test output it
    // inherited.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Once waited for, the child is fully gone and its id names no process. Without the wait it
    // would linger as a zombie and could still look alive.
    const fs::path dir = lt::app::app_paths().sessions_gpx_dir;
    fs::create_directories(dir);
    const fs::path dead = dir / ("0123abcd.gpx." + std::to_string(child) + ".1.tmp");
    // Carries the id of this test process, which is certainly running, so this copy must stay.
    const fs::path live = dir / ("0123abcd.gpx." + std::to_string(::getpid()) + ".9.tmp");
    write_text(dead, std::string(4096, 'x'));
    write_text(live, "x");

    TempDir tracks;
    write_text(tracks / "Runde.gpx", "<gpx/>");
    open(coords(20), (tracks / "Runde.gpx").string());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
}

TEST_F(Sessions, OwnDefaults) {
    EXPECT_EQ(call("get_user_defaults_info"), (Json{{"ok", true}, {"has_custom", false}, {"modules", Json::array()}}));
    const Json old = open(coords(10));
    const std::string hash = old["track_hash"], id = old["active_project"]["id"];

    // From a project: its module sections without the track's own keys.
    call("session_update_project_settings",
         Json::array({hash, id, "animator",
                      Json{{"pitch", 55}, {"timeline_events", Json::array({1})}, {"render_start_anchor", 0.2},
                           {"not_a_setting", 1}}}));
    // The project is the source here. What is saved is limited to keys the settings know, so pitch
    // stays while the timeline, the start anchor and the unknown key are dropped.
    Json r = call("save_user_defaults", Json::array({hash, id}));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["modules"], Json::array({"animator", "geotagger", "tourmap", "heightanim"}));
    const Json ud = lt::app::load_settings()["user_defaults"];
    EXPECT_EQ(ud["animator"]["pitch"], 55);
    EXPECT_FALSE(ud["animator"].contains("timeline_events"));
    EXPECT_FALSE(ud["animator"].contains("render_start_anchor"));
    EXPECT_FALSE(ud["animator"].contains("not_a_setting"));
    EXPECT_FALSE(ud["geotagger"].contains("last_photos_dir"));

    // A new track starts from them; the old one keeps its values.
    lt::app::update_settings([](Json& d) { d["user_defaults"] = Json{{"animator", Json{{"pitch", 55}}}}; });
    // The shift makes this another track, so a new session with a new project is created.
    const Json fresh = open(coords(10, 1.0));
    EXPECT_EQ(fresh["active_project"]["animator"]["pitch"], 55);
    // Own defaults are laid over the factory ones value by value: fps and the whole tourmap
    // section were not set and come from the factory.
    EXPECT_EQ(fresh["active_project"]["animator"]["fps"], lt::app::DEFAULT_SETTINGS()["animator"]["fps"]);
    EXPECT_EQ(fresh["active_project"]["tourmap"], lt::app::DEFAULT_SETTINGS()["tourmap"]);
    EXPECT_EQ(call("session_list_projects", Json::array({hash}))["projects"].size(), 1u);

    r = call("get_user_defaults_info");
    EXPECT_EQ(r, (Json{{"ok", true}, {"has_custom", true}, {"modules", Json::array({"animator"})}}));
    EXPECT_EQ(call("reset_user_defaults")["had_custom"], true);
    // A second reset finds nothing to remove and is no failure.
    EXPECT_EQ(call("reset_user_defaults")["had_custom"], false);

    // Without a project the settings document is the source, window and render included.
    r = call("save_user_defaults", Json::array({"", ""}));
    EXPECT_EQ(r["modules"], Json::array({"window", "render", "animator", "geotagger", "tourmap", "heightanim"}));
}

// Storing or removing own defaults changes only that member of the file as
// stored: the factory defaults are not pinned into it, so a value the user
// never set follows the defaults of a later version.
TEST_F(Sessions, OwnDefaultsTouchOnlyTheirMemberOfTheStoredFile) {
    const fs::path file = lt::app::app_paths().settings_file;
    // A sparse file with one setting changed and one key of the user's own. Both must come through
    // unchanged, and no defaults may be written beside them.
    write_text(file, R"({"language": "de", "animator": {"pitch": 30}, "mine": [1]})");
    // Hides the fixture's method of the same name: here it means the settings file as it stands,
    // without the defaults that loading adds.
    const auto stored = [&] { return Json::parse(read_text(file)); };
    const Json before = stored();
    ASSERT_TRUE(call("save_user_defaults", Json::array({"", ""}))["ok"].get<bool>());
    Json after = stored();
    // The source was the loaded (full) document, so the stored defaults are full.
    EXPECT_EQ(after["user_defaults"]["animator"]["pitch"], 30);
    EXPECT_EQ(after["user_defaults"]["animator"]["fps"], lt::app::DEFAULT_SETTINGS()["animator"]["fps"]);
    // Without the new member the document must equal the one from before, which would fail if
    // loaded defaults had been written back.
    after.erase("user_defaults");
    EXPECT_EQ(after, before);

    EXPECT_TRUE(call("reset_user_defaults")["had_custom"].get<bool>());
    EXPECT_EQ(stored(), before);

    // Without a file, a reset makes one that holds nothing else.
    fs::remove(file);
    // There was nothing to reset, yet the file is written, as an empty object.
    EXPECT_FALSE(call("reset_user_defaults")["had_custom"].get<bool>());
    EXPECT_EQ(stored(), Json::object());
}

TEST_F(Sessions, DamagedSettingsAreNotOverwritten) {
    write_text(lt::app::app_paths().settings_file, "{ not json");
    for (const char* method : {"save_user_defaults", "reset_user_defaults", "get_user_defaults_info"}) {
        SCOPED_TRACE(method);
        const Json r = call(method, Json::array({"", ""}));
        EXPECT_FALSE(r["ok"].get<bool>());
        EXPECT_NE(r["error"].get<std::string>().find("parse error"), std::string::npos) << r.dump();
        // The broken text is still there byte for byte, so the user can repair it by hand.
        EXPECT_EQ(read_text(lt::app::app_paths().settings_file), "{ not json");
    }
    // The failed answer still carries has_custom, so a reader of that member gets a plain false.
    EXPECT_EQ(call("get_user_defaults_info")["has_custom"], false);
    // Project defaults fall back to the factory values.
    EXPECT_EQ(open(coords(5))["active_project"]["animator"], lt::app::DEFAULT_SETTINGS()["animator"]);
}

// Calls from several threads and from two processes at once lose nothing.
TEST_F(Sessions, ConcurrentChangesAreKept) {
    const std::string hash = open(coords(10))["track_hash"];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // A bridge per thread, so keeping the changes cannot depend on a lock inside one Api
            // object. Reading, changing and writing the file has to be one step for them together.
            Api own;
            for (int i = 0; i < 10; ++i)
                own.call("session_create_project", Json::array({hash, "t" + std::to_string(t) + "-" + std::to_string(i), ""}));
        });
    // Joined before counting, and before the child processes start.
    for (auto& th : threads) th.join();
    // One project from opening plus 4 threads with 10 each: 1 + 40 = 41. A lost update would show
    // as a smaller number.
    EXPECT_EQ(stored()["sessions"][hash]["projects"].size(), 41u);

    // The child processes get the same home and data folder, so they work on the same sessions
    // file as this test.
    const std::map<std::string, std::string> env = {{"HOME", lt::env("HOME").value_or("")},
                                                    {"XDG_DATA_HOME", lt::env("XDG_DATA_HOME").value_or("")}};
    auto child_loop = [&](int c) {
        for (int i = 0; i < 8; ++i) {
            // The call command takes its arguments as JSON, so strings carry their own quotes.
            auto r = lt::platform::run_capture({(binary_dir() / "lumotrek").string(), "call", "session_create_project",
                                                "\"" + hash + "\"", "\"p" + std::to_string(c) + "\"", "\"\""},
                                               std::chrono::seconds(60), env);
            EXPECT_EQ(r.code, 0) << r.err;
        }
    };
    // Each thread starts its eight processes one after another, so up to two compete for the file
    // at a time.
    std::thread a(child_loop, 1), b(child_loop, 2);
    a.join();
    b.join();
    // 41 from before plus 2 times 8 gives 57.
    EXPECT_EQ(stored()["sessions"][hash]["projects"].size(), 57u);
}
