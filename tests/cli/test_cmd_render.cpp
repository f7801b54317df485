// `lumotrek render` run as a child process, as a user would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>
#include <vips/vips8>

#include "base/json.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/fake_tiles.h"
#include "support/map_fixtures.h"
#include "support/cli_runner.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::Cli;
using lt::Json;
using lt::testing::TempDir;

namespace {

// Reads codec, size and the decoded frame count of the first video stream. Unusable ffprobe output
// becomes an empty object, which makes value() in the tests fall back to its default.
Json probe(const fs::path& video) {
    auto ffprobe = lt::platform::find_on_path("ffprobe");
    // If the lookup finds nothing, the bare name is still tried.
    auto r = lt::platform::run_capture({ffprobe ? ffprobe->string() : "ffprobe", "-v", "error", "-count_frames",
                                        "-select_streams", "v:0", "-show_entries",
                                        "stream=codec_name,width,height,nb_read_frames", "-of", "json",
                                        video.string()});
    Json j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return Json::object();
    return j["streams"][0];
}

std::string sample() { return (lt::testing::source_dir() / "resources" / "samples" / "mountain_loop.gpx").string(); }

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". what must not be empty, because
// the position moves on by its length.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// Processes (not zombies) whose command line names `needle`.
std::vector<pid_t> processes_naming(const std::string& needle) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd, stat;
        try {
            cmd = lt::testing::read_text(e.path() / "cmdline");
            stat = lt::testing::read_text(e.path() / "stat");
        } catch (...) {
            continue;
        }
        const size_t close = stat.rfind(')');
        const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        if (!zombie && cmd.find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    return found;
}

// Waits up to `limit` for the processes naming `needle` to end; kills
// what is left (they are this test's own).
void wait_until_gone(const std::string& needle, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!processes_naming(needle).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (pid_t p : processes_naming(needle)) lt::platform::send_signal(p, SIGKILL);
}

}  // namespace

// `lumotrek render` killed (SIGKILL) once ffmpeg is writing. ffmpeg then
// sees the end of its input and finishes a valid but shorter video; that
// one must not become the output, and an earlier video of that name stays.
// The next render into the folder removes what the killed one left.
TEST(RenderCommand, KilledRenderLeavesNoShorterVideo) {
    Cli cli;
    TempDir out;
    const fs::path video = out / "r.mp4";
    lt::testing::write_text(video, "the earlier video");
    lt::platform::SpawnOptions so;
    so.argv = {(lt::testing::binary_dir() / "lumotrek").string(), "render", sample(), "--width", "160", "--height",
               "90", "--fps", "5", "--duration", "120", "-o", video.string()};
    so.env_set = cli.env();
    so.quiet = true;
    so.new_process_group = false;
    lt::platform::Process render = lt::platform::Process::spawn(so);
    // ffmpeg has written frames into its file.
    auto unfinished = [&]() -> std::optional<fs::path> {
        for (const auto& e : fs::directory_iterator(out.path()))
            if (e.path().filename().string().starts_with(".r.mp4.") && fs::file_size(e.path()) > 1000)
                return e.path();
        return std::nullopt;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!unfinished() && !render.try_wait() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(unfinished()) << "ffmpeg never wrote";
    ASSERT_TRUE(lt::platform::send_signal(render.pid(), SIGKILL));
    EXPECT_EQ(render.wait(), 128 + SIGKILL);
    // The orphaned encoder and browser end on their own once their input is gone.
    wait_until_gone(out.path().string(), std::chrono::seconds(30));
    wait_until_gone(cli.home.path().string(), std::chrono::seconds(30));

    EXPECT_EQ(lt::testing::read_text(video), "the earlier video");
    ASSERT_TRUE(unfinished());

    auto r = cli.run({"render", sample(), "--width", "160", "--height", "90", "--fps", "5", "--duration", "1",
                      "--hold", "0", "-o", video.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(probe(video).value("nb_read_frames", ""), "5");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"r.mp4"});
}

TEST(RenderCommand, WithoutTokenRendersOfflineWithIntro) {
    Cli cli;
    TempDir out;
    fs::path video = out / "r.mp4";
    // --style satellite cannot draw without a token, and the free map's
    // sources sit at a closed port: the command says so once and falls back
    // to the offline style.
    auto r = cli.run({"render", sample(), "--style", "satellite", "--width", "320", "--height", "180", "--fps", "5",
                      "--duration", "2", "--hold", "1", "--intro=1", "-o", video.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lt::trim(r.out), video.string());
    EXPECT_EQ(count(r.err, "Kein Mapbox-Token gesetzt und die freie Karte ist nicht nutzbar"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "„OpenFreeMap“"), 1u) << r.err;
    Json s = probe(video);
    EXPECT_EQ(s.value("codec_name", ""), "h264");
    EXPECT_EQ(s.value("width", 0), 320);
    EXPECT_EQ(s.value("nb_read_frames", ""), "20");  // 5 intro + 10 + 5 hold
}

TEST(RenderCommand, UsageErrors) {
    Cli cli;
    // Three kinds of wrong command line: a value that is no number, an option without its value,
    // and no track at all.
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{"render", sample(), "--intro", "soon"}}, {{"render", sample(), "--style"}}, {{"render"}}};
    for (const auto& c : cases) {
        auto r = cli.run(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("usage: lumotrek render TRACK"), std::string::npos) << r.err;
    }
    // The command line is well formed here, so a missing file gives 1 instead of 2.
    auto r = cli.run({"render", "/nonexistent/x.gpx"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("GPX-Datei fehlt oder existiert nicht"), std::string::npos) << r.err;
}

TEST(RenderCommand, OwnMapAndTerrainFilesOffline) {
    const std::string skip = lt::testing::node_fixture_skip_reason();
    // Has to precede the fixture scripts below. GTEST_SKIP leaves the test at once and reports the
    // reason.
    if (!skip.empty()) GTEST_SKIP() << skip;
    // libvips must be initialised before the first VImage is used further down.
    VIPS_INIT("test_cmd_render");
    Cli cli;
    TempDir out;
    // The same box twice, as numbers for the tile makers and as text for the pack script. Change
    // both together, or the packed file will state an area other than the one its tiles cover.
    const lt::testing::Bbox box{11.15, 47.35, 11.30, 47.45};
    const std::string box_text = "11.15,47.35,11.30,47.45";
    // One flat colour for the whole map. The pixel check below looks for these same three values.
    lt::testing::write_tile_dir(out / "map", lt::testing::solid_png_tiles(box, 8, 14, {120, 60, 200}), "png");
    // Packs the tile directory into the single file that --map takes, so the tiles have to be
    // written first.
    lt::testing::run_map_fixture_script(
        {"pack", (out / "map").string(), (out / "tiles.pmtiles").string(), "png", "0", box_text});
    lt::testing::write_tile_dir(out / "dem", lt::testing::cone_dem_tiles(box, 8, 13, {11.224, 47.399}, 3000, 1500),
                                "png");
    lt::testing::run_map_fixture_script(
        {"pack", (out / "dem").string(), (out / "dem.pmtiles").string(), "png", "0", box_text});

    const fs::path video = out / "own.mp4";
    // Uses both spellings, "--map FILE" and "--terrain=FILE". The three overlays are off so that
    // they do not cover the map colour measured below.
    auto r = cli.run({"render", sample(), "--map", (out / "tiles.pmtiles").string(), "--terrain=" + (out / "dem.pmtiles").string(),
                      "--width", "320", "--height", "180", "--fps", "5", "--duration", "1", "--hold", "0",
                      "--set", "overlay_live_enabled=false", "--set", "overlay_totals_enabled=false", "--set",
                      "overlay_elevation_enabled=false", "-o", video.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // 5 fps for 1 s with no hold.
    EXPECT_EQ(probe(video).value("nb_read_frames", ""), "5");
    // The map file's colour fills the frame.
    const fs::path frame = out / "frame.png";
    // Extracts just the first frame as a PNG, so its pixels can be measured.
    auto ff = lt::platform::run_capture({"ffmpeg", "-v", "error", "-i", video.string(), "-frames:v", "1", frame.string()});
    ASSERT_EQ(ff.code, 0) << ff.err;
    // The copy outlives the run in the build directory. Without overwrite_existing the next run
    // would fail on the copy already there.
    fs::copy_file(frame, lt::testing::binary_dir() / "test_cmd_render_own_map.png", fs::copy_options::overwrite_existing);
    vips::VImage img = vips::VImage::new_from_file(frame.c_str());
    // A pixel counts if all three bands lie within 20 of the map colour, which leaves room for
    // losses in video encoding. (130, 55, 190) is a hit; (145, 60, 200) is not, as red is off by
    // 25.
    vips::VImage hit = ((img[0] - 120).abs() < 20) & ((img[1] - 60).abs() < 20) & ((img[2] - 200).abs() < 20);
    // libvips comparisons give 255 for true and 0 for false, so after the division the average is
    // the share of matching pixels. More than 40 % is required.
    EXPECT_GT((hit / 255).avg(), 0.4);

    // Files that cannot be drawn: a clear message before anything starts,
    // and no video.
    lt::testing::write_text(out / "notes.pmtiles", "not a map\n");
    struct Case {
        std::vector<std::string> extra;
        int code;
        std::string want;
    } cases[] = {
        {{"--map", (out / "notes.pmtiles").string()}, 1, "ist weder eine PMTiles- noch eine MBTiles-Datei"},
        {{"--terrain", (out / "missing.mbtiles").string()}, 1, "gibt es nicht"},
        {{"--map"}, 2, "--map braucht eine Datei"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.front());
        std::vector<std::string> args = {"render", sample(), "--width", "320", "--height", "180", "-o",
                                          (out / "bad.mp4").string()};
        // The extra arguments must go last: the case with a bare "--map" relies on nothing
        // following it.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto bad = cli.run(args);
        EXPECT_EQ(bad.code, c.code) << bad.err;
        EXPECT_NE(bad.err.find(c.want), std::string::npos) << bad.err;
        EXPECT_FALSE(fs::exists(out / "bad.mp4"));
    }
}

// Without a token the free streets map draws when its source answers; a
// second render of the track runs from the tile cache with the source gone.
TEST(RenderCommand, WithoutTokenDrawsTheFreeMapAndRepeatsFromTheCache) {
    const std::string skip = lt::testing::node_fixture_skip_reason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    Cli cli;
    TempDir out, work;
    auto server = std::make_unique<lt::testing::FakeTileServer>();
    lt::testing::serve_free_sources(*server, {11.20, 47.37, 11.30, 47.43}, 6, 14, work.path());
    const std::map<std::string, std::string> env{{"LT_MAP_SOURCES_URL", server->base()}};
    const std::vector<std::string> args = {"render", sample(), "--width", "320", "--height", "180", "--fps", "5",
                                           "--duration", "2", "--hold", "0"};
    auto with_out = [&](const std::string& name) {
        auto a = args;
        a.insert(a.end(), {"-o", (out / name).string()});
        return a;
    };
    auto r = cli.run(with_out("a.mp4"), env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err, "verwende die freie Straßenkarte"), 1u) << r.err;
    // The count shows between two looks of the progress bar only when the
    // tiles come slowly; the log always has the sum.
    EXPECT_NE(cli.log().find("Karte geladen: "), std::string::npos) << cli.log();
    EXPECT_GT(server->requests(), 10);
    server.reset();
    r = cli.run(with_out("b.mp4"), env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(probe(out / "b.mp4").value("nb_read_frames", ""), "10");
}

// A free style asked for by name with "offline only" set: the tour map is
// drawn on the offline map, and the command says why once, in the
// locale's language.
TEST(RenderCommand, OfflineOnlyTellsWhyTheFreeStyleGaveWay) {
    Cli cli;
    TempDir out;
    cli.settings(Json{{"force_osm", true}, {"update_check_enabled", false}});
    for (const auto& [lang, want] : {std::pair{"de_DE.UTF-8", "„Nur offline“ ist eingestellt"},
                                     std::pair{"C", "“Offline only” is set"}}) {
        SCOPED_TRACE(lang);
        const fs::path png = out / (std::string(lang) + ".png");
        auto r = cli.run({"tourmap", sample(), "--style", "free_streets", "--width", "320", "--height", "180", "-o",
                          png.string()},
                         {{"LANG", lang}, {"LC_ALL", lang}});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(count(r.err, want), 1u) << r.err;
        EXPECT_TRUE(fs::exists(png));
    }
}
