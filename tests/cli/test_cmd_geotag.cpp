// `lumotrek geotag` run as a child process, as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>
#include <sstream>
#include <string>

#include "core/exif/exiftool.h"
#include "core/exif/fixtures.h"
#include "base/json.h"
#include "platform/process/process.h"
#include "support/cli_runner.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::Cli;
using lt::Json;
using lt::testing::read_text;
using lt::testing::TempDir;

namespace {

// Points every 30 s from 09:00 UTC; photos at 11:MM camera time (UTC+2).
void make_trip(const fs::path& dir) {
    std::string gpx = "<?xml version=\"1.0\"?><gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>";
    char buf[200];
    // Two points per minute: i / 2 is the minute and i % 2 picks second 0 or 30. So i = 34 is
    // 09:17:00 and i = 35 is 09:17:30.
    for (int i = 0; i <= 120; ++i) {
        std::snprintf(buf, sizeof buf, "<trkpt lat=\"%.7f\" lon=\"%.7f\"><time>2024-06-01T09:%02d:%02dZ</time></trkpt>",
                      46.5 + i * 0.0003141, 8.1 + i * 0.0002718, i / 2, (i % 2) * 30);
        gpx += buf;
    }
    lt::testing::write_text(dir / "trip.gpx", gpx + "</trkseg></trk></gpx>");
    // The photos lie one level below "photos", so a run on that folder finds them only with
    // --recursive. The space in the name also tests paths with blanks.
    fs::create_directories(dir / "photos" / "day one");
    for (int m : {3, 17, 44}) {
        char name[32], t[32];
        std::snprintf(name, sizeof name, "P%02d.jpg", m);
        // The EXIF time has no zone. For m = 17 it reads 11:17:00 and becomes 09:17:00 UTC only
        // through --tz +02:00.
        std::snprintf(t, sizeof t, "2024:06:01 11:%02d:00", m);
        lt::testing::make_jpeg(dir / "photos" / "day one" / name, {{"Exif.Photo.DateTimeOriginal", t}});
    }
    // Far outside the track: shown, not written.
    lt::testing::make_jpeg(dir / "photos" / "day one" / "late.jpg", {{"Exif.Photo.DateTimeOriginal", "2024:06:01 18:00:00"}});
}

// Returns 0 for an archive that cannot be opened, so the caller's comparison fails with a plain
// number.
size_t zip_count(const fs::path& p) {
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
    if (!za) return 0;
    const auto n = zip_get_num_entries(za, 0);
    zip_close(za);
    return static_cast<size_t>(n);
}

}  // namespace

TEST(GeotagCommand, DryRunThenWriteWithBackup) {
    Cli cli;
    TempDir dir;
    make_trip(dir.path());
    const fs::path photos = dir.path() / "photos";
    const fs::path p17 = photos / "day one" / "P17.jpg";
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(photos / "day one")) before[e.path().string()] = read_text(e.path());

    auto r = cli.run({"geotag", (dir.path() / "trip.gpx").string(), photos.string(), "--recursive", "--tz", "+02:00",
                      "--dry-run"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("P17.jpg"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 von 4 Foto(s) im Bereich"), std::string::npos) << r.out;
    for (const auto& [p, bytes] : before) EXPECT_EQ(read_text(p), bytes) << p;

    // Not recursive: the folder itself holds no photo.
    r = cli.run({"geotag", (dir.path() / "trip.gpx").string(), photos.string(), "--dry-run"});
    EXPECT_EQ(r.code, 1);

    r = cli.run({"geotag", (dir.path() / "trip.gpx").string(), (photos / "day one").string(), "--tz", "+02:00",
                 "--offset", "15", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json out = Json::parse(r.out);
    EXPECT_EQ(out["write"]["done"], 3);
    // 11:17:00 + 15 s - 2 h = 09:17:15: between the 09:17:00 and 09:17:30
    // points, nearer the first (index 34).
    EXPECT_NEAR(std::stod(lt::testing::exiftool_value(p17, "GPSLatitude")), 46.5 + 34 * 0.0003141, 1e-6);
    EXPECT_NEAR(std::stod(lt::testing::exiftool_value(p17, "GPSLongitude")), 8.1 + 34 * 0.0002718, 1e-6);
    EXPECT_EQ(lt::testing::exiftool_value(p17, "GPSTimeStamp"), "09:17:15");
    EXPECT_EQ(read_text(photos / "day one" / "late.jpg"), before[(photos / "day one" / "late.jpg").string()]);
    ASSERT_TRUE(fs::is_directory((cli.support() / "_backups_photos")));
    size_t archives = 0;
    for (const auto& e : fs::directory_iterator((cli.support() / "_backups_photos"))) {
        ++archives;
        EXPECT_EQ(zip_count(e.path()), 3u);
    }
    EXPECT_EQ(archives, 1u);

    // Usage errors.
    EXPECT_EQ(cli.run({"geotag", (dir.path() / "trip.gpx").string()}).code, 2);
    EXPECT_EQ(cli.run({"geotag", "x.gpx", "y", "--tz", "2"}).code, 2);
}

// A command-line run beside a window that is writing: the run's sweep of
// left-over exiftool daemons must take only those of ended runs.
TEST(GeotagCommand, LeavesTheExiftoolDaemonsOfARunningProgramAlone) {
    Cli cli;
    TempDir dir;
    make_trip(dir.path());
    lt::testing::make_mp4(dir.path() / "photos" / "clip.mp4", "2024-06-01T09:20:00Z");
    const fs::path jpg = dir.path() / "photos" / "day one" / "P03.jpg";

    // This test stands for the window: its daemons carry its mark.
    auto reader = lt::exif::ExifToolDaemon::get("read");
    auto writer = lt::exif::ExifToolDaemon::get("write");
    ASSERT_TRUE(reader && writer);
    // And a daemon that a run killed earlier left behind.
    lt::platform::SpawnOptions o;
    o.argv = {"sleep", "60"};
    auto ended_run = lt::platform::Process::spawn(o);
    const std::string ended_mark = lt::exif::_owner_mark(ended_run.pid());
    ended_run.terminate();
    o.argv = {lt::exif::find_exiftool()->string(), "-stay_open", "True", "-@", "-", "-common_args", "-charset",
              "filename=utf8", "-userParam", ended_mark};
    o.pipe_stdin = true;
    o.quiet = true;
    auto left_over = lt::platform::Process::spawn(o);

    auto r = cli.run({"geotag", (dir.path() / "trip.gpx").string(), (dir.path() / "photos").string(), "--recursive",
                      "--tz", "+02:00", "--dry-run"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("clip.mp4"), std::string::npos) << r.out;

    EXPECT_TRUE(left_over.wait_for(std::chrono::seconds(3)).has_value());
    auto j = reader->read_tags_json(jpg, {"DateTimeOriginal"});
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["DateTimeOriginal"], "2024:06:01 11:03:00");
    auto w = writer->write_args({"-overwrite_original", "-Model=Window", jpg.string()});
    EXPECT_TRUE(w.ok) << w.message;
    lt::exif::ExifToolDaemon::shutdown();
}

// Without --tz the camera's zone is found: the trip's photos store no
// offset, the track is in Switzerland in June, so UTC+02:00. A zone given
// by hand that leaves them off the track earns a hint about the shift.
TEST(GeotagCommand, CameraZoneAutomaticallyAndTheShiftHint) {
    Cli cli;
    TempDir dir;
    make_trip(dir.path());
    const std::string gpx = (dir.path() / "trip.gpx").string();
    const std::string photos = (dir.path() / "photos" / "day one").string();

    auto r = cli.run({"geotag", gpx, photos, "--dry-run"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Kamera-Zeitzone: UTC+02:00 (Europe/Zurich am Ort des Tracks zur Aufnahmezeit)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("3 von 4 Foto(s) im Bereich"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Hinweis"), std::string::npos) << r.err;
    EXPECT_EQ(cli.run({"geotag", gpx, photos, "--tz", "auto", "--dry-run"}).out, r.out);

    r = cli.run({"geotag", gpx, photos, "--tz", "+00:00", "--dry-run"});
    EXPECT_EQ(r.code, 1) << "no photo on the track";
    EXPECT_EQ(r.err.find("Kamera-Zeitzone"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Hinweis: 3 Foto(s) mehr lägen mit -2 h auf dem Track"), std::string::npos) << r.err;

    // The zone a phone's photo stores wins over the place.
    lt::testing::make_jpeg(dir.path() / "photos" / "day one" / "phone.jpg",
                           {{"Exif.Photo.DateTimeOriginal", "2024:06:01 14:40:00"},
                            {"Exif.Photo.OffsetTimeOriginal", "+05:30"}});
    r = cli.run({"geotag", gpx, photos, "--dry-run", "--json"});
    EXPECT_NE(r.err.find("Kamera-Zeitzone: UTC+05:30 (aus den Offset-Tags von 1 Foto(s))"), std::string::npos)
        << r.err;
    EXPECT_EQ(Json::parse(r.out)["tz_minutes"], 330);
}

// --interpolate places a photo between the points around its time;
// --raw-sidecar leaves a RAW file as it was and writes NAME.xmp beside it.
TEST(GeotagCommand, InterpolateIntoSidecar) {
    Cli cli;
    TempDir dir;
    make_trip(dir.path());
    const fs::path raw = dir.path() / "raw" / "R17.dng";
    fs::create_directories(raw.parent_path());
    lt::testing::make_dng(raw, {"-DateTimeOriginal=2024:06:01 11:17:15"});
    const std::string before = read_text(raw);
    const auto r = cli.run({"geotag", (dir.path() / "trip.gpx").string(), raw.string(), "--tz", "+02:00",
                            "--interpolate", "--raw-sidecar", "--no-backup"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(read_text(raw), before);
    const fs::path sidecar = dir.path() / "raw" / "R17.dng.xmp";
    // 09:17:15 UTC: halfway between the points of 09:17:00 and 09:17:30.
    EXPECT_NEAR(std::stod(lt::testing::exiftool_value(sidecar, "XMP-exif:GPSLatitude")), 46.5 + 34.5 * 0.0003141, 1e-6);
    EXPECT_NEAR(std::stod(lt::testing::exiftool_value(sidecar, "XMP-exif:GPSLongitude")), 8.1 + 34.5 * 0.0002718, 1e-6);
    EXPECT_EQ(lt::testing::exiftool_value(sidecar, "XMP-exif:GPSDateTime"), "2024:06:01 09:17:15Z");
}

// `lumotrek geotag` killed (SIGKILL) while it copies the photos into the
// backup: no archive appears under a final name (a user would take an
// empty or cut one for a backup), the photos are untouched, and the next
// run removes what the killed one left and makes a whole archive.
TEST(GeotagCommand, KilledDuringTheBackupLeavesNoArchiveThatLooksFinished) {
    Cli cli;
    TempDir dir;
    make_trip(dir.path());
    const fs::path photos = dir.path() / "photos" / "day one";
    // Large photos (image data and then a long trailer) keep the copy going
    // long enough to be caught in the middle.
    const std::string trailer(48u << 20, '\0');
    for (const char* name : {"P03.jpg", "P17.jpg"}) {
        std::ofstream f(photos / name, std::ios::binary | std::ios::app);
        f.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
    }
    const std::string head_before = read_text(photos / "P17.jpg").substr(0, 4096);

    lt::platform::SpawnOptions so;
    so.argv = {(lt::testing::binary_dir() / "lumotrek").string(), "geotag", (dir.path() / "trip.gpx").string(),
               photos.string(), "--tz", "+02:00"};
    for (const auto& [k, v] : cli.env()) so.env_set[k] = v;
    so.quiet = true;
    so.new_process_group = false;
    lt::platform::Process run = lt::platform::Process::spawn(so);
    const fs::path backups = cli.support() / "_backups_photos";
    // libzip's file beside the temporary archive: the copy has begun.
    auto copying = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().find(".zip.") != std::string::npos) return true;
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!copying() && !run.try_wait() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(copying()) << "the backup never started";
    ASSERT_TRUE(lt::platform::send_signal(run.pid(), SIGKILL));
    EXPECT_EQ(run.wait(), 128 + SIGKILL);

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(backups)) left.push_back(e.path().filename().string());
    ASSERT_FALSE(left.empty());
    for (const auto& name : left) EXPECT_FALSE(name.ends_with(".zip")) << name;
    EXPECT_EQ(read_text(photos / "P17.jpg").substr(0, 4096), head_before);

    auto r = cli.run({"geotag", (dir.path() / "trip.gpx").string(), photos.string(), "--tz", "+02:00"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<fs::path> now;
    for (const auto& e : fs::directory_iterator(backups)) now.push_back(e.path());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].extension(), ".zip");
    EXPECT_EQ(zip_count(now[0]), 3u);
}


// The dry run's table and sums speak the locale's language and fit 100
// columns; no log line reaches the terminal.
TEST(GeotagCommand, DryRunInTheLocalesLanguage) {
    Cli cli;
    TempDir dir;
    make_trip(dir.path());
    const std::string gpx = (dir.path() / "trip.gpx").string();
    const std::string photos = (dir.path() / "photos" / "day one").string();
    struct Case {
        const char* lang;
        std::vector<std::string> out, err, never;
    };
    const std::vector<Case> cases = {
        {"C",
         {"Captured", "Matched (UTC)", "In range", "Position", "3 of 4 photo(s) within the track", " yes ", " no "},
         {"Camera time zone: UTC+02:00 (Europe/Zurich at the track's place at capture time)"},
         {"Aufnahmezeit", "Foto", " ja ", "nein", "Kamera", "Metadaten"}},
        {"de_DE.UTF-8",
         {"Aufnahmezeit", "Abgleichszeit (UTC)", "im Bereich", "3 von 4 Foto(s) im Bereich des Tracks", " ja ", " nein "},
         {"Kamera-Zeitzone: UTC+02:00 (Europe/Zurich am Ort des Tracks zur Aufnahmezeit)"},
         {"Captured", "photo(s)", "Camera"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        const auto r = cli.run({"geotag", gpx, photos, "--dry-run"}, {{"LANG", c.lang}});
        ASSERT_EQ(r.code, 0) << r.err;
        for (const auto& s : c.out) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        for (const auto& s : c.err) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
        for (const auto& s : c.never) EXPECT_EQ((r.out + r.err).find(s), std::string::npos) << s;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            size_t columns = 0;
            for (unsigned char ch : line) columns += (ch & 0xC0) != 0x80;
            EXPECT_LE(columns, 100u) << line;
        }
        EXPECT_EQ(r.err.find("] lumotrek"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[INFO]"), std::string::npos) << r.err;
    }
}
