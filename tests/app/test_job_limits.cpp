// Bounds of what a job is asked to make and checks of its output, at every
// job start of the bridge, before any browser is looked for.
#include "app/job_limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/api.h"
#include "app/api_tourmap.h"
#include "app/jobs.h"
#include "app/paths.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::app;
using lt::Json;
using lt::testing::sample_track;
using lt::testing::ScopedEnv;
using lt::testing::TempDir;

namespace {

const std::string kSizeRule = "): Breite und Höhe 16 bis 8192 Pixel, 1 bis 120 Bilder pro Sekunde.";
std::string size_fault(const std::string& shown) { return "Ungültige Bildgröße oder Bildrate (" + shown + kSizeRule; }
std::string time_fault(const std::string& shown) {
    return "Ungültige Dauer (" + shown + "): erlaubt sind 0 bis 3600 Sekunden.";
}

struct Start {
    const char* method;
    const char* status;
    bool video;
};
const Start kStarts[] = {
    {"animator_start_render", "animator_status", true},
    {"heightanim_start_render", "heightanim_status", true},
    {"tourmap_render", "tourmap_status", false},
};

}  // namespace

// Every start refuses values outside the bounds with one message naming the
// key, before it looks for a browser (none is there here) and without
// touching its job record.
TEST(JobLimits, EveryStartRefusesOutOfBoundsValuesFirst) {
    TempDir dir;
    ScopedEnv no_system("LT_NO_SYSTEM_BROWSER", "1");
    ScopedEnv browsers("PLAYWRIGHT_BROWSERS_PATH", (dir / "none").string());
    struct Case {
        Json patch;
        std::string error;
        bool video_only;
    } cases[] = {
        {{{"width", -5}}, size_fault("width = -5"), false},
        {{{"height", -1}}, size_fault("height = -1"), false},
        {{{"width", 0}}, size_fault("width = 0"), false},
        {{{"width", 15}}, size_fault("width = 15"), false},
        {{{"height", 8193}}, size_fault("height = 8193"), false},
        {{{"width", "abc"}}, size_fault("width = \"abc\""), false},
        {{{"width", 1e300}}, size_fault("width = 1e+300"), false},
        // Decimal text only.
        {{{"width", "0x100"}}, size_fault("width = \"0x100\""), false},
        {{{"height", "inf"}}, size_fault("height = \"inf\""), false},
        {{{"fps", 0}}, size_fault("fps = 0"), true},
        {{{"fps", 121}}, size_fault("fps = 121"), true},
        {{{"fps", "abc"}}, size_fault("fps = \"abc\""), true},
        {{{"duration_s", 1e300}}, time_fault("duration_s = 1e+300"), true},
        {{{"hold_s", -1}}, time_fault("hold_s = -1"), true},
    };
    Api api;
    for (const auto& s : kStarts) {
        for (const auto& c : cases) {
            Json req = {{"gpx_path", sample_track().string()}, {"output_path", (dir / "out").string()},
                        {"map_style", "offline"}};
            req.update(c.patch);
            const Json r = api.call(s.method, Json::array({req}));
            if (c.video_only && !s.video) {
                // A tour map has no frame rate or length: such members are ignored.
                EXPECT_EQ(r.value("error_code", ""), "playwright_browser_missing") << s.method << c.patch.dump();
                continue;
            }
            EXPECT_EQ(lt::testing::german_answer(r), (Json{{"ok", false}, {"error", c.error}})) << s.method << " " << c.patch.dump();
        }
        EXPECT_FALSE(api.call(s.status).value("running", true)) << s.method;
    }
    // At the bounds the values pass (on to the browser check).
    for (const auto& s : kStarts) {
        Json req = {{"gpx_path", sample_track().string()}, {"output_path", (dir / "out").string()},
                    {"map_style", "offline"}, {"width", 16}, {"height", 8192}, {"fps", 120}, {"duration_s", 3600}};
        EXPECT_EQ(api.call(s.method, Json::array({req})).value("error_code", ""), "playwright_browser_missing")
            << s.method;
        // Odd sizes work everywhere but in the route video's H.264/H.265,
        // whose colour format needs even ones.
        req["width"] = 17;
        req["height"] = 99;
        const Json r = api.call(s.method, Json::array({req}));
        if (std::string(s.method) == "animator_start_render") {
            EXPECT_EQ(lt::testing::german_answer(r), (Json{{"ok", false},
                               {"error", "Ungültige Bildgröße für H.264/H.265 (17×99): Breite und Höhe müssen gerade "
                                         "Zahlen sein."}}));
        } else {
            EXPECT_EQ(r.value("error_code", ""), "playwright_browser_missing") << s.method;
        }
    }
}

TEST(JobLimits, AVideoOfNoFrameIsRefused) {
    TempDir dir;
    Api api;
    Json req = {{"gpx_path", sample_track().string()}, {"output_path", (dir / "v.mp4").string()},
                {"map_style", "offline"}, {"duration_s", 0}, {"hold_s", 0}, {"intro_s", 0}};
    EXPECT_EQ(lt::testing::german_answer(api.call("animator_start_render", Json::array({req}))),
              (Json{{"ok", false},
                    {"error", "Das Video hätte kein einziges Bild: Intro, Animation und Halten dauern zusammen 0 Sekunden."}}));
    EXPECT_FALSE(fs::exists(dir / "v.mp4"));
}

// The output is checked before anything renders; an existing folder takes
// the file under its default name.
TEST(JobLimits, OutputFolderIsCheckedAtTheStart) {
    TempDir dir;
    lt::testing::write_text(dir / "file", "x");
    Api api;
    for (const auto& s : kStarts) {
        Json req = {{"gpx_path", sample_track().string()}, {"map_style", "offline"}};
        req["output_path"] = (dir / "missing" / "out.png").string();
        EXPECT_EQ(lt::testing::german_answer(api.call(s.method, Json::array({req}))),
                  (Json{{"ok", false}, {"error", "Ausgabeordner existiert nicht: " + (dir / "missing").string()}}))
            << s.method;
        req["output_path"] = (dir / "file" / "out.png").string();
        EXPECT_EQ(lt::testing::german_answer(api.call(s.method, Json::array({req}))),
                  (Json{{"ok", false}, {"error", "Ausgabeordner ist kein Ordner: " + (dir / "file").string()}}))
            << s.method;
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));  // the user's folder is never made
    // A named pipe would take the output and never end.
    const fs::path video_pipe = dir / "out.mp4", map_pipe = dir / "out.png";
    ASSERT_EQ(::mkfifo(video_pipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(map_pipe.c_str(), 0600), 0);
    for (const auto& s : kStarts) {
        const fs::path target = s.video ? video_pipe : map_pipe;
        Json req = {{"gpx_path", sample_track().string()}, {"map_style", "offline"}, {"output_path", target.string()}};
        EXPECT_EQ(lt::testing::german_answer(api.call(s.method, Json::array({req}))),
                  (Json{{"ok", false}, {"error", "Ausgabe ist keine gewöhnliche Datei: " + target.string()}}))
            << s.method;
    }

    const Json into_folder = {{"output_path", dir.path().string()}};
    EXPECT_EQ(job_output_path(into_folder, "/t/Tour.gpx", "_height", ".mp4", "/renders"), dir / "Tour_height.mp4");
    EXPECT_EQ(tourmap_output_path(into_folder, "/t/Tour.gpx", "/maps", 0).parent_path(), dir.path());
    EXPECT_TRUE(tourmap_output_path(into_folder, "/t/Tour.gpx", "/maps", 0).filename().string().starts_with("Tour_"));
}
