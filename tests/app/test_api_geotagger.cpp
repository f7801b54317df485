/*
 * Drives the geotagger's bridge methods by name with JSON arguments, on real JPEG files and a
 * generated track in a temporary folder. The usual path is to load a track, register photos, match
 * them and hand the match records back to the write job. Registration and the write job work in
 * the background, so the tests poll until they end before reading results or files. Photos and
 * track stay in the fixture's bridge object between calls, while the backup folder belongs to the
 * program's paths and is emptied before each test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/api.h"
#include "app/geotagger.h"
#include "app/paths.h"
#include "app/shutdown.h"
#include "core/exif/exiftool.h"
#include "base/logger.h"
#include "base/message_json.h"
#include "core/exif/fixtures.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using lt::app::app_paths;
using lt::testing::read_text;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

// 61 points one minute apart from 10:00 UTC, heading north-east in steps
// small enough that every minute has its own position.
std::string track_gpx() {
    std::string s =
        "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><name>Runde</name><trkseg>\n";
    char buf[256];
    for (int i = 0; i <= 60; ++i) {
        // The point index is also the minute after 10:00, which later checks rely on: i = 20 is
        // 10:20:00, and i = 60 carries into the hour as 11:00:00.
        std::snprintf(buf, sizeof buf,
                      "<trkpt lat=\"%.7f\" lon=\"%.7f\"><ele>%d</ele><time>2024-05-01T%02d:%02d:00Z</time></trkpt>\n",
                      47.0 + i * 0.001234567, 11.0 + i * 0.000765432, 500 + i, 10 + i / 60, i % 60);
        s += buf;
    }
    return s + "</trkseg></trk></gpx>\n";
}

// Sets the capture time alone, in EXIF's colon form. With no offset tag the photo does not say
// which zone its clock was in, so the tests have to supply or derive it.
lt::testing::ExifTags shot_at(const std::string& exif_time) { return {{"Exif.Photo.DateTimeOriginal", exif_time}}; }

// Shared setup for the bridge tests: a fresh temporary folder with the track file in it, a new
// bridge object, and helpers that create photos and wait for background work.
class Geotagger : public ::testing::Test {
protected:
    void SetUp() override {
        lt::exif::_skip_orphan_sweep();
        lt::app::create_startup_folders(app_paths());
        lt::logger::setup_logging(app_paths().app_support);
        // This folder lies outside the test's temporary folder, so archives of an earlier test
        // would otherwise still be there when archives() is expected to be empty.
        fs::remove_all(app_paths().backups_dir);
        fs::create_directories(app_paths().backups_dir);
        track_ = dir_ / "runde.gpx";
        write_text(track_, track_gpx());
    }

    // `args` is the array of positional arguments. A method that takes a list therefore needs that
    // list wrapped once more, as in [[path, path]].
    Json call(const std::string& m, Json args = Json::array()) { return api_.call(m, args); }

    // Photos shot at 12:MM:00 camera time (UTC+2, no offset tag) for the given minutes.
    std::vector<std::string> make_photos(const std::vector<int>& minutes, const std::string& prefix = "IMG ") {
        std::vector<std::string> out;
        for (int m : minutes) {
            char name[64], t[32];
            // The name is the prefix and the two-digit minute, so the same prefix and minute give
            // the same file again. Tests that need more photos than there are minutes use a second
            // prefix.
            std::snprintf(name, sizeof name, "%s%02d.jpg", prefix.c_str(), m);
            std::snprintf(t, sizeof t, "2024:05:01 12:%02d:00", m);
            const fs::path p = dir_ / name;
            lt::testing::make_jpeg(p, shot_at(t));
            out.push_back(p.string());
        }
        return out;
    }

    // Polls until the metadata pass is no longer running and returns the last reply. Passing null
    // claims no known paths, so that reply holds the results of the whole pass. After 60 seconds
    // it gives up and returns what it has, leaving the failure to the caller's checks.
    Json wait_thumbs() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Json r = call("geotagger_poll_thumbs", Json::array({nullptr}));
        while (r["progress"].value("running", false) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            r = call("geotagger_poll_thumbs", Json::array({nullptr}));
        }
        return r;
    }

    // Waits for `completed` and not for `running` to turn false: after a cancel `running` can
    // already be false while the job's thread has yet to finish. On a timeout the unfinished
    // status is returned.
    Json wait_write() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        Json s = call("geotagger_write_status");
        while (!s.value("completed", false) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s = call("geotagger_write_status");
        }
        return s;
    }

    // Lists every entry of the backup folder without filtering, so a half-written archive left
    // behind would show up too.
    std::vector<fs::path> archives() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(app_paths().backups_dir)) out.push_back(e.path());
        return out;
    }

    // Declared before api_ and so destroyed after it: the bridge object first waits for its
    // threads, and the folder they work in goes afterwards.
    TempDir dir_;
    fs::path track_;
    Api api_;
};

// Returns the entry names as a set, since their order in the archive does not matter. An archive
// that cannot be opened gives an empty set, which fails the caller's comparison.
std::set<std::string> zip_entries(const fs::path& archive) {
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    std::set<std::string> names;
    if (!za) return names;
    // The name pointers belong to the open archive; inserting them makes string copies that
    // outlive zip_close.
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.insert(zip_get_name(za, i, 0));
    zip_close(za);
    return names;
}

}  // namespace

// Follows three photos through the whole workflow and reads the result back from the files
// themselves, not just from the job's status.
TEST_F(Geotagger, RegisterMatchWriteWithBackup) {
    ASSERT_TRUE(call("geotagger_load_gpx", Json::array({track_.string()}))["ok"].get<bool>());
    // The prefix starts with a dash and holds spaces, both kinds of quote and an umlaut. Such
    // names break wherever a path is taken for an option or pasted into a command unquoted.
    auto photos = make_photos({5, 20, 59}, "-IMG 'ä\" ");
    // Noise that registration must pass over: a duplicate, a file of another
    // kind, a missing file and a named pipe posing as a video.
    write_text(dir_ / "notes.txt", "x");
    // Opening a named pipe for reading blocks until a writer appears, so a registration that tried
    // to read this one would hang.
    ASSERT_EQ(mkfifo((dir_ / "clip.mp4").c_str(), 0600), 0);
    Json paths = Json::array();
    for (const auto& p : photos) paths.push_back(p);
    paths.push_back(photos[0]);
    paths.push_back((dir_ / "notes.txt").string());
    paths.push_back((dir_ / "gone.jpg").string());
    paths.push_back((dir_ / "clip.mp4").string());
    const Json reg = call("geotagger_register_photos", Json::array({paths}));
    ASSERT_TRUE(reg["ok"].get<bool>()) << reg.dump();
    // Seven paths went in; the repeated photo and the three unusable entries are dropped without
    // making the call fail.
    EXPECT_EQ(reg["added"], 3);
    EXPECT_EQ(reg["photos"].size(), 3u);

    const Json polled = wait_thumbs();
    EXPECT_EQ(polled["progress"]["done"], 3);
    EXPECT_EQ(polled["deltas"].size(), 3u);
    // The time is the camera's own clock reading without a zone; the conversion to UTC happens in
    // the match.
    EXPECT_EQ(polled["deltas"][photos[1]]["photo_time"], "2024-05-01T12:20:00");
    // Paths already known to the interface are not sent again.
    EXPECT_EQ(call("geotagger_poll_thumbs", Json::array({Json::array({photos[0], photos[1]})}))["deltas"].size(), 1u);

    // Camera at UTC+2 and 30 s behind: 12:20:00 + 30 s - 2 h = 10:20:30,
    // nearer to the 10:20 point than to 10:21 only because of the tie rule.
    const Json m = call("geotagger_match", Json::array({30.0, 600.0, 120.0}));
    ASSERT_TRUE(m["ok"].get<bool>()) << m.dump();
    ASSERT_EQ(m["matches"].size(), 3u);
    // 10:20:30 is 30 s from both neighbours, and the earlier point wins the tie.
    EXPECT_EQ(m["matches"][1]["track_index"], 20);
    EXPECT_EQ(m["matches"][1]["matched_time_utc"], "2024-05-01T10:20:30+00:00");
    // The sign is track point minus photo: 10:20:00 - 10:20:30 = -30 s. Choosing the later point
    // would give +30.
    EXPECT_DOUBLE_EQ(m["matches"][1]["time_delta_s"].get<double>(), -30.0);
    // The last photo lands on 10:59:30, still before the track's end at 11:00:00.
    EXPECT_TRUE(m["matches"][2]["in_range"].get<bool>());

    // The match records go back unchanged; `true` asks for a backup archive before the first photo
    // is touched.
    const Json started = call("geotagger_start_write", Json::array({m["matches"], true}));
    ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
    EXPECT_EQ(started["total"], 3);
    const Json st = wait_write();
    EXPECT_TRUE(st["completed"].get<bool>());
    EXPECT_EQ(st["done"], 3) << st.dump();
    EXPECT_TRUE(st["errors"].empty()) << st.dump();
    EXPECT_FALSE(st["from_drops"].get<bool>());

    // The expected point for each photo equals its minute, because the extra 30 s is a tie every
    // time and the earlier point is taken.
    const int idx[] = {5, 20, 59};
    for (size_t i = 0; i < photos.size(); ++i) {
        const double lat = std::stod(lt::testing::exiftool_value(photos[i], "GPSLatitude"));
        const double lon = std::stod(lt::testing::exiftool_value(photos[i], "GPSLongitude"));
        // A millionth of a degree of latitude is about 11 cm, while neighbouring points differ by
        // more than a thousandth, so being off by one point cannot pass.
        EXPECT_NEAR(lat, 47.0 + idx[i] * 0.001234567, 1e-6);
        EXPECT_NEAR(lon, 11.0 + idx[i] * 0.000765432, 1e-6);
    }
    // The stamp is the photo's corrected UTC time with its 30 seconds, neither the track point's
    // 10:20:00 nor the camera's 12:20:00.
    EXPECT_EQ(lt::testing::exiftool_value(photos[1], "GPSTimeStamp"), "10:20:30");
    EXPECT_EQ(lt::testing::exiftool_value(photos[1], "GPSDateStamp"), "2024:05:01");
    ASSERT_TRUE(st["backup_path"].is_string());
    // Comparing whole sets also shows that the entries are bare file names without folders and
    // that nothing else was packed.
    EXPECT_EQ(zip_entries(st["backup_path"].get<std::string>()),
              (std::set<std::string>{fs::path(photos[0]).filename().string(), fs::path(photos[1]).filename().string(),
                                     fs::path(photos[2]).filename().string()}));

    // The photos now carry a position: a second write leaves them out.
    Json with_gps = m["matches"];
    // The match was made before the write, so its records still lack the position; it is filled in
    // by hand. The job goes by this member, and the made-up values 1.0 and 2.0 are enough to leave
    // a photo out.
    for (auto& x : with_gps) x["existing_gps"] = Json{{"lat", 1.0}, {"lon", 2.0}, {"alt", nullptr}};
    const Json none = call("geotagger_start_write", Json::array({with_gps, false}));
    EXPECT_FALSE(none["ok"].get<bool>());
    EXPECT_EQ(none["error"], "Keine Fotos zum Schreiben");
    EXPECT_EQ(none["skipped_existing"], 3);
}

// The command line registers without thumbnails: the pass reads every
// photo's metadata (on several threads) and makes no thumbnail.
TEST_F(Geotagger, RegisterWithoutPreviewsReadsMetadataOnly) {
    std::vector<int> minutes;
    // Minutes 0, 5, ... 55: each photo has its own time, so a result credited to the wrong path by
    // one of the threads would be noticed.
    for (int m = 0; m < 12; ++m) minutes.push_back(m * 5);
    const auto photos = make_photos(minutes);
    Json paths = Json::array();
    for (const auto& p : photos) paths.push_back(p);
    // The second argument `false` turns the thumbnails off.
    ASSERT_TRUE(call("geotagger_register_photos", Json::array({paths, false}))["ok"].get<bool>());
    const Json polled = wait_thumbs();
    EXPECT_EQ(polled["progress"]["done"], 12);
    ASSERT_EQ(polled["deltas"].size(), 12u);
    for (size_t i = 0; i < photos.size(); ++i) {
        const Json& d = polled["deltas"][photos[i]];
        EXPECT_EQ(d["photo_time"], fmt::format("2024-05-01T12:{:02d}:00", minutes[i])) << photos[i];
        EXPECT_TRUE(d["thumb"].is_null() || d["thumb"] == "") << photos[i];
    }
}

// A backup that was asked for and fails must stop the job before the first photo, both in the
// background job and in the direct call.
TEST_F(Geotagger, FailingBackupChangesNoPhoto) {
    const auto photos = make_photos({1, 2, 3});
    Json matches = Json::array();
    std::vector<std::string> before;
    for (const auto& p : photos) {
        // The job needs just these records, so no track is loaded and no match is run.
        matches.push_back(Json{{"path", p}, {"lat", 47.1}, {"lon", 11.1}, {"alt", 5.0},
                               {"matched_time_utc", "2024-05-01T10:01:00+00:00"}, {"existing_gps", nullptr}});
        before.push_back(read_text(p));
    }
    // The backup folder cannot be made: a file stands where its parent should be.
    auto paths = app_paths();
    const auto saved = paths;
    write_text(dir_ / "blocker", "x");
    // A folder cannot be created beneath a regular file, whatever the user's rights, so the
    // failure does not depend on who runs the test.
    paths.backups_dir = dir_ / "blocker" / "_backups_photos";
    lt::app::set_app_paths(paths);
    const Json started = call("geotagger_start_write", Json::array({matches, true}));
    const Json st = wait_write();
    // The direct call comes after wait_write, since it would be refused while the background job
    // is still running.
    const Json sync = call("geotagger_write", Json::array({matches, true}));
    // The paths are global, so they are put back before the first ASSERT: a failing one returns
    // from the test at once and would leave the bad folder to later tests.
    lt::app::set_app_paths(saved);
    // The start itself succeeds because the backup is made inside the job; its failure shows in
    // the status, as one error for the whole job and not one per photo.
    ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
    EXPECT_EQ(st["done"], 0);
    ASSERT_EQ(st["errors"].size(), 1u) << st.dump();
    EXPECT_EQ(st["errors"][0].get<std::string>().rfind("Backup fehlgeschlagen: ", 0), 0u);
    EXPECT_FALSE(sync["ok"].get<bool>());
    for (size_t i = 0; i < photos.size(); ++i) EXPECT_EQ(read_text(photos[i]), before[i]) << photos[i];
}

TEST_F(Geotagger, CancelRefuseAndVanishedPhotos) {
    std::vector<int> minutes;
    // Sixty photos here and twenty more with another prefix make 80, enough work for the job to be
    // still running when the next calls arrive.
    for (int i = 0; i < 60; ++i) minutes.push_back(i);
    auto photos = make_photos(minutes, "a");
    for (const auto& p : make_photos({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, "b"))
        photos.push_back(p);
    Json matches = Json::array();
    for (const auto& p : photos)
        matches.push_back(Json{{"path", p}, {"lat", 47.1}, {"lon", 11.1}, {"matched_time_utc", nullptr}});
    EXPECT_EQ(call("geotagger_write_cancel")["error"], "Kein laufender Vorgang");

    ASSERT_TRUE(call("geotagger_start_write", Json::array({matches, false}))["ok"].get<bool>());
    // While one job runs, both a second start and the direct call are refused. The replies are
    // collected first and checked after the job has ended, so that the cancel comes early.
    const Json busy = call("geotagger_start_write", Json::array({matches, false}));
    const Json busy_sync = call("geotagger_write", Json::array({matches, false}));
    const Json cancel = call("geotagger_write_cancel");
    const Json st = wait_write();
    EXPECT_EQ(busy["error"], "Schreibvorgang läuft bereits");
    EXPECT_EQ(busy_sync["error"], "Schreibvorgang läuft bereits");
    EXPECT_TRUE(cancel["ok"].get<bool>());
    // Fewer than 80 written shows that the cancel took effect before the end; how many were
    // written depends on timing.
    EXPECT_LT(st["done"].get<int>(), 80);
    EXPECT_FALSE(st["running"].get<bool>());

    // Cancelled during the backup: no archive, nothing written.
    ASSERT_TRUE(call("geotagger_start_write", Json::array({matches, true}))["ok"].get<bool>());
    call("geotagger_write_cancel");
    const Json st2 = wait_write();
    // When the cancel lands is a matter of timing, so these checks apply just to a job that
    // reports itself cancelled.
    if (st2.value("cancelled", false)) {
        EXPECT_EQ(st2["done"], 0);
        EXPECT_TRUE(archives().empty());
    }

    // A photo that vanished and a read-only one: per-photo errors, the rest written.
    fs::remove(photos[0]);
    // The folder loses its write permission and the photos keep theirs, so no new file can be
    // created beside them.
    fs::permissions(dir_.path(), fs::perms::owner_write, fs::perm_options::remove);
    const Json started = call("geotagger_start_write", Json::array({Json::array({matches[0], matches[1]}), false}));
    const Json st3 = wait_write();
    // Restored before any ASSERT can leave the test, since the temporary folder could not be
    // emptied without it.
    fs::permissions(dir_.path(), fs::perms::owner_write, fs::perm_options::add);
    ASSERT_TRUE(started["ok"].get<bool>());
    // Permissions do not bind every user (root writes anyway), so the second photo may fail or
    // succeed; either way each photo counts exactly once. The vanished one accounts for the
    // minimum of one skipped.
    EXPECT_EQ(st3["errors"].size() + st3["done"].get<size_t>(), 2u) << st3.dump();
    EXPECT_GE(st3["skipped"].get<int>(), 1);
}

// Registering again replaces the running metadata pass but keeps the photos already registered.
TEST_F(Geotagger, ReRegisteringStopsTheEarlierPass) {
    std::vector<int> minutes;
    for (int i = 0; i < 30; ++i) minutes.push_back(i);
    const auto first = make_photos(minutes, "a");
    const auto second = make_photos({45}, "b");
    Json a = Json::array(), b = Json::array({second[0]});
    for (const auto& p : first) a.push_back(p);
    call("geotagger_register_photos", Json::array({a}));
    call("geotagger_register_photos", Json::array({b}));
    const Json r = wait_thumbs();
    // Only the second pass counts and reports.
    EXPECT_EQ(r["progress"]["total"], 1);
    EXPECT_EQ(r["progress"]["done"], 1);
    ASSERT_EQ(r["deltas"].size(), 1u) << r.dump();
    EXPECT_TRUE(r["deltas"].contains(second[0]));
    // Gives a straggler of the first pass time to report; if its result were counted, `done` would
    // no longer be 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(call("geotagger_poll_thumbs", Json::array({nullptr}))["progress"]["done"], 1);
    // 30 photos of the first call plus 1 of the second: stopping a pass drops no photo.
    EXPECT_EQ(call("geotagger_get_state")["photos"].size(), 31u);
    EXPECT_EQ(call("geotagger_remove_photos", Json::array({Json::array({second[0]})}))["removed"], 1);
    ASSERT_TRUE(call("geotagger_clear")["ok"].get<bool>());
    EXPECT_FALSE(call("geotagger_get_state")["has_state"].get<bool>());
}

// Closing the window flags the pass and the write job at once; the bridge
// object waits for their threads when it goes.
TEST_F(Geotagger, ClosingTheWindowFlagsThePassAndTheWriteJob) {
    std::vector<int> minutes;
    for (int i = 0; i < 40; ++i) minutes.push_back(i);
    const auto photos = make_photos(minutes);
    Json paths = Json::array(), matches = Json::array();
    for (const auto& p : photos) {
        paths.push_back(p);
        matches.push_back(Json{{"path", p}, {"lat", 47.1}, {"lon", 11.1}, {"matched_time_utc", nullptr}});
    }
    // The write first: its start stops a running pass.
    ASSERT_TRUE(call("geotagger_start_write", Json::array({matches, false}))["ok"].get<bool>());
    ASSERT_TRUE(call("geotagger_register_photos", Json::array({paths}))["ok"].get<bool>());
    // Sets the flags and returns without waiting for the job, which is why the status can be
    // checked for `running` false and `cancel` true before wait_write.
    lt::app::stop_background_workers(api_);
    const Json st = call("geotagger_write_status");
    EXPECT_FALSE(st["running"].get<bool>()) << st.dump();
    EXPECT_TRUE(st["cancel"].get<bool>()) << st.dump();
    EXPECT_FALSE(call("geotagger_poll_thumbs", Json::array({nullptr}))["progress"]["running"].get<bool>());
    // The job still ends as usual, before its next photo.
    EXPECT_TRUE(wait_write()["completed"].get<bool>());
}

TEST(GeotaggerPaths, InsideFolderByComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    // A name that merely begins alike (_drops2) is outside, and so is the folder itself. ".." is
    // resolved first, which turns /s/_drops/../y.jpg into /s/y.jpg, and a trailing slash on the
    // folder changes nothing.
    const Case cases[] = {
        {"/s/_drops/a/x.jpg", "/s/_drops", true},  {"/s/_drops2/x.jpg", "/s/_drops", false},
        {"/s/_drops", "/s/_drops", false},         {"/s/_drops/../y.jpg", "/s/_drops", false},
        {"/s/_drops/x.jpg", "/s/_drops/", true},   {"/s/other/x.jpg", "/s/_drops", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lt::app::is_inside_folder(c.path, c.folder), c.inside) << c.path;
}

// Covers the methods that work on folders: collecting photos, finding a track nearby and copying
// the tagged files out.
TEST_F(Geotagger, FolderScanTrackSearchAndExport) {
    fs::create_directories(dir_ / "trip/a/b/c");
    fs::create_directories(dir_ / "sibling");
    for (const char* p : {"trip/x.jpg", "trip/a/y.jpg", "trip/a/b/photo.jpg", "trip/a/b/c/photo.jpg"})
        lt::testing::make_jpeg(dir_ / p);
    Json r = call("geotagger_load_photos_from_folder", Json::array({(dir_ / "trip").string(), true}));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    // The four photos lie zero to three folders below "trip", and the scan with subfolders adds
    // three of them.
    EXPECT_EQ(r["added"], 3);
    r = call("geotagger_load_photos_from_folder", Json::array({(dir_ / "trip").string(), false}));
    EXPECT_EQ(r["added"], 0);  // x.jpg is registered already
    EXPECT_EQ(call("geotagger_load_photos_from_folder", Json::array({(dir_ / "nix").string()}))["ok"], false);

    // A GPX of the folder itself comes first, even when the parent's is newer.
    write_text(dir_ / "trip/own.GPX", "<gpx/>");
    write_text(dir_ / "sibling/far.gpx", "<gpx/>");
    const auto now = fs::file_time_type::clock::now();
    // Five hours older than the other two, so sorting by time alone would put it last.
    fs::last_write_time(dir_ / "trip/own.GPX", now - std::chrono::hours(5));
    const Json near = call("geotagger_find_gpx_near", Json::array({(dir_ / "trip").string()}));
    ASSERT_TRUE(near["ok"].get<bool>()) << near.dump();
    ASSERT_EQ(near["matches"].size(), 3u) << near.dump();
    // The order is by place: the folder's own track (its upper-case extension counts too), then
    // the parent's, then the one in a sibling folder.
    EXPECT_EQ(near["matches"][0]["name"], "own.GPX");
    EXPECT_EQ(near["matches"][1]["name"], "runde.gpx");
    EXPECT_EQ(near["matches"][2]["name"], "far.gpx");

    // Export: onto itself is skipped, an existing target is replaced.
    fs::create_directories(dir_ / "out");
    write_text(dir_ / "out/x.jpg", "old");
    const std::string src = (dir_ / "trip/x.jpg").string();
    // Each entry names a source and the file name wanted in the target folder. The name is cut to
    // its last component, so "../trip/x.jpg" cannot lead out of the folder, and an empty name
    // falls back to the source's own.
    const Json ex = call("geotagger_export_tagged",
                         Json::array({Json::array({Json{{"src", src}, {"name", "x.jpg"}},
                                                   Json{{"src", src}, {"name", "../trip/x.jpg"}},
                                                   Json{{"src", (dir_ / "out/x.jpg").string()}, {"name", ""}}}),
                                      (dir_ / "out").string()}));
    ASSERT_TRUE(ex["ok"].get<bool>()) << ex.dump();
    EXPECT_EQ(ex["exported"], 2);  // x.jpg, then the base name of "../trip/x.jpg" again
    EXPECT_EQ(ex["skipped"], 1);   // out/x.jpg onto itself
    EXPECT_EQ(read_text(dir_ / "out/x.jpg"), read_text(src));
    const Json self = call("geotagger_export_tagged",
                           Json::array({Json::array({Json{{"src", src}, {"name", "x.jpg"}}}), (dir_ / "trip").string()}));
    // Copying a file onto itself could empty it, so a target that is the source counts as skipped.
    EXPECT_EQ(self["skipped"], 1);
    EXPECT_EQ(call("geotagger_export_tagged", Json::array({Json::array(), (dir_ / "nix").string()}))["error"],
              "Kein gültiger Zielordner");
}

// Checks the track's summary, the lookup of a point on it and the clock offset worked out from one
// photo whose place is known.
TEST_F(Geotagger, TrackMethods) {
    EXPECT_EQ(call("geotagger_match")["error"], "Track noch nicht geladen");
    // Longitude comes first here, as in the `coords` pairs, whereas
    // geotagger_compute_offset_from_reference below takes latitude first.
    EXPECT_EQ(call("geotagger_track_point_at", Json::array({11.0, 47.0}))["error"], "Kein Track geladen");
    const Json t = call("geotagger_load_gpx", Json::array({track_.string()}));
    ASSERT_TRUE(t["ok"].get<bool>()) << t.dump();
    EXPECT_EQ(t["name"], "Runde");
    EXPECT_EQ(t["n_points"], 61);
    EXPECT_EQ(t["time_start"], "2024-05-01T10:00:00+00:00");
    // 8.9 km: 9 started kilometres, 450 points wanted, all 61 kept.
    EXPECT_EQ(t["coords"].size(), 61u);
    // Exactly on the fourth vertex (as the map has it).
    const Json at = call("geotagger_track_point_at", Json::array({t["coords"][3][0], t["coords"][3][1]}));
    // An exact zero can be expected because the query repeats the very numbers the load returned.
    EXPECT_EQ(at["dist_m"], 0.0);
    EXPECT_EQ(at["time"], "2024-05-01T10:03:00+00:00");
    const auto photos = make_photos({10});
    call("geotagger_register_photos", Json::array({Json::array({photos[0]})}));
    // The capture time is read by the background pass, and without it the offset could not be
    // computed.
    wait_thumbs();
    // Clicked at minute 12's point; camera showed 12:10 (local): -2 h + 120 s.
    const Json off = call("geotagger_compute_offset_from_reference",
                          Json::array({photos[0], 47.0 + 12 * 0.001234567, 11.0 + 12 * 0.000765432}));
    ASSERT_TRUE(off["ok"].get<bool>()) << off.dump();
    // The point's time 10:12:00 minus the camera's 12:10:00 is -1 h 58 min, or -7080 s. The result
    // holds the zone and the clock error together.
    EXPECT_DOUBLE_EQ(off["offset_seconds"].get<double>(), -7080.0);
    EXPECT_EQ(off["human"], "-1h 58m");
    // A path that was never registered gets the same answer as a photo without a capture time.
    EXPECT_EQ(call("geotagger_compute_offset_from_reference", Json::array({"/nix.jpg", 47, 11}))["error"],
              "Foto hat keine EXIF-Zeit");
}

// Tracks in other formats reach the geotagger through the import cache.
TEST_F(Geotagger, TrackInAnotherFormat) {
    const fs::path geojson = dir_ / "runde.geojson";
    // Three positions with elevation and no times: a track loads without them.
    write_text(geojson,
               R"({"type":"Feature","properties":{"name":"Runde"},"geometry":{"type":"LineString",)"
               R"("coordinates":[[11.0,47.0,500],[11.001,47.001,501],[11.002,47.002,502]]}})");
    const Json t = call("geotagger_load_gpx", Json::array({geojson.string()}));
    ASSERT_TRUE(t["ok"].get<bool>()) << t.dump();
    EXPECT_EQ(t["n_points"], 3);
    // This file was never created; the call must answer with ok false and not throw.
    EXPECT_EQ(call("geotagger_load_gpx", Json::array({(dir_ / "kaputt.fit").string()}))["ok"], false);
}

// The interface reads these records by key and the command line prints
// them: which members a record carries, and in which order, stay as they are.
TEST_F(Geotagger, RecordShapes) {
    // Collects the member names in the record's own order. Comparing them, or the dumped text, is
    // meaningful because lt::Json keeps members in the order they were added.
    auto keys = [](const Json& j) {
        std::vector<std::string> out;
        for (const auto& [k, v] : j.items()) out.push_back(k);
        return out;
    };
    using Keys = std::vector<std::string>;
    // Before the first job the status lacks skipped_existing and from_drops; both appear in the
    // finished job's record further down.
    EXPECT_EQ(call("geotagger_write_status").dump(),
              R"({"running":false,"total":0,"done":0,"current_name":null,"current_path":null,"errors":[],)"
              R"("skipped":0,"backup_path":null,"completed":false,"cancel":false})");
    EXPECT_EQ(call("geotagger_get_state").dump(),
              R"({"ok":true,"has_state":false,"photos":[],"thumb_progress":{"total":0,"done":0,"running":false}})");

    const auto photos = make_photos({7, 8});
    const Json reg = call("geotagger_register_photos", Json::array({Json::array({photos[0]})}));
    ASSERT_EQ(reg["photos"].size(), 1u) << reg.dump();
    // The record right after registration: path, name and the two kind flags are set, and whatever
    // must be read from the file is still null or false.
    const Json fresh = Json{{"path", photos[0]},   {"name", fs::path(photos[0]).filename().string()},
                            {"is_raw", false},     {"is_video", false},
                            {"photo_time", nullptr}, {"existing_gps", nullptr},
                            {"thumb", nullptr},    {"camera", nullptr},
                            {"tz_known", false},   {"tz_minutes", nullptr}};
    // Compared as text, so the order of the members counts, as does the difference between null
    // and absent.
    EXPECT_EQ(reg.dump(), Json({{"ok", true}, {"photos", Json::array({fresh})}, {"added", 1}, {"warning", nullptr}}).dump());

    const Json polled = wait_thumbs();
    EXPECT_EQ(keys(polled), (Keys{"ok", "deltas", "progress"}));
    EXPECT_EQ(polled["progress"].dump(), R"({"total":1,"done":1,"running":false})");
    const Json& result = polled["deltas"][photos[0]];
    // A result leaves out path, name and kind, because `deltas` is keyed by path and the interface
    // has the rest from registration.
    EXPECT_EQ(keys(result), (Keys{"photo_time", "existing_gps", "thumb", "camera", "tz_known", "tz_minutes"}));
    EXPECT_EQ(result["photo_time"], "2024-05-01T12:07:00");
    EXPECT_EQ(result["thumb"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
    const Json state = call("geotagger_get_state");
    EXPECT_EQ(keys(state), (Keys{"ok", "has_state", "photos", "thumb_progress"}));
    // The pass fills in the values of the registered record without adding or moving a member.
    EXPECT_EQ(keys(state["photos"][0]), keys(fresh));
    EXPECT_EQ(state["photos"][0]["photo_time"], "2024-05-01T12:07:00");

    // Loaded at once: another order, and no camera.
    const Json loaded = call("geotagger_load_photos", Json::array({Json::array({photos[1]})}));
    ASSERT_EQ(loaded["photos"].size(), 1u) << loaded.dump();
    EXPECT_EQ(keys(loaded), (Keys{"ok", "photos"}));
    EXPECT_EQ(keys(loaded["photos"][0]),
              (Keys{"path", "name", "photo_time", "existing_gps", "thumb", "is_raw", "is_video", "tz_known",
                    "tz_minutes"}));
    // The state equals the loaded list, so the photo registered earlier is gone: this method
    // replaces the workspace where registering adds to it.
    EXPECT_EQ(call("geotagger_get_state")["photos"], loaded["photos"]);

    // A finished job adds what a start puts in place.
    const Json match = Json{{"path", photos[1]}, {"lat", 47.5}, {"lon", 11.5}, {"matched_time_utc", nullptr}};
    ASSERT_TRUE(call("geotagger_start_write", Json::array({Json::array({match}), false}))["ok"].get<bool>());
    EXPECT_EQ(wait_write().dump(),
              R"({"running":false,"total":1,"done":1,"current_name":null,"current_path":null,"errors":[],)"
              R"("skipped":0,"skipped_existing":0,"backup_path":null,"completed":true,"cancel":false,)"
              R"("from_drops":false})");
    // The photo has a position by now, yet the job accepts it, because the match record carries no
    // existing_gps.
    const Json again = call("geotagger_start_write", Json::array({Json::array({match}), true}));
    ASSERT_TRUE(again["ok"].get<bool>());
    EXPECT_EQ(keys(again), (Keys{"ok", "total", "skipped_existing"}));
    const Json done = wait_write();
    EXPECT_TRUE(done["backup_path"].is_string()) << done.dump();
}

// PNG and WebP photos cannot take a position: the user is told so, and the
// match says what is missing, instead of the files vanishing silently.
TEST_F(Geotagger, UnsupportedFormatsAreNamed) {
    ASSERT_TRUE(call("geotagger_load_gpx", Json::array({track_.string()}))["ok"].get<bool>());
    // The content is not an image at all: these files are turned away by their extension.
    write_text(dir_ / "shot.png", "x");
    write_text(dir_ / "shot.webp", "x");
    write_text(dir_ / "other.PNG", "x");
    const Json reg = call("geotagger_register_photos",
                          Json::array({Json::array({(dir_ / "shot.png").string(), (dir_ / "shot.webp").string(),
                                                    (dir_ / "other.PNG").string()})}));
    // Skipped files do not make the call fail; the reply stays ok and carries a warning.
    ASSERT_TRUE(reg["ok"].get<bool>()) << reg.dump();
    EXPECT_EQ(reg["added"], 0);
    // Three files but two formats: .PNG is folded into .png and each extension is named once.
    EXPECT_EQ(reg["warning"],
              "3 Datei(en) übersprungen — Format nicht unterstützt (.png, .webp). Positionen lassen sich in JPEG, "
              "TIFF, HEIF, RAW und Videos schreiben.");
    // The track is loaded, so the complaint can be about the photos alone.
    EXPECT_EQ(call("geotagger_match")["error"], "Keine Fotos geladen");

    // A folder of them says the same; its other files stay unmentioned.
    fs::create_directories(dir_ / "pngs");
    write_text(dir_ / "pngs/a.png", "x");
    write_text(dir_ / "pngs/notes.txt", "x");
    lt::testing::make_jpeg(dir_ / "pngs/b.jpg");
    const Json folder = call("geotagger_load_photos_from_folder", Json::array({(dir_ / "pngs").string(), false}));
    ASSERT_TRUE(folder["ok"].get<bool>()) << folder.dump();
    EXPECT_EQ(folder["added"], 1);
    EXPECT_EQ(folder["warning"],
              "1 Datei(en) übersprungen — Format nicht unterstützt (.png). Positionen lassen sich in JPEG, TIFF, "
              "HEIF, RAW und Videos schreiben.");

    // A file without an extension is named as such, in both languages.
    write_text(dir_ / "README", "x");
    const Json bare = call("geotagger_register_photos", Json::array({Json::array({(dir_ / "README").string()})}));
    ASSERT_TRUE(bare["ok"].get<bool>()) << bare.dump();
    EXPECT_NE(bare["warning"].get<std::string>().find("(ohne Endung)"), std::string::npos) << bare.dump();
    ASSERT_EQ(bare["warnings"].size(), 1u) << bare.dump();
    // Beside the finished German sentence the reply carries the message in structured form, from
    // which either language can be produced. The German text made from it must equal `warning`.
    const lt::Msg w = lt::message_from_json(bare["warnings"][0]);
    EXPECT_EQ(w.de(), bare["warning"].get<std::string>());
    EXPECT_EQ(w.text(lt::Lang::en), "1 file(s) skipped — format not supported (no extension). Positions can be written "
                                    "into JPEG, TIFF, HEIF, RAW and videos.");
}

// A camera that writes its empty GPS fields as 0/0 fractions: the photo
// keeps its capture time and is matched like any other.
TEST_F(Geotagger, BrokenGpsFractionsLeaveTheCaptureTime) {
    const fs::path p = dir_ / "InfiRay.jpg";
    // Works on a copy, so the shared sample is left as it is.
    fs::copy_file(lt::testing::data_path("exif/camera/InfiRay.jpg"), p);
    ASSERT_TRUE(call("geotagger_register_photos", Json::array({Json::array({p.string()})}))["ok"].get<bool>());
    wait_thumbs();
    const Json state = call("geotagger_get_state");
    ASSERT_EQ(state["photos"].size(), 1u);
    const Json& rec = state["photos"][0];
    EXPECT_EQ(rec["photo_time"], "2023-02-08T12:24:35") << rec.dump();
    // Null and not a position of 0/0: a made-up position here would make the write job pass the
    // photo over as already tagged.
    EXPECT_EQ(rec["existing_gps"], nullptr);
    EXPECT_EQ(rec["camera"], "Infisense P2_USB_IR");
}

// The camera zone over the loaded workspace: the track's place gives it when
// the photos carry no offset tag; a zone given by hand is the one in force,
// and whole hours of shift that bring the photos back onto the track are
// found with it.
TEST_F(Geotagger, CameraZoneFromTheWorkspace) {
    // The arguments are the clock offset in seconds, the tolerance in seconds and the zone given
    // by hand in minutes, where null means none.
    const Json empty = call("geotagger_zone_hint", Json::array({0, 600, nullptr}));
    ASSERT_TRUE(empty["ok"].get<bool>()) << empty.dump();
    EXPECT_EQ(empty["zone"]["source"], "none");
    EXPECT_EQ(empty["tz_minutes"], 0);
    EXPECT_TRUE(empty["shift"].is_null());

    ASSERT_TRUE(call("geotagger_load_gpx", Json::array({track_.string()}))["ok"].get<bool>());
    // This method reads the capture times before it returns, so there is no pass to wait for.
    ASSERT_EQ(call("geotagger_load_photos", Json::array({make_photos({5, 20, 40})}))["photos"].size(), 3u);

    struct Case {
        // `tz` is the zone given by hand, `in_force` the one the reply must use, and `shift` the
        // proposed correction, null when none is needed.
        const char* name;
        Json tz;
        double in_force;
        Json shift;
    };
    // With UTC by hand, 12:05, 12:20 and 12:40 all lie past the track's end at 11:00, and two
    // hours back puts the three onto it. At UTC+1 they become 11:05, 11:20 and 11:40; the first is
    // within tolerance already, so one hour back gains two photos.
    const std::vector<Case> cases = {
        {"suggested zone", Json(), 120, nullptr},
        {"UTC by hand", 0, 0, {{"hours", -2}, {"photos", 3}}},
        // 12:05 at UTC+1 is 11:05, within the ten minutes after the track.
        {"one hour off", 60, 60, {{"hours", -1}, {"photos", 2}}},
        {"the right zone by hand", 120, 120, nullptr},
    };
    for (const auto& c : cases) {
        const Json r = call("geotagger_zone_hint", Json::array({0, 600, c.tz}));
        ASSERT_TRUE(r["ok"].get<bool>()) << c.name << ": " << r.dump();
        EXPECT_EQ(r["zone"]["source"], "track") << c.name;
        EXPECT_EQ(r["zone"]["zone"].get<std::string>().rfind("Europe/", 0), 0u) << c.name << ": " << r.dump();
        // The zone derived from the track stays 120 minutes in every case; a zone given by hand
        // changes the top-level tz_minutes and leaves this suggestion alone.
        EXPECT_EQ(r["zone"]["tz_minutes"], 120) << c.name;
        EXPECT_EQ(r["zone"]["untagged"], 3) << c.name;
        EXPECT_EQ(r["tz_minutes"].get<double>(), c.in_force) << c.name;
        EXPECT_EQ(r["shift"], c.shift) << c.name;
    }
    // A word where the offset belongs must give an ordinary refusal, not an exception.
    EXPECT_FALSE(call("geotagger_zone_hint", Json::array({"zwei"}))["ok"].get<bool>());
}
