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
#include <string>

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
    for (int i = 0; i <= 120; ++i) {
        std::snprintf(buf, sizeof buf, "<trkpt lat=\"%.7f\" lon=\"%.7f\"><time>2024-06-01T09:%02d:%02dZ</time></trkpt>",
                      46.5 + i * 0.0003141, 8.1 + i * 0.0002718, i / 2, (i % 2) * 30);
        gpx += buf;
    }
    lt::testing::write_text(dir / "trip.gpx", gpx + "</trkseg></trk></gpx>");
    fs::create_directories(dir / "photos" / "day one");
    for (int m : {3, 17, 44}) {
        char name[32], t[32];
        std::snprintf(name, sizeof name, "P%02d.jpg", m);
        std::snprintf(t, sizeof t, "2024:06:01 11:%02d:00", m);
        lt::testing::make_jpeg(dir / "photos" / "day one" / name, {{"Exif.Photo.DateTimeOriginal", t}});
    }
    // Far outside the track: shown, not written.
    lt::testing::make_jpeg(dir / "photos" / "day one" / "late.jpg", {{"Exif.Photo.DateTimeOriginal", "2024:06:01 18:00:00"}});
}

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

