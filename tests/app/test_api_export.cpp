// The three export methods: the loaded track, the save dialog, the
// extension rule, cancelling, and the written bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/desktop.h"
#include "app/settings.h"
#include "core/gpx/gpx.h"
#include "core/trackio/trackio.h"
#include "base/text.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using namespace lt::testing;

namespace {

// Gives each test its own folder and bridge object and stands in for the save dialog: SetUp
// installs a runner that records every request in `asked` and replies with `answer`, so no window
// is needed.
class Export : public ::testing::Test {
protected:
    TempDir dir;
    Api api;
    std::vector<lt::app::DialogRequest> asked;
    // The path the user "chooses"; while it is empty the runner returns no paths, which is how a
    // dismissed dialog looks to the export methods.
    std::string answer;

    // The runner is global and captures `this`, so TearDown has to replace it before the fixture
    // goes.
    void SetUp() override {
        lt::app::set_dialog_runner([this](const lt::app::DialogRequest& r) {
            asked.push_back(r);
            return answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{answer};
        });
    }
    void TearDown() override { lt::app::set_dialog_runner({}); }

    // The export methods find their track through this setting, so a test changes the track by
    // storing a path, without any load call.
    void load(const fs::path& track) {
        lt::app::update_settings([&](Json& s) { s["last_gpx_path"] = track.string(); });
    }
};

}  // namespace

// An empty path and a path to a file that does not exist give the same error, and both are caught
// before a dialog is shown.
TEST_F(Export, NothingLoaded) {
    load("");
    EXPECT_EQ(api.call("export_current", Json::array({"kml"}))["error"], "Kein Track geladen.");
    load(dir / "gone.gpx");
    EXPECT_EQ(api.call("export_current_gpx")["error"], "Kein Track geladen.");
    EXPECT_TRUE(asked.empty());
}

TEST_F(Export, CancelledDialog) {
    load(sample_track());
    const Json r = api.call("export_current_csv");
    EXPECT_EQ(r, (Json{{"ok", false}, {"cancelled", true}}));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, lt::app::DialogKind::save);
    EXPECT_EQ(asked[0].default_name, "mountain_loop.csv");
    EXPECT_EQ(asked[0].default_dir, lt::home_dir().string());
    EXPECT_EQ(asked[0].file_types, std::vector<std::string>{"CSV (*.csv)"});
}

// The chosen name has no extension, so .gpx is appended; the bytes must equal the source, which a
// parse and rewrite could change.
TEST_F(Export, GpxIsCopiedByteForByte) {
    load(sample_track());
    answer = (dir / "copy").string();
    const Json r = api.call("export_current_gpx");
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["path"], (dir / "copy.gpx").string());
    EXPECT_EQ(read_text(dir / "copy.gpx"), read_text(sample_track()));
}

TEST_F(Export, FormatsByKey) {
    const auto points = lt::trackio::export_points(lt::gpx::parse_gpx(sample_track()).points);
    const auto name = lt::gpx::parse_gpx(sample_track()).stats.name;
    load(sample_track());
    struct Case {
        const char* key;
        const char* chosen;
        const char* expected_path;
        const char* fmt;
        const char* filter;
    };
    // Keys match in any case, and an unknown or empty key falls back to gpx. An extension that
    // already fits is kept as typed (b.KMZ); another one stays and the right one is added, so
    // e.gpx becomes e.gpx.tcx.
    for (const Case& c : {Case{"kml", "a", "a.kml", "kml", "KML (*.kml)"},
                          Case{"KMZ", "b.KMZ", "b.KMZ", "kmz", "KMZ (*.kmz)"},
                          Case{"XYZ", "c.GPX", "c.GPX", "gpx", "GPX (*.gpx)"},
                          Case{"", "d", "d.gpx", "gpx", "GPX (*.gpx)"},
                          Case{"tcx", "e.gpx", "e.gpx.tcx", "tcx", "TCX (*.tcx)"}}) {
        SCOPED_TRACE(c.key);
        // Without this, asked.at(0) would still be the request of the first round.
        asked.clear();
        answer = (dir / c.chosen).string();
        const Json r = api.call("export_current", Json::array({c.key}));
        ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
        EXPECT_EQ(r["fmt"], c.fmt);
        EXPECT_EQ(r["path"], (dir / c.expected_path).string());
        EXPECT_EQ(asked.at(0).file_types, std::vector<std::string>{c.filter});
        EXPECT_EQ(read_text(dir / c.expected_path), lt::trackio::export_payload(points, c.fmt, name).first);
    }
}

TEST_F(Export, ImportedTrackExportsItsConvertedGpx) {
    fs::copy_file(data_path("imports/ride.tcx"), dir / "ride.tcx");
    load(dir / "ride.tcx");
    answer = (dir / "out.csv").string();
    const Json r = api.call("export_current_csv");
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(asked.at(0).default_name, "ride.csv");
    const std::string csv = read_text(dir / "out.csv");
    // The first 60 characters are the 24 of the header with its CRLF and 36 of the first row,
    // ending just after the year.
    EXPECT_EQ(csv.substr(0, 60), "index,lat,lon,ele,time\r\n0,47.2650000,11.3930000,575.40,2024-");
}
