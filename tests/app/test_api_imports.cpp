// Every bridge method that opens a track takes the other formats too,
// through the import cache.
#include "app/api_imports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/api.h"
#include "app/paths.h"
#include "core/gpx/gpx.h"
#include "core/trackio/trackio.h"
#include "support/fit_encoder.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using namespace lt::testing;

namespace {

// Encodes a short ride in memory, thirty records five seconds apart, for the fixture to store
// beside a KMZ, a TCX, a GeoJSON and a GNSS log. The tests hand those files to the bridge methods
// that open tracks and expect the answer to point at a GPX converted into the imports folder. From
// there they check the values that came through, the messages for unusable input, and a save from
// the inspector that is parsed again.
std::string small_fit() {
    FitEncoder e;
    // The definition has to come before the data, and the values in e.data must follow the field
    // order given here. Altitude is stored as (metres + 500) * 5, so 600 m is written as 5500.
    e.define(0, lt::platform::fit::MESG_RECORD,
             {{253, 4, FIT_UINT32}, {0, 4, FIT_SINT32}, {1, 4, FIT_SINT32}, {78, 4, FIT_UINT32}, {3, 1, FIT_UINT8}});
    for (int i = 0; i < 30; ++i)
        e.data(0, {fit_time(1714557600 + i * 5), semicircles(47.0 + i * 2e-4), semicircles(11.0 + i * 1e-4),
                   int64_t{(600 + i) * 5 + 2500}, int64_t{110 + i}});
    return e.finish();
}

class ImportsThroughTheBridge : public ::testing::Test {
protected:
    TempDir dir;
    Api api;

    void SetUp() override {
        // The KMZ is made from the sample track by the program's own exporter, while the TCX,
        // GeoJSON and log are fixed test files copied in.
        write_text(dir / "ride.fit", small_fit());
        write_text(dir / "tour.kmz",
                   lt::trackio::to_kmz_bytes(lt::trackio::export_points(lt::gpx::parse_gpx(sample_track()).points)));
        fs::copy_file(data_path("imports/ride.tcx"), dir / "ride.tcx");
        fs::copy_file(data_path("imports/track.geojson"), dir / "track.geojson");
        fs::copy_file(data_path("imports/gnss_log.txt"), dir / "gnss_log.txt");
    }
};

}  // namespace

TEST_F(ImportsThroughTheBridge, EveryFormatLoadsWithItsConvertedPath) {
    // Read from the current app paths, which this fixture doesn't redirect, so converted files
    // land outside dir and can be met again by the next method.
    const fs::path imports = lt::app::app_paths().imports_dir;
    for (const char* name : {"ride.fit", "tour.kmz", "ride.tcx", "track.geojson", "gnss_log.txt"}) {
        SCOPED_TRACE(name);
        for (const char* method : {"animator_load_gpx", "tourmap_load_gpx"}) {
            const Json r = api.call(method, Json::array({(dir / name).string()}));
            ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
            const fs::path gpx = r["gpx_path"].get<std::string>();
            EXPECT_EQ(gpx.parent_path(), imports);
            EXPECT_EQ(gpx.extension(), ".gpx");
            // The name is the source's, not the cache file's.
            EXPECT_EQ(r["name"], fs::path(name).stem().string());
        }
        const Json h = api.call("heightanim_load_gpx", Json::array({(dir / name).string()}));
        EXPECT_TRUE(h["ok"].get<bool>()) << h.dump();
    }
    const Json fit = api.call("animator_load_gpx", Json::array({(dir / "ride.fit").string()}));
    EXPECT_EQ(fit["stats"]["n_points"], 30);
    EXPECT_EQ(fit["sensor_fields"][0]["key"], "hr");
    // Heart rate starts at 110 and rises by one per record, so the last of the thirty, index 29,
    // is 110 + 29 = 139.
    EXPECT_EQ(fit["series"]["sensors"]["hr"][29], 139.0);
}

TEST_F(ImportsThroughTheBridge, FailuresAreAnswersNotCrashes) {
    write_text(dir / "bad.kml", "<kml><Placemark>");
    write_text(dir / "empty.geojson", R"({"type": "FeatureCollection", "features": []})");
    struct Case {
        std::string path;
        const char* error;
    };
    // Broken XML, a valid file without points, a missing file and a folder. The messages are
    // searched for as a part of the error, and for the folder just "GPX", so the methods may word
    // the rest differently.
    for (const Case& c : {Case{(dir / "bad.kml").string(), "KML-Datei ist kein gültiges XML (Zeile 1)"},
                          Case{(dir / "empty.geojson").string(), "Keine Track-Punkte in der Datei gefunden."},
                          Case{(dir / "none.fit").string(), "Track-Datei nicht gefunden"},
                          Case{dir.path().string() + "/", "GPX"}}) {
        SCOPED_TRACE(c.path);
        for (const char* method : {"animator_load_gpx", "heightanim_load_gpx", "gpxinspect_load"}) {
            const Json r = api.call(method, Json::array({c.path}));
            EXPECT_FALSE(r["ok"].get<bool>());
            EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << r.dump();
        }
    }
}

TEST_F(ImportsThroughTheBridge, GpxInspectorOnAnImportedTrack) {
    const Json r = api.call("gpxinspect_load", Json::array({(dir / "ride.tcx").string()}));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["count"], 3);
    EXPECT_TRUE(r["has_time"].get<bool>());
    // The inspector reports the converted GPX as its source, not the TCX. The save below takes
    // that path, so the healed file ends up in the imports folder as well.
    const fs::path src = r["src"].get<std::string>();
    EXPECT_EQ(src.parent_path(), lt::app::app_paths().imports_dir);

    Json points = r["points"];
    points[1]["lat"] = 47.2655;  // a healed spike keeps its time
    const Json saved = api.call("gpxinspect_save", Json::array({points, src.string()}));
    ASSERT_TRUE(saved["ok"].get<bool>()) << saved.dump();
    const fs::path out = saved["out_path"].get<std::string>();
    EXPECT_EQ(out, src.parent_path() / (src.stem().string() + "_geheilt.gpx"));
    // Reading the file back checks what was really written: the new track name, the edited
    // latitude without rounding loss, and the timestamp of the same point unchanged.
    const auto healed = lt::gpx::parse_gpx(out);
    EXPECT_EQ(healed.stats.name, src.stem().string() + "_geheilt");
    EXPECT_EQ(healed.points[1].lat, 47.2655);
    EXPECT_EQ(healed.points[1].time, points[1]["time"].get<std::string>());
    // Without points nothing is written.
    const Json none = api.call("gpxinspect_save", Json::array({nullptr, ""}));
    // A null in place of the point list is answered with the message for too few points.
    EXPECT_EQ(none["error"], "Zu wenige Punkte zum Speichern");
}
