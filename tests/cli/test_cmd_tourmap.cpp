// `lumotrek tourmap` run as a child process, as a user would.
#include <gtest/gtest.h>
#include <vips/vips8>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/browser/provision.h"
#include "platform/process/process.h"
#include "support/cli_runner.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::Cli;
using lt::testing::data_path;
using lt::testing::TempDir;

namespace {

// The free map's sources sit at a closed port in these runs: the notice
// says so and falls back to the offline style.
const std::string OFFLINE_NOTE = "— verwende die Offline-Karte.";

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool have_browser() { return fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL); }

}  // namespace

// The output name has no extension, and the command adds .png: `map` becomes `map.png`, which is
// also the path it prints.
TEST(TourmapCommand, WithoutTokenUsesTheOfflineStyle) {
    if (!have_browser()) GTEST_SKIP() << "headless shell not installed";
    Cli cli;
    TempDir out;
    auto r = cli.run({"tourmap", data_path("tourmap/loop.gpx").string(), "-o", (out.path() / "map").string(),
                      "--width", "320", "--height", "180"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path png = out.path() / "map.png";
    EXPECT_EQ(lt::trim(r.out), png.string());
    EXPECT_EQ(count(r.err, OFFLINE_NOTE), 1u) << r.err;
    // libvips must be initialised before the first image is opened.
    VIPS_INIT("test_cmd_tourmap");
    vips::VImage img = vips::VImage::new_from_file(png.c_str());
    EXPECT_EQ(img.width(), 320);
    EXPECT_EQ(img.height(), 180);
}

// The offline style is asked for here, not fallen back to, so the notice must not appear. The
// options use the `--name=value` form, unlike the test above.
TEST(TourmapCommand, ExplicitOfflineStyleWithATokenSaysNothing) {
    if (!have_browser()) GTEST_SKIP() << "headless shell not installed";
    Cli cli;
    cli.settings({{"mapbox_token", "pk.eyJ1IjoidGVzdCJ9.secretpart123456"}});
    TempDir out;
    auto r = cli.run({"tourmap", data_path("tourmap/loop.gpx").string(), "-o", (out.path() / "m.png").string(),
                      "--style=offline", "--width=200", "--height=120"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err, OFFLINE_NOTE), 0u) << r.err;
    // Only the tail of the token is searched for, so a shortened form that still shows it fails as
    // well.
    EXPECT_EQ(r.err.find("secretpart123456"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(out.path() / "m.png"));
}

TEST(TourmapCommand, FailuresAndUsageErrors) {
    Cli cli;
    TempDir out;
    // Only this case depends on the browser; the checks after it also run on a machine without
    // one.
    if (have_browser()) {
        auto r = cli.run({"tourmap", data_path("tourmap/one_point.gpx").string(), "-o", (out.path() / "x").string(),
                          "--width", "200", "--height", "120"});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("GPX hat zu wenige Punkte für ein Standbild."), std::string::npos) << r.err;
        // With no picture made, stdout stays empty, so a caller reading the path from it gets
        // none. The file is looked for as x.png because of the added extension.
        EXPECT_TRUE(lt::trim(r.out).empty());
        EXPECT_FALSE(fs::exists(out.path() / "x.png"));
    }
    // Expected to give the same message with or without a browser, so the missing track has to be
    // noticed before one is needed.
    auto missing = cli.run({"tourmap", (out.path() / "nope.gpx").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("GPX-Datei fehlt oder existiert nicht"), std::string::npos) << missing.err;

    // No track, an option without its value, and an option that `render` has but `tourmap` does
    // not. a.gpx need not exist: the arguments are judged before the file, or the code would be 1.
    // The first element names its type because the loop deduces the list's type from it.
    for (std::vector<std::string> bad : {std::vector<std::string>{"tourmap"},
                                         {"tourmap", "a.gpx", "--style"},
                                         {"tourmap", "a.gpx", "--fps", "10"}}) {
        auto r = cli.run(bad);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("usage: lumotrek tourmap"), std::string::npos) << r.err;
    }
}
