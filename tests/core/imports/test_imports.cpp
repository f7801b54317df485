// Dispatch, the conversion cache with its sidecar, and every way an import
// can fail.
#include "core/imports/imports.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/gpx/gpx.h"
#include "core/imports/import_writer.h"
#include "base/json.h"
#include "platform/process/process.h"
#include "support/fit_encoder.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::imports;
using namespace lt::testing;
namespace fit = lt::platform::fit;

namespace {

// An activity with `n` records, heart rate on each, a device-specific
// numeric field and speed/distance (which never become channels).
std::string activity_fit(int n) {
    FitEncoder e;
    e.define(0, 0, {{0, 1, FIT_ENUM}});
    e.data(0, {int64_t{4}});
    e.define(1, fit::MESG_RECORD,
             {{253, 4, FIT_UINT32}, {0, 4, FIT_SINT32}, {1, 4, FIT_SINT32}, {78, 4, FIT_UINT32}, {3, 1, FIT_UINT8},
              {6, 2, FIT_UINT16}, {5, 4, FIT_UINT32}, {222, 1, FIT_UINT8}});
    for (int i = 0; i < n; ++i)
        e.data(1, {fit_time(1714557600 + i), semicircles(47.0 + i * 1e-4), semicircles(11.0 + i * 1e-4),
                   int64_t{(500 + i) * 5 + 2500}, int64_t{120 + i % 30}, int64_t{5000}, int64_t{i * 1000},
                   int64_t{7}});
    return e.finish();
}

std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members) {
    zip_error_t err;
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : members) {
        zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    }
    zip_close(z);
    zip_source_open(src);
    zip_source_seek(src, 0, SEEK_END);
    const auto size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    std::string out(static_cast<size_t>(size), '\0');
    zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

const std::string kKml =
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Placemark><LineString><coordinates>11,47,500 11.1,47.1,510"
    "</coordinates></LineString></Placemark></kml>";

size_t count_files(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

}  // namespace

TEST(Dispatch, ExtensionsAndContentTests) {
    TempDir dir;
    write_text(dir / "nmea.TXT", "header\n$GNRMC,100000,A,4807.038,N,01131.000,E,0,0,010524,,\n");
    write_text(dir / "notes.txt", "$GPX is not a sentence, nor is $GPRM,\n");
    write_text(dir / "line.json", " \n{\"type\": \"LineString\", \"coordinates\": [[1, 2], [3, 4]]}");
    write_text(dir / "config.json", "{\"type\": \"settings\", \"value\": 1}");
    write_text(dir / "a.kml", kKml);
    write_text(dir / "b.KmZ", zip_bytes({{"files/readme.txt", "x"}, {"tour/Track.KML", kKml}}));
    EXPECT_EQ(parse_track(dir / "nmea.TXT").points.size(), 1u);
    EXPECT_EQ(parse_track(dir / "line.json").points.size(), 2u);
    EXPECT_EQ(parse_track(dir / "a.kml").points.size(), 2u);
    EXPECT_EQ(parse_track(dir / "b.KmZ").points.size(), 2u);
    try {
        parse_track(dir / "notes.txt");
        ADD_FAILURE();
    } catch (const TrackImportError& e) {
        EXPECT_STREQ(e.what(), ".txt-Datei sieht nicht nach NMEA aus — kein Track erkannt.");
    }
    try {
        parse_track(dir / "config.json");
        ADD_FAILURE();
    } catch (const TrackImportError& e) {
        EXPECT_STREQ(e.what(), ".json sieht nicht nach GeoJSON-Track aus.");
    }
    EXPECT_EQ(IMPORT_EXTS(),
              (std::set<std::string>{".fit", ".nmea", ".log", ".txt", ".kml", ".kmz", ".tcx", ".geojson", ".json"}));
}

TEST(Dispatch, KmzPrefersDocKml) {
    TempDir dir;
    const std::string other =
        "<kml><Placemark><Point><coordinates>5,6</coordinates></Point></Placemark></kml>";
    write_text(dir / "t.kmz", zip_bytes({{"a.kml", other}, {"doc.kml", kKml}}));
    EXPECT_EQ(parse_track(dir / "t.kmz").points.size(), 2u);
}

// Every failing input kind: a clear error of its own, never a crash or a
// hang, and nothing left in the cache.
TEST(Dispatch, BadInputTable) {
    TempDir dir;
    const std::string good_fit = activity_fit(3);
    FitEncoder over;
    over.define(0, fit::MESG_RECORD, {{3, 1, FIT_UINT8}});
    over.raw(std::string("\x41\x00\x00\x14\x00\x20\x03\x01\x02", 9));
    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"bad.xyz", "data", "Unbekanntes Track-Format: .xyz"},
        {"broken.kml", "<kml><Placemark><coordinates>1,2</Placemark>", "KML-Datei ist kein gültiges XML (Zeile 1)"},
        {"broken.tcx", "<TrainingCenterDatabase>\n<Trackpoint>\n</Track>", "TCX-Datei ist kein gültiges XML (Zeile 3)"},
        {"broken.geojson", "{\"type\": \"LineString\",\n \"coordinates\": [[1, 2],", "GeoJSON-Datei ist kein gültiges JSON (Zeile 2"},
        {"broken.kmz", "PK\x03\x04 this is no archive", "KMZ-Datei ist kein lesbares ZIP-Archiv"},
        {"nokml.kmz", zip_bytes({{"readme.txt", "hello"}}), "KMZ enthält keine KML-Datei."},
        {"garbage.fit", "this is not a FIT file", "Keine FIT-Datei"},
        {"truncated.fit", good_fit.substr(0, good_fit.size() - 12), "FIT-Datei ist abgeschnitten"},
        {"claims.fit", over.finish(), "Felder, als die Datei enthält (Byte 23)"},
        {"empty.fit", "", "zu kurz"},
        {"coord.kml",
         "<kml xmlns:gx=\"x\"><gx:Track>\n<gx:coord>east 47 5</gx:coord></gx:Track></kml>",
         "KML: Koordinate ist keine Zahl: \"east 47 5\" (Zeile 2)"},
        {"position.tcx",
         "<T><Trackpoint><Position><LatitudeDegrees>north</LatitudeDegrees><LongitudeDegrees>1</LongitudeDegrees>"
         "</Position></Trackpoint></T>",
         "TCX: Breitengrad ist keine Zahl: \"north\""},
        {"coord.geojson", "{\"type\": \"LineString\", \"coordinates\": [[\"east\", 47]]}",
         "GeoJSON: Koordinate ist keine Zahl: [\"east\",47]"},
        {"empty.geojson", "{\"type\": \"FeatureCollection\", \"features\": []}", "Keine Track-Punkte in der Datei gefunden."},
        {"nothing.nmea", "$GPRMC,100000,V,4807.038,N,01131.000,E,0,0,010524,,\n", "Keine Track-Punkte in der Datei gefunden."},
        {"nothing.kml", "<kml/>", "Keine Track-Punkte in der Datei gefunden."},
        {"deep.kml", std::string(200000, '<') , "KML-Datei ist kein gültiges XML"},
    };
    const fs::path cache = dir / "cache";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir / c.name, c.content);
        try {
            if (std::string(c.name) == "bad.xyz") parse_track(dir / c.name);
            else ensure_gpx(dir / c.name, cache);
            ADD_FAILURE() << "no error";
        } catch (const lt::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(count_files(cache), 0u);
}

TEST(Dispatch, NonRegularFilesAreRefused) {
    TempDir dir;
    fs::create_directories(dir / "folder.fit");
    const fs::path fifo = dir / "pipe.kml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& p : {dir / "folder.fit", fifo, dir / "missing.tcx"}) {
        SCOPED_TRACE(p.string());
        EXPECT_THROW(ensure_gpx(p, dir / "cache"), TrackImportError);
    }
}

TEST(Cache, NameFromStemAndSourceVersion) {
    TempDir dir;
    const fs::path src = dir / "Tour über den Paß.fit";
    write_text(src, "x");
    const std::string name = _cache_name(src);
    EXPECT_TRUE(name.starts_with("Tour__ber_den_Pa_-")) << name;
    EXPECT_EQ(name.size(), std::string("Tour__ber_den_Pa_-").size() + 12 + 4);
    EXPECT_TRUE(name.ends_with(".gpx"));
    EXPECT_EQ(_cache_name(dir / "###.kml").substr(0, 4), "___-");
    EXPECT_EQ(_cache_name(dir / ".kml").substr(0, 5), ".kml-");  // the stem of ".kml" is ".kml"
    EXPECT_TRUE(_cache_name(dir / (std::string(60, 'a') + ".fit")).starts_with(std::string(48, 'a') + "-"));
    // The same path and version always give the same name; a new size a new one.
    EXPECT_EQ(_cache_name(src), name);
    write_text(src, "xy");
    EXPECT_NE(_cache_name(src), name);
}

TEST(Cache, ConvertsOnceAndAgainAfterTouching) {
    TempDir dir;
    const fs::path src = dir / "Tour über den Paß.fit";
    write_text(src, activity_fit(50));
    const fs::path cache = dir / "_imports";
    const fs::path gpx = ensure_gpx(src, cache);
    EXPECT_EQ(gpx.parent_path(), cache);
    const auto first_time = fs::last_write_time(gpx);

    // The converted file reads as GPX with the source's name and the sidecar's channels.
    const auto parsed = lt::gpx::parse_gpx(gpx);
    EXPECT_EQ(parsed.stats.n_points, 50);
    EXPECT_EQ(parsed.stats.name, "Tour über den Paß");
    EXPECT_EQ(parsed.points[3].time, "2024-05-01T10:00:03+00:00");
    EXPECT_NEAR(*parsed.points[3].ele, 503.0, 1e-9);
    ASSERT_EQ(parsed.stats.sensor_fields.size(), 2u);
    EXPECT_EQ(parsed.stats.sensor_fields[0].key, "hr");
    EXPECT_EQ(parsed.stats.sensor_fields[1].key, "unknown_222");
    EXPECT_EQ(parsed.points[3].extra.at("hr"), 123.0);
    const lt::Json side = lt::Json::parse(read_text(lt::gpx::sensor_sidecar_path(gpx)));
    EXPECT_FALSE(side["values"].contains("speed"));
    EXPECT_FALSE(side["values"].contains("distance"));

    // Opened again: served from the cache, not converted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ensure_gpx(src, cache), gpx);
    EXPECT_EQ(fs::last_write_time(gpx), first_time);

    // Touched: a new cache file with another hash.
    fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(5));
    const fs::path again = ensure_gpx(src, cache);
    EXPECT_NE(again, gpx);
    EXPECT_TRUE(fs::exists(again));
    for (const auto& e : fs::directory_iterator(cache)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST(Cache, GpxAndUnknownExtensionsPassUnchanged) {
    TempDir dir;
    for (const char* name : {"a.gpx", "b.GPX", "c.csv", "noext"}) {
        EXPECT_EQ(ensure_gpx(dir / name, dir / "cache"), dir / name);
    }
    EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST(Cache, NoSensorValuesNoSidecar) {
    TempDir dir;
    write_text(dir / "plain.kml", kKml);
    const fs::path gpx = ensure_gpx(dir / "plain.kml", dir / "cache");
    EXPECT_FALSE(fs::exists(lt::gpx::sensor_sidecar_path(gpx)));
    EXPECT_EQ(count_files(dir / "cache"), 1u);
    const fs::path tcx = ensure_gpx(data_path("imports/ride.tcx"), dir / "cache");
    const lt::Json side = lt::Json::parse(read_text(lt::gpx::sensor_sidecar_path(tcx)));
    EXPECT_EQ(side["fields"].dump(), R"([{"key":"hr","label":"Herzfrequenz","unit":"bpm"}])");
    EXPECT_EQ(side["values"]["hr"].dump(), "[118.0,124.0,131.0]");
}

// Our encoder's files read the same in an independent FIT reader, so the
// decoder is not only checked against its own mirror image.
TEST(Cache, FitFixtureAgreesWithGpsbabel) {
    if (!fs::exists("/usr/bin/gpsbabel")) GTEST_SKIP() << "gpsbabel not installed";
    TempDir dir;
    write_text(dir / "a.fit", activity_fit(20));
    auto r = lt::platform::run_capture({"gpsbabel", "-i", "garmin_fit", "-f", (dir / "a.fit").string(), "-o", "gpx",
                                        "-F", (dir / "babel.gpx").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto theirs = lt::gpx::parse_gpx(dir / "babel.gpx");
    const auto ours = lt::gpx::parse_gpx(ensure_gpx(dir / "a.fit", dir / "cache"));
    ASSERT_EQ(theirs.points.size(), ours.points.size());
    for (size_t i = 0; i < ours.points.size(); ++i) {
        EXPECT_NEAR(theirs.points[i].lat, ours.points[i].lat, 1e-6);
        EXPECT_NEAR(theirs.points[i].lon, ours.points[i].lon, 1e-6);
        EXPECT_NEAR(*theirs.points[i].ele, *ours.points[i].ele, 0.01);
        EXPECT_EQ(theirs.points[i].time, ours.points[i].time);
    }
}

// Sensor values are written as JSON reads them back, integers with ".0".
TEST(Cache, SidecarNumbersReadBackExactly) {
    SensorColumns s;
    const std::vector<double> values = {142, -0.0, 0.5, 1e20, 1e-7, 123456789012345.0, -3, 0.1 + 0.2};
    for (size_t i = 0; i < values.size(); ++i) s.set("hr", i, values[i]);
    s.set("power", values.size(), 1);
    s.finish(values.size() + 1);
    const lt::Json side = lt::Json::parse(sidecar_text(s));
    const std::string hr = side["values"]["hr"].dump();
    EXPECT_EQ(hr.substr(0, 18), "[142.0,-0.0,0.5,1e");
    EXPECT_NE(sidecar_text(s).find("123456789012345.0, -3.0, "), std::string::npos);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(side["values"]["hr"][i].get<double>(), values[i]) << i;
        EXPECT_EQ(std::signbit(side["values"]["hr"][i].get<double>()), std::signbit(values[i])) << i;
    }
    EXPECT_TRUE(side["values"]["hr"].back().is_null());
}

// A long track's GPX is written in pieces, under a temporary name.
TEST(Cache, LongGpxIsWrittenWholeAndAtomically) {
    TempDir dir;
    std::vector<PointRow> points;
    for (int i = 0; i < 30000; ++i) points.push_back({47 + i * 1e-5, 11 + i * 1e-5, 500.0 + i, std::nullopt});
    write_gpx(points, dir / "long.gpx", "Lang");
    EXPECT_EQ(read_text(dir / "long.gpx"), import_gpx_text(points, "Lang"));
    EXPECT_GT(fs::file_size(dir / "long.gpx"), size_t{1} << 20);  // more than one piece
    EXPECT_EQ(lt::gpx::parse_gpx(dir / "long.gpx").points.size(), points.size());
    EXPECT_EQ(count_files(dir.path()), 1u);
    EXPECT_THROW(write_gpx(points, dir / "missing" / "x.gpx"), TrackImportError);
    EXPECT_EQ(count_files(dir.path()), 1u);
}
