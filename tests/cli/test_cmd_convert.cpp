// `lumotrek convert` and `lumotrek info` run as child processes, as a user
// would.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/gpx/gpx.h"
#include "core/imports/imports.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/fit_encoder.h"
#include "support/cli_runner.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using namespace lt::testing;

namespace {

// Which members a format carries.
struct Carries {
    // Where this is false, as for kml and kmz, expect_same_track skips the times, so a track that
    // comes back without them still counts as the same.
    bool time;
    bool ele;
};
// The keys are the formats the round trip reads back. csv is written but has no entry, so
// kFormats.at("csv") would throw; the round trip leaves the csv case with continue before it gets
// to that lookup.
const std::map<std::string, Carries> kFormats = {
    {"gpx", {true, true}}, {"geojson", {true, true}}, {"kml", {false, true}},
    {"kmz", {false, true}}, {"tcx", {true, true}},
};

// The ASSERT macros return from this helper alone, so after a mismatch the calling test goes on
// with its next format. The sizes are compared first because the loop uses a's indices on b.
void expect_same_track(const lt::gpx::ParsedTrack& a, const lt::gpx::ParsedTrack& b, Carries c) {
    ASSERT_EQ(a.points.size(), b.points.size());
    for (size_t i = 0; i < a.points.size(); ++i) {
        SCOPED_TRACE(i);
        // A coordinate rounded to seven decimals is off by at most 5e-8 degrees, which this bound
        // lets through; a whole step of 1e-7 fails.
        ASSERT_NEAR(a.points[i].lat, b.points[i].lat, 6e-8);
        ASSERT_NEAR(a.points[i].lon, b.points[i].lon, 6e-8);
        if (c.ele) {
            // Both heights are dereferenced with no test for presence, so c.ele may be true only
            // if each point of both tracks has one. Rounding to two decimals costs at most 0.005,
            // inside the bound.
            ASSERT_NEAR(*a.points[i].ele, *b.points[i].ele, 0.006);
        }
        if (c.time) {
            ASSERT_EQ(a.points[i].time, b.points[i].time);
        }
    }
}

}  // namespace

// The sample goes out in every format, and every readable one comes back
// and goes out again in every format.
TEST(ConvertCommand, RoundTripsTheSampleBetweenAllFormats) {
    Cli cli;
    TempDir out;
    const auto sample = lt::gpx::parse_gpx(sample_track());
    const std::vector<std::string> all = {"gpx", "csv", "geojson", "kml", "kmz", "tcx"};
    for (const auto& to : all) {
        const fs::path target = out / ("sample." + to);
        auto r = cli.run({"convert", sample_track().string(), "-o", target.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(lt::trim(r.out), target.string());
    }
    for (const auto& [from, carries] : kFormats) {
        SCOPED_TRACE(from);
        const fs::path source = out / ("sample." + from);
        // Each file is compared with the track parsed from the sample itself, not with the file of
        // the previous step, so losses can't add up unseen.
        expect_same_track(sample, lt::imports::read_track(source), carries);
        for (const auto& to : all) {
            SCOPED_TRACE(to);
            // An explicit format wins over the output's extension.
            const fs::path target = out / ("again-" + from + ".out");
            auto r = cli.run({"convert", source.string(), "-o", target.string(), "--format", to});
            ASSERT_EQ(r.code, 0) << r.err;
            if (to == "csv") {
                const std::string csv = read_text(target);
                // One newline more than the 3600 points that the info test expects of the same
                // sample: room for a header line, with the last row ending in a newline too.
                EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3601);
                continue;
            }
            // The .out name was there to make --format decide. The file gets its format's
            // extension before it is read back, and replaces the one left by the previous source
            // format.
            fs::rename(target, out / ("again." + to));
            const auto back = lt::imports::read_track(out / ("again." + to));
            // Times survive only if both the source and the target carry them: kml to gpx gives
            // false && true, so they are not compared. The source's ele can be left out because it
            // is true for each entry of kFormats.
            expect_same_track(sample, back, {carries.time && kFormats.at(to).time, kFormats.at(to).ele});
        }
    }
    // Heart rate survives GPX to GPX.
    EXPECT_EQ(lt::gpx::parse_gpx(out / "sample.gpx").stats.sensor_fields.at(0).key, "hr");
}

TEST(ConvertCommand, FitToGpxKeepsTheSensors) {
    Cli cli;
    TempDir dir;
    FitEncoder e;
    // Each data row below has to give its values in this field order: time, latitude, longitude,
    // then the two that come back as hr and power.
    e.define(0, lt::platform::fit::MESG_RECORD,
             {{253, 4, FIT_UINT32}, {0, 4, FIT_SINT32}, {1, 4, FIT_SINT32}, {3, 1, FIT_UINT8}, {7, 2, FIT_UINT16}});
    for (int i = 0; i < 5; ++i)
        e.data(0, {fit_time(1714557600 + i), semicircles(47 + i * 1e-4), semicircles(11), int64_t{100 + i}, int64_t{200}});
    write_text(dir / "ride.fit", e.finish());
    auto r = cli.run({"convert", (dir / "ride.fit").string(), "-o", (dir / "ride.gpx").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto t = lt::gpx::parse_gpx(dir / "ride.gpx");
    // The encoder was given no track name, so this one matches the stem of ride.fit.
    EXPECT_EQ(t.stats.name, "ride");
    // The last of the five records has i = 4, hence 100 + 4.
    EXPECT_EQ(t.points[4].extra.at("hr"), 104.0);
    EXPECT_EQ(t.points[4].extra.at("power"), 200.0);
    // Nothing was left in the import cache.
    EXPECT_FALSE(fs::exists(cli.home.path() / "data" / "Lumotrek Studio" / "_imports" / "ride.gpx"));
}

// Exit code 2 stands for a command line that can't be used, 1 for a well-formed one whose input
// can't be read.
TEST(ConvertCommand, UsageErrorsAndFailures) {
    Cli cli;
    TempDir dir;
    // The element is never closed, so the file exists but isn't well-formed XML. none.fit, by
    // contrast, is never created.
    write_text(dir / "bad.kml", "<kml>");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;
    };
    const std::string in = sample_track().string();
    for (const Case& c : std::vector<Case>{
             {{"convert"}, 2, "Track-Datei fehlt"},
             {{"convert", in}, 2, "-o OUT fehlt"},
             {{"convert", in, "-o", (dir / "x.txt").string()}, 2, "--format angeben"},
             {{"convert", in, "-o", (dir / "x.gpx"), "--format", "shp"}, 2, "unbekanntes Format: shp"},
             {{"convert", in, "-o"}, 2, "-o braucht einen Wert"},
             {{"convert", in, "--fast", "-o", "x.gpx"}, 2, "unbekannte Option: --fast"},
             {{"convert", (dir / "bad.kml").string(), "-o", (dir / "x.gpx").string()}, 1, "KML-Datei ist kein gültiges XML"},
             {{"convert", (dir / "none.fit").string(), "-o", (dir / "x.gpx").string()}, 1, "nicht gefunden"},
             {{"info"}, 2, "Track-Datei fehlt"},
             {{"info", in, "--yaml"}, 2, "unbekannte Option: --yaml"},
             {{"info", (dir / "bad.kml").string()}, 1, "KML-Datei ist kein gültiges XML"},
         }) {
        // The first case has just the command name, so args[1] may be read only after the size
        // check.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        auto r = cli.run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Cases of both exit codes name this path as their output, and they share one folder, so a
    // single check after the loop covers them.
    EXPECT_FALSE(fs::exists(dir / "x.gpx"));
    // Help that was asked for goes to stdout with code 0, while the usage errors above are looked
    // for in stderr.
    for (const char* cmd : {"convert", "info"}) {
        auto r = cli.run({cmd, "--help"});
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find("usage: lumotrek "), std::string::npos);
    }
}

TEST(InfoCommand, TextAndJson) {
    Cli cli;
    auto r = cli.run({"info", sample_track().string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Points:       3600\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Channels:     hr (Herzfrequenz, bpm)"), std::string::npos) << r.out;
    // The option stands before the file here, so its place on the command line must not matter.
    auto j = cli.run({"info", "--json", data_path("imports/ride.tcx").string()});
    ASSERT_EQ(j.code, 0) << j.err;
    const Json info = Json::parse(j.out);
    EXPECT_EQ(info["n_points"], 3);
    // The span between the start and end times checked below, 10:00:00 to 10:00:30.
    EXPECT_EQ(info["duration_s"], 30.0);
    EXPECT_EQ(info["ele_min"], 575.4);
    EXPECT_EQ(info["name"], "ride");
    EXPECT_EQ(info["channels"], Json::array({"hr"}));
    EXPECT_EQ(info["start_time"], "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(info["end_time"], "2024-05-01T10:00:30+00:00");
    // These members are checked for presence alone; a change in their values would not show here.
    for (const char* key : {"distance_m", "moving_time_s", "ascent_m", "descent_m", "ele_max", "bbox", "max_speed_kmh",
                            "sensor_fields"})
        EXPECT_TRUE(info.contains(key)) << key;
}
