// The command line speaks the locale's language: German for LANG (or
// LC_MESSAGES, LC_ALL) starting with "de", English otherwise; help stays
// English; no log line reaches the terminal unless LUMOTREK_DEBUG=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "support/cli_runner.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::Cli;
using lt::testing::TempDir;

namespace {

// A log line as the log file writes it: date, time, [LEVEL].
const std::regex LOG_LINE(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[[A-Z]+\])");

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::vector<std::string> says;   // in stdout or stderr
    std::vector<std::string> never;  // in neither
};

}  // namespace

TEST(CommandLineLanguage, FailuresAndResultsInTheLocalesLanguage) {
    Cli cli;
    TempDir dir;
    const fs::path broken = dir.path() / "broken.gpx";
    lt::testing::write_text(broken, "<?xml version=\"1.0\"?>\n<gpx><trk><trkseg>\n<trkpt lat=\"1\" lon=\"2\"></trk></gpx>");
    const std::string sensors = (lt::testing::source_dir() / "tests/data/gpx/extensions.gpx").string();
    const std::string missing = (dir.path() / "nowhere.gpx").string();
    const std::map<std::string, std::string> en{{"LANG", "C"}}, de{{"LANG", "de_DE.UTF-8"}};
    const std::vector<Case> cases = {
        {"render of a broken track, English", {"render", broken.string()}, en, 1,
         {"Error: GPX file is not valid XML (line "}, {"Fehler", "GPX-Datei", "Zeile"}},
        {"render of a broken track, German", {"render", broken.string()}, de, 1,
         {"Fehler: GPX-Datei ist kein gültiges XML (Zeile "}, {"Error:", "GPX file"}},
        {"info of a missing file, English", {"info", missing}, en, 1, {"GPX file not found: " + missing},
         {"GPX-Datei"}},
        {"info of a missing file, German", {"info", missing}, de, 1, {"GPX-Datei nicht gefunden: " + missing}, {}},
        // Sensor channels by the channel table's label of the language.
        {"info with sensors, English", {"info", sensors}, en, 0, {"hr (Heart rate, bpm)", "cadence (Cadence, rpm)"},
         {"Herzfrequenz", "Trittfrequenz"}},
        {"info with sensors, German", {"info", sensors}, de, 0, {"hr (Herzfrequenz, bpm)"}, {"Heart rate"}},
        {"usage error, English", {"render"}, en, 2, {"no track file given"}, {"keine Track-Datei"}},
        {"usage error, German", {"render"}, de, 2, {"keine Track-Datei angegeben"}, {}},
        // LC_MESSAGES decides before LANG, LC_ALL before both.
        {"LC_MESSAGES over LANG", {"render"}, {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "C"}}, 2,
         {"no track file given"}, {}},
        {"LC_ALL over both", {"render"}, {{"LANG", "C"}, {"LC_MESSAGES", "C"}, {"LC_ALL", "de_AT.UTF-8"}}, 2,
         {"keine Track-Datei angegeben"}, {}},
        // Help stays English in every locale.
        {"help, German locale", {"render", "--help"}, de, 0, {"usage: lumotrek render"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = cli.run(c.args, c.env);
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.code, c.code) << all;
        for (const auto& s : c.says) EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << all;
        for (const auto& s : c.never) EXPECT_EQ(all.find(s), std::string::npos) << s << "\n" << all;
        EXPECT_FALSE(std::regex_search(r.err, LOG_LINE)) << r.err;
    }
}

// The log lines exist (the same run with LUMOTREK_DEBUG=1 shows them), they
// just stay off the terminal otherwise; they stay German in any locale.
TEST(CommandLineLanguage, LogLinesOnlyWithDebug) {
    Cli cli;
    const std::string track = lt::testing::sample_track().string();
    auto quiet = cli.run({"info", track}, {{"LANG", "C"}});
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_FALSE(std::regex_search(quiet.err, LOG_LINE)) << quiet.err;
    auto loud = cli.run({"info", track}, {{"LANG", "C"}, {"LUMOTREK_DEBUG", "1"}});
    ASSERT_EQ(loud.code, 0) << loud.err;
    EXPECT_TRUE(std::regex_search(loud.err, LOG_LINE)) << loud.err;
    EXPECT_NE(loud.err.find("Lumotrek Studio gestartet"), std::string::npos) << loud.err;
}

// A render's boxes speak the video language: the interface language when
// the setting says auto (here the locale's), or the one it names. The page
// the render drew is read back; the last frame is kept for a look.
TEST(CommandLineLanguage, VideoTextsFollowTheVideoLanguage) {
    Cli cli;
    TempDir out;
    const std::string track = lt::testing::sample_track().string();
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> set;
        std::vector<std::string> labels, never;
    };
    const std::vector<Case> cases = {
        {"en", {{"LANG", "C"}}, {}, {"Distance", "Moving time", "Avg speed", "Elevation profile"},
         {"Strecke", "Fahrzeit", "H&ouml;henprofil"}},
        {"de", {{"LANG", "de_DE.UTF-8"}}, {}, {"Strecke", "Fahrzeit", "&Oslash; Tempo", "H&ouml;henprofil"},
         {"Distance", "Elevation profile"}},
        {"en_by_setting", {{"LANG", "de_DE.UTF-8"}}, {"--set", "video_language=en"}, {"Distance", "Ascent"},
         {"Strecke", "Bergauf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path page = out / (std::string(c.name) + ".html");
        const fs::path video = out / (std::string(c.name) + ".mp4");
        std::vector<std::string> args = {"render", track, "--width", "640", "--height", "360", "--fps", "5",
                                         "--duration", "1", "--hold", "0", "-o", video.string()};
        args.insert(args.end(), c.set.begin(), c.set.end());
        auto env = c.env;
        env["LT_KEEP_PAGE"] = page.string();
        const auto r = cli.run(args, env);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(std::regex_search(r.err, LOG_LINE)) << r.err;
        const std::string html = lt::testing::read_text(page);
        for (const auto& l : c.labels) EXPECT_NE(html.find(">" + l + "<"), std::string::npos) << l;
        for (const auto& l : c.never) EXPECT_EQ(html.find(">" + l + "<"), std::string::npos) << l;
        if (const char* shots = std::getenv("LT_UI_SHOTS")) {
            fs::create_directories(shots);
            lt::platform::run_capture({"ffmpeg", "-loglevel", "error", "-y", "-sseof", "-0.3", "-i", video.string(),
                                       "-frames:v", "1", (fs::path(shots) / ("video-language-" + std::string(c.name) + ".png")).string()},
                                      std::chrono::seconds(60));
        }
    }
}
