// `lumotrek render` run as a child process, as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "core/util/text.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::TempDir;

namespace {

struct Cli {
    TempDir home;
    lt::platform::RunResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), (lt::testing::binary_dir() / "lumotrek").string());
        return lt::platform::run_capture(args, std::chrono::seconds(300),
                                         {{"HOME", home.path().string()},
                                          {"XDG_DATA_HOME", (home.path() / "data").string()},
                                          {"XDG_CACHE_HOME", (home.path() / "cache").string()}});
    }
};

Json probe(const fs::path& video) {
    auto ffprobe = lt::platform::find_on_path("ffprobe");
    auto r = lt::platform::run_capture({ffprobe ? ffprobe->string() : "ffprobe", "-v", "error", "-count_frames",
                                        "-select_streams", "v:0", "-show_entries",
                                        "stream=codec_name,width,height,nb_read_frames", "-of", "json",
                                        video.string()});
    Json j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return Json::object();
    return j["streams"][0];
}

std::string sample() { return (lt::testing::source_dir() / "resources" / "samples" / "mountain_loop.gpx").string(); }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

}  // namespace

TEST(RenderCommand, WithoutTokenRendersOfflineWithIntro) {
    Cli cli;
    TempDir out;
    fs::path video = out / "r.mp4";
    // --style satellite cannot draw without a token: the command says so and
    // falls back to the offline style.
    auto r = cli.run({"render", sample(), "--style", "satellite", "--width", "320", "--height", "180", "--fps", "5",
                      "--duration", "2", "--hold", "1", "--intro=1", "-o", video.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lt::trim(r.out), video.string());
    EXPECT_EQ(count(r.err, "Kein Mapbox-Token gesetzt — verwende den Offline-Stil."), 1u) << r.err;
    Json s = probe(video);
    EXPECT_EQ(s.value("codec_name", ""), "h264");
    EXPECT_EQ(s.value("width", 0), 320);
    EXPECT_EQ(s.value("nb_read_frames", ""), "20");  // 5 intro + 10 + 5 hold
}

TEST(RenderCommand, UsageErrors) {
    Cli cli;
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{"render", sample(), "--intro", "soon"}}, {{"render", sample(), "--style"}}, {{"render"}}};
    for (const auto& c : cases) {
        auto r = cli.run(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("usage: lumotrek render TRACK"), std::string::npos) << r.err;
    }
    auto r = cli.run({"render", "/nonexistent/x.gpx"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("GPX-Datei fehlt oder existiert nicht"), std::string::npos) << r.err;
}
