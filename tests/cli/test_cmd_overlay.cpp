// `lumotrek overlay` run as a child process, as a user would: a folder of
// clips from ffmpeg against a GPX file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "platform/process/process.h"
#include "support/cli_runner.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::Cli;
using lt::testing::TempDir;

namespace {

// Points every 5 s from 09:00 UTC for ten minutes.
void make_track(const fs::path& gpx) {
    std::string s = "<?xml version=\"1.0\"?><gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>";
    char buf[200];
    for (int i = 0; i <= 120; ++i) {
        std::snprintf(buf, sizeof buf,
                      "<trkpt lat=\"%.7f\" lon=\"%.7f\"><ele>%d</ele><time>2024-06-01T09:%02d:%02dZ</time></trkpt>",
                      46.5 + i * 0.0001, 8.1 + i * 0.0001, 400 + i, i * 5 / 60, i * 5 % 60);
        s += buf;
    }
    lt::testing::write_text(gpx, s + "</trkseg></trk></gpx>");
}

void make_clip(const fs::path& out, const std::string& created) {
    const auto r = lt::platform::run_capture({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc=size=192x108:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                                              "-metadata", "creation_time=" + created, out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
}

}  // namespace

// A folder of two clips: one overlay each in -o DIR; the camera ran an hour
// ahead, so --offset -3600 brings both clips into the track.
TEST(OverlayCommand, FolderOfClipsAndRefusals) {
    Cli cli;
    TempDir dir;
    make_track(dir.path() / "ride.gpx");
    fs::create_directories(dir.path() / "clips");
    make_clip(dir.path() / "clips" / "A.mp4", "2024-06-01T10:02:00Z");
    make_clip(dir.path() / "clips" / "B.MOV", "2024-06-01T10:05:00Z");
    const std::string track = (dir.path() / "ride.gpx").string();
    const std::string out = (dir.path() / "out").string();

    // Without the offset both lie after the track: nothing is written.
    auto r = cli.run({"overlay", track, (dir.path() / "clips").string(), "-o", out});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("B.MOV liegt außerhalb der Trackzeit"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "A_overlay.mov"));

    r = cli.run({"overlay", track, (dir.path() / "clips").string(), "-o", out, "--offset", "-3600", "--fields",
                 "speed,ele_now"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    for (const char* name : {"A_overlay.mov", "B_overlay.mov"}) {
        const auto p = lt::platform::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "stream=pix_fmt,nb_frames,r_frame_rate", "-of", "csv=p=0",
                                                  (dir.path() / "out" / name).string()});
        EXPECT_EQ(p.out.rfind("yuva444p", 0), 0u) << name << ": " << p.out;
        EXPECT_NE(p.out.find(",10/1,10\n"), std::string::npos) << name << ": " << p.out;
    }

    EXPECT_EQ(cli.run({"overlay", track}).code, 2);
    EXPECT_EQ(cli.run({"overlay", track, "x.mp4", "--offset", "soon"}).code, 2);
    r = cli.run({"overlay", track, (dir.path() / "clips" / "A.mp4").string(), "--offset", "-3600", "--fields", "power"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Feld power"), std::string::npos) << r.err;
}
