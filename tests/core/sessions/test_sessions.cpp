/*
 * Exercises a session store that lives in one JSON document. A coordinate list is reduced to a
 * short hash, and that hash is the key under which get_or_create_session finds or adds the track's
 * session with its first project. The session and project it returns point into the document
 * passed in, so later edits by the project functions are visible in that same document. Most tests
 * start from an empty document, because loading a file that does not exist yields one. The disk
 * tests use a temporary folder of their own, so no state passes from one test to the next.
 */
#include "core/sessions/sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/digest.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::sessions;
using lt::Json;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

Json coords(int n, double shift = 0.0) {
    Json c = Json::array();
    for (int i = 0; i < n; ++i) c.push_back(Json::array({11.0 + i * 1e-3 + shift, 47.0 + i * 5e-4}));
    return c;
}

// The nested "overlay" is there so that a patch can show whether it merges in depth or replaces
// the whole section. There is no "geotagger" and no "photos" here, so what a new project holds
// under those keys does not come from these defaults.
const Json kDefaults = Json::parse(R"({"animator": {"pitch": 40.0, "overlay": {"a": 0, "b": 2}},
    "tourmap": {"width": 1920}, "heightanim": {"fps": 30}, "render": {"crf": 20}})");

}  // namespace

// The hash is the first 16 hex digits of a SHA-1 over the text "lon,lat;" for each usable point.
// Numbers are rounded to five decimals and then written in their shortest form. Stored sessions
// are found by this value, so a change in the number format would cut existing documents off from
// their tracks.
TEST(TrackHash, DigestOfRoundedShortestNumbers) {
    const Json three = Json::parse("[[10.0, 50.0], [10.001, 50.001], [10.002, 50.0015]]");
    // Whole numbers keep their ".0", and the last point has its semicolon too. Both are part of
    // the digested text.
    EXPECT_EQ(compute_track_hash(three),
              lt::sha1_hex("10.0,50.0;10.001,50.001;10.002,50.0015;").substr(0, 16));
    // Tiny differences vanish in the rounding; the order does not.
    EXPECT_EQ(compute_track_hash(coords(50)), compute_track_hash(coords(50, 0.000004)));
    // The same points in the opposite direction have to count as another track.
    Json reversed = coords(50);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_NE(compute_track_hash(coords(50)), compute_track_hash(reversed));
    // Near zero: exponent form and minus zero; bad entries are skipped.
    EXPECT_EQ(compute_track_hash(Json::parse(R"([[0.00003, -0.000001], [1], "x", [null, 2], ["2.5", 3]])")),
              lt::sha1_hex("3e-05,-0.0;2.5,3.0;").substr(0, 16));
    // 1.000005 lies just above the tie in binary, 1.0000049 below it.
    EXPECT_EQ(compute_track_hash(Json::parse("[[1.000005, 1.0000049]]")), lt::sha1_hex("1.00001,1.0;").substr(0, 16));
    // The length does not depend on the number of points.
    EXPECT_EQ(compute_track_hash(coords(3)).size(), 16u);
}

// Reading is forgiving: whatever is wrong with the file, the caller gets a complete empty document
// and no exception.
TEST(Store, MissingOrDamagedFilesReadEmpty) {
    TempDir dir;
    const Json empty = Json{{"schema", 1}, {"sessions", Json::object()}};
    EXPECT_EQ(load_sessions(dir / "sessions.json"), empty);
    // In turn: JSON that is cut off, a top level that is no object, an object without "sessions",
    // and "sessions" of the wrong type. The third shows that a valid schema number alone is not
    // enough.
    for (const char* text : {"{", "[1]", "{\"schema\": 1}", "{\"sessions\": []}"}) {
        write_text(dir / "sessions.json", text);
        EXPECT_EQ(load_sessions(dir / "sessions.json"), empty) << text;
    }
    // A missing schema does not make a file damaged. It is added behind the existing keys, while
    // the unknown key "extra" and the stored order survive, so loading and saving loses nothing
    // that was written there.
    write_text(dir / "sessions.json", R"({"sessions": {"x": {}}, "extra": true})");
    EXPECT_EQ(load_sessions(dir / "sessions.json").dump(), R"({"sessions":{"x":{}},"extra":true,"schema":1})");
    // Before an update a damaged file is kept aside, not overwritten.
    write_text(dir / "sessions.json", "{ damaged");
    // Unlike load_sessions, this variant moves the damaged file away. A save that follows can then
    // write sessions.json without destroying what might still be recovered by hand.
    EXPECT_EQ(load_sessions_for_update(dir / "sessions.json"), empty);
    EXPECT_FALSE(fs::exists(dir / "sessions.json"));
    // The rest of the new file name is left open here. What counts is that exactly one file with
    // this prefix remains in the folder.
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("sessions.damaged-")) ++kept;
    EXPECT_EQ(kept, 1u);
}

TEST(Store, SaveWritesIndentedUtf8) {
    TempDir dir;
    Json doc = Json{{"schema", 1}, {"sessions", Json{{"h", Json{{"name", "Paß"}}}}}};
    save_sessions(dir / "sessions.json", doc);
    EXPECT_EQ(lt::testing::read_text(dir / "sessions.json"),
              "{\n  \"schema\": 1,\n  \"sessions\": {\n    \"h\": {\n      \"name\": \"Paß\"\n    }\n  }\n}");
}

// Follows one session through four calls with the same hash, first without a track file and then
// with two different ones. The later calls must find the session again and add to it, not start a
// new one.
TEST(Sessions, CreateWithoutPathThenWithPath) {
    TempDir dir;
    Json doc = load_sessions(dir / "sessions.json");
    const Json c = coords(800);
    const std::string hash = compute_track_hash(c);
    // Without a path there is no file name to use, so the name is made from the number of points
    // and the snapshot path stays empty.
    auto [s, p] = get_or_create_session(doc, hash, c, std::nullopt, dir / "sessions", kDefaults);
    EXPECT_EQ((*s)["name"], "Track (800 Punkte)");
    EXPECT_EQ((*s)["gpx_snapshot_path"], "");
    EXPECT_EQ((*s)["stats"]["n_points"], 800);
    EXPECT_GT((*s)["stats"]["distance_m"].get<long long>(), 0);
    EXPECT_EQ((*p)["name"], "Standard");
    EXPECT_EQ((*p)["animator"], kDefaults["animator"]);
    // These two sections are missing from the defaults, yet they exist in the project with an
    // empty value of the right type. Readers can rely on an object and an array here.
    EXPECT_EQ((*p)["geotagger"], Json::object());
    EXPECT_EQ((*p)["photos"], Json::array());
    EXPECT_TRUE((*p)["id"].get<std::string>().starts_with("proj_"));
    // That is the prefix "proj_" with 5 characters and 8 more behind it.
    EXPECT_EQ((*p)["id"].get<std::string>().size(), 13u);
    // Json keeps the order of insertion, so the order in which the session is built is also the
    // order in the saved file. A reordered or added key fails here.
    std::vector<std::string> keys;
    for (const auto& [k, v] : s->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"track_hash", "name", "created_at", "last_active_at", "gpx_filenames_seen",
                                              "gpx_snapshot_path", "stats", "active_project_id", "projects"}));

    write_text(dir / "tracks" / "Runde.gpx", "<gpx/>");
    write_text(dir / "tracks" / "copy.gpx", "<gpx/>");
    // The id is copied out because p points into the document, which the next call may change.
    const std::string first_id = (*p)["id"];
    auto [s2, p2] = get_or_create_session(doc, hash, c, dir / "tracks" / "Runde.gpx", dir / "sessions", kDefaults);
    // The name given at creation stays, although a file name is known by now. A session without a
    // snapshot does receive one, recorded relative with the folder's name in front and named after
    // the hash, not after the file.
    EXPECT_EQ((*s2)["name"], "Track (800 Punkte)");
    EXPECT_EQ((*s2)["gpx_snapshot_path"], "sessions/" + hash + ".gpx");
    EXPECT_TRUE(fs::exists(dir / "sessions" / (hash + ".gpx")));
    EXPECT_EQ((*p2)["id"], first_id);
    // The same track under a second name, then under the first one again. Names are listed once
    // each in the order they were first seen, so three calls with a path leave two entries.
    get_or_create_session(doc, hash, c, dir / "tracks" / "copy.gpx", dir / "sessions", kDefaults);
    get_or_create_session(doc, hash, c, dir / "tracks" / "Runde.gpx", dir / "sessions", kDefaults);
    EXPECT_EQ(doc["sessions"][hash]["gpx_filenames_seen"], Json::array({"Runde.gpx", "copy.gpx"}));
}

// The stored distance is a real one whatever the coordinates: positions
// off the earth (1e308 once stored -9223372036854775808) and entries that
// do not convert are skipped with their pairs.
TEST(Sessions, StatisticsSkipPositionsOffTheEarth) {
    // The coordinates are kept as text so that a failing case can be shown through SCOPED_TRACE
    // just as it was written.
    struct Case {
        const char* coords;
        long long distance_m;
    };
    // In the fourth case the first pair spans 0.1 degrees of latitude, which is 11119 m. The
    // entries with 200 and "x" take the pairs on both sides of them out, and the gap is not
    // bridged: joining 47.2 to 47.3 would double the result. Half the equator on a sphere of 6371
    // km radius is 20015086.8 m, so the expected 20015087 also shows that the sum is rounded and
    // not cut.
    const Case cases[] = {
        {"[[11.5, 47.1], [1e308, 47.2]]", 0},
        {"[[1e308, 1e308], [-1e308, -1e308]]", 0},
        {"[[-1.7976931348623157e308, 0], [1.7976931348623157e308, 0], [0, 90.5]]", 0},
        {"[[11.5, 47.1], [11.5, 47.2], [200, 47.2], [11.5, 47.2], [\"x\", 0], [11.5, 47.3]]", 11119},
        {"[[0, 0], [180, 0]]", 20015087},
        // A route continued across the date line, as the route tools write it.
        {"[[179.9, 0], [180.1, 0], [180.3, 0]]", 44478},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coords);
        Json doc = Json::parse(R"({"schema": 1, "sessions": {}})");
        const Json coords_json = Json::parse(c.coords);
        const std::string hash = compute_track_hash(coords_json);
        // No track file is given, so no copy is due and the sessions folder need not exist.
        auto [s, p] = get_or_create_session(doc, hash, coords_json, std::nullopt, fs::path("/nonexistent"), kDefaults);
        // The point count is the length of the input, including entries that the distance leaves
        // out.
        EXPECT_EQ((*s)["stats"]["n_points"], coords_json.size());
        EXPECT_EQ((*s)["stats"]["distance_m"].get<long long>(), c.distance_m);
    }
}

// A session named after its file takes the name without the extension. The snapshot is tried again
// on a later call as long as the copy is missing.
TEST(Sessions, NamedAfterTheFileAndSnapshotRetried) {
    TempDir dir;
    Json doc = load_sessions(dir / "sessions.json");
    const Json c = coords(2);
    const std::string hash = compute_track_hash(c);
    // The file does not exist yet: the copy fails, the path is recorded anyway.
    auto [s, p] = get_or_create_session(doc, hash, c, dir / "Tour 3.gpx", dir / "sessions", kDefaults);
    EXPECT_EQ((*s)["name"], "Tour 3");
    EXPECT_EQ((*s)["gpx_snapshot_path"], "sessions/" + hash + ".gpx");
    EXPECT_FALSE(fs::exists(dir / "sessions" / (hash + ".gpx")));
    write_text(dir / "Tour 3.gpx", "<gpx/>");
    // The path was already recorded by the failed attempt, so a recorded path is no proof that the
    // copy exists. The presence of the file has to decide, or the snapshot would be missing for
    // good.
    get_or_create_session(doc, hash, c, dir / "Tour 3.gpx", dir / "sessions", kDefaults);
    EXPECT_TRUE(fs::exists(dir / "sessions" / (hash + ".gpx")));
}

// The steps build on each other: three projects are made and then deleted one by one, with the
// active id checked on the way. At no point may the active id name a project that is gone.
TEST(Projects, CreateDuplicateRenameDelete) {
    TempDir dir;
    Json doc = load_sessions(dir / "sessions.json");
    const Json c = coords(10);
    // The session is a reference into doc, so doc has to outlive it and the project functions
    // below change doc directly.
    Json& s = *get_or_create_session(doc, compute_track_hash(c), c, std::nullopt, dir.path(), kDefaults).first;
    const std::string standard = s["active_project_id"];

    // With a known source id the new project takes over its settings, and creating it also makes
    // it the active one.
    Json& copy = create_project(s, "Kopie", kDefaults, standard);
    // Ids are kept as strings of their own, because the project references point into an object
    // that later insertions and deletions change.
    const std::string copy_id = copy["id"];
    EXPECT_NE(copy_id, standard);
    EXPECT_EQ(s["active_project_id"], copy_id);
    EXPECT_EQ(s["projects"][copy_id]["animator"], s["projects"][standard]["animator"]);
    // Later patches to one leave the other alone.
    ASSERT_TRUE(update_project_settings(s, copy_id, "animator", Json{{"pitch", 60}}));
    EXPECT_EQ(s["projects"][standard]["animator"]["pitch"], 40.0);
    // An unknown source is a project from the defaults.
    const std::string fresh = create_project(s, "Neu", kDefaults, "proj_nothere")["id"];
    // The active project at this moment has a pitch of 60, so 40 shows that an unknown source does
    // not fall back to the active one.
    EXPECT_EQ(s["projects"][fresh]["animator"]["pitch"], 40.0);

    // Renaming reports through its result whether the id was found.
    EXPECT_TRUE(rename_project(s, fresh, "Winter"));
    EXPECT_FALSE(rename_project(s, "proj_x", "Winter"));
    EXPECT_EQ(s["projects"][fresh]["name"], "Winter");

    // Deleting a non-active project keeps the active one.
    EXPECT_TRUE(set_active_project(s, copy_id));
    // A refused id leaves the active one as it was, which the next deletion confirms by returning
    // copy_id.
    EXPECT_FALSE(set_active_project(s, "proj_x"));
    // The result is the project that is active after the deletion, not the deleted one.
    EXPECT_EQ(delete_project(s, fresh, kDefaults)["id"], copy_id);
    // Deleting the active one activates the first remaining in stored order.
    EXPECT_EQ(delete_project(s, copy_id, kDefaults)["id"], standard);
    EXPECT_EQ(s["active_project_id"], standard);
    // An unknown id changes nothing.
    EXPECT_EQ(delete_project(s, "proj_x", kDefaults)["id"], standard);
    // The last one gives way to a fresh "Standard".
    Json& last = delete_project(s, standard, kDefaults);
    // A session does not run out of projects. The replacement gets a new id, so an old reference
    // to the deleted project cannot match it by accident.
    EXPECT_EQ(last["name"], "Standard");
    EXPECT_NE(last["id"], standard);
    EXPECT_EQ(s["projects"].size(), 1u);
    EXPECT_EQ(s["active_project_id"], last["id"]);
}

TEST(Projects, Patches) {
    // The session is built by hand so that the stored values are known, among them a "tourmap"
    // that is a number and not an object.
    Json s = Json{{"active_project_id", "p"},
                  {"projects", Json{{"p", Json{{"id", "p"}, {"created_at", "2024"}, {"animator", kDefaults["animator"]},
                                              {"tourmap", 5}}}}}};
    // Objects are merged level by level: {"a": 0, "b": 2} patched with {"a": 1} gives {"a": 1,
    // "b": 2}. A plain replacement would lose "b".
    EXPECT_TRUE(update_project_settings(s, "p", "animator", Json{{"overlay", Json{{"a", 1}}}}));
    EXPECT_EQ(s["projects"]["p"]["animator"]["overlay"], (Json{{"a", 1}, {"b", 2}}));
    // Merging needs an object on both sides. Here the stored value is the number 40.0, so the
    // patch takes its place.
    EXPECT_TRUE(update_project_settings(s, "p", "animator", Json{{"pitch", Json{{"x", 1}}}}));
    EXPECT_EQ(s["projects"]["p"]["animator"]["pitch"], (Json{{"x", 1}}));
    EXPECT_TRUE(update_project_settings(s, "p", "tourmap", Json{{"w", 1}}));  // a non-object section starts anew
    EXPECT_EQ(s["projects"]["p"]["tourmap"], (Json{{"w", 1}}));
    // Without a section name the patch goes to the project itself. Its id and creation time are
    // protected there, since the id is also the key under which the project is stored.
    EXPECT_TRUE(update_project_settings(s, "p", std::nullopt, Json{{"id", "x"}, {"created_at", "y"}, {"photos", {1}}}));
    EXPECT_EQ(s["projects"]["p"]["id"], "p");
    EXPECT_EQ(s["projects"]["p"]["created_at"], "2024");
    EXPECT_EQ(s["projects"]["p"]["photos"], Json::array({1}));
    // The project had no such key at the start, so the patches have put it there.
    EXPECT_TRUE(s["projects"]["p"].contains("modified_at"));
    // An unknown project is reported even when the patch is empty.
    EXPECT_FALSE(update_project_settings(s, "q", "animator", Json::object()));
}

// The stored order is c, a, b, d. The entry without a creation time comes first, a and b share a
// second and keep their stored order, and c is the latest. An unstable sort could swap a and b
// from one run to the next.
TEST(Projects, ListSortedByCreationStableWithinASecond) {
    Json s = Json::parse(R"({"active_project_id": "b", "projects": {
        "c": {"id": "c", "name": "C", "created_at": "2024-05-02T00:00:00+00:00"},
        "a": {"id": "a", "name": "", "created_at": "2024-05-01T00:00:00+00:00"},
        "b": {"id": "b", "name": "B", "created_at": "2024-05-01T00:00:00+00:00"},
        "d": {"id": "d", "name": "D"}}})");
    const Json list = list_projects(s);
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "b", "c"}));
    // An empty name is shown as "?" in the list, so an entry has something to display.
    EXPECT_EQ(list[1]["name"], "?");
    EXPECT_TRUE(list[2]["is_active"].get<bool>());
    EXPECT_FALSE(list[0]["is_active"].get<bool>());
}
