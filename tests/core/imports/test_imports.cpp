// Dispatch, the conversion cache with its sidecar, and every way an import
// can fail.
#include "core/imports/imports.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/gpx/gpx.h"
#include "core/imports/import_writer.h"
#include "base/json.h"
#include "platform/process/process.h"
#include "support/fit_encoder.h"
#include "support/kmz_bomb.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::imports;
using namespace lt::testing;
namespace fit = lt::platform::fit;

namespace {

// An activity with `n` records, heart rate on each, a device-specific
// numeric field and speed/distance (which never become channels).
std::string activity_fit(int n) {
    // The values in each data() call must follow the field order of the matching define(), because
    // a record names its fields only by position. Local type 0 carries the opening message and
    // local type 1 the records.
    FitEncoder e;
    e.define(0, 0, {{0, 1, FIT_ENUM}});
    e.data(0, {int64_t{4}});
    e.define(1, fit::MESG_RECORD,
             {{253, 4, FIT_UINT32}, {0, 4, FIT_SINT32}, {1, 4, FIT_SINT32}, {78, 4, FIT_UINT32}, {3, 1, FIT_UINT8},
              {6, 2, FIT_UINT16}, {5, 4, FIT_UINT32}, {222, 1, FIT_UINT8}});
    // Altitude is stored as (metres + 500) * 5, so i = 3 gives 503 * 5 + 2500 = 5015, which reads
    // back as 503 m. Heart rate runs from 120 to 149 and then starts again, so it fits its
    // one-byte field for any n; i = 3 gives 123. The cache test below checks both numbers.
    for (int i = 0; i < n; ++i)
        e.data(1, {fit_time(1714557600 + i), semicircles(47.0 + i * 1e-4), semicircles(11.0 + i * 1e-4),
                   int64_t{(500 + i) * 5 + 2500}, int64_t{120 + i % 30}, int64_t{5000}, int64_t{i * 1000},
                   int64_t{7}});
    return e.finish();
}

// Builds a ZIP archive in memory with libzip and returns its bytes, so the KMZ cases need no
// binary fixtures. Members are stored in the order given, which lets a test decide which file
// comes first in the archive.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members) {
    zip_error_t err;
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    // zip_close() gives up the archive's reference to the source. The extra reference taken here
    // keeps the source alive, so that the finished bytes can be read back from it.
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : members) {
        // The last argument 0 leaves the buffer with the caller, and libzip doesn't copy it. The
        // strings in `members` must therefore stay alive until zip_close() has read them.
        zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    }
    // The archive is written into `src` here and not before, so the reading below has to follow
    // this call.
    zip_close(z);
    zip_source_open(src);
    // Seeking to the end and asking for the position gives the size; the second seek goes back to
    // the start for the read.
    zip_source_seek(src, 0, SEEK_END);
    const auto size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    std::string out(static_cast<size_t>(size), '\0');
    zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(src);
    // Drops the reference taken by zip_source_keep() above, the last one left.
    zip_source_free(src);
    return out;
}

// Two points, written as longitude, latitude, altitude and without times or sensor values. Tests
// tell this document from others by its count of two, and the sidecar test relies on it having no
// sensor data.
const std::string kKml =
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Placemark><LineString><coordinates>11,47,500 11.1,47.1,510"
    "</coordinates></LineString></Placemark></kml>";

// Counts the directory's entries of any kind, so sidecars and leftover temporary files are
// included. A directory that doesn't exist sets `ec` and yields 0 instead of throwing, so a count
// of 0 covers both an empty cache and one that was never created.
size_t count_files(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

}  // namespace

// File extensions are matched without regard to case, while .txt and .json also have to pass a
// look at their content. The NMEA file has a header line before its sentence and the GeoJSON
// starts with white space, so neither check may insist on the very first byte.
TEST(Dispatch, ExtensionsAndContentTests) {
    TempDir dir;
    write_text(dir / "nmea.TXT", "header\n$GNRMC,100000,A,4807.038,N,01131.000,E,0,0,010524,,\n");
    // Near misses: a dollar sign with a talker-like prefix, but no complete sentence type, must
    // not count as NMEA.
    write_text(dir / "notes.txt", "$GPX is not a sentence, nor is $GPRM,\n");
    write_text(dir / "line.json", " \n{\"type\": \"LineString\", \"coordinates\": [[1, 2], [3, 4]]}");
    write_text(dir / "config.json", "{\"type\": \"settings\", \"value\": 1}");
    write_text(dir / "a.kml", kKml);
    // The KML member sits in a subfolder, has an upper-case extension and follows another file, so
    // the search has to go through the member names rather than take the first entry.
    write_text(dir / "b.KmZ", zip_bytes({{"files/readme.txt", "x"}, {"tour/Track.KML", kKml}}));
    EXPECT_EQ(parse_track(dir / "nmea.TXT").points.size(), 1u);
    EXPECT_EQ(parse_track(dir / "line.json").points.size(), 2u);
    EXPECT_EQ(parse_track(dir / "a.kml").points.size(), 2u);
    EXPECT_EQ(parse_track(dir / "b.KmZ").points.size(), 2u);
    try {
        parse_track(dir / "notes.txt");
        // Reached only when parse_track() returns without throwing, which would otherwise let the
        // test pass unnoticed.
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
    // The comparison is on the whole set, so adding or removing a format means changing this list
    // too. ".gpx" isn't in it, as GPX needs no conversion.
    EXPECT_EQ(IMPORT_EXTS(),
              (std::set<std::string>{".fit", ".nmea", ".log", ".txt", ".kml", ".kmz", ".tcx", ".geojson", ".json"}));
}

// The one-point a.kml comes first in the archive, so two points prove that doc.kml was chosen by
// its name and not by its position.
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
        // Cut inside the first record: no position to keep.
        {"truncated.fit", good_fit.substr(0, 60), "FIT-Datei ist abgeschnitten"},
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
         "Keine Track-Punkte mit gültiger Position gefunden: 1 Punkt mit"},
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

// Each path has an extension that ensure_gpx() converts, so none can slip through by being
// returned unchanged. The kind of file has to be checked before opening: opening a FIFO for
// reading blocks until a writer appears, and here none ever does, so the test would hang.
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
    // Space, "ü" and "ß" each become one underscore, although the two letters take two bytes each
    // in UTF-8. Replacement thus goes by character, not by byte.
    EXPECT_TRUE(name.starts_with("Tour__ber_den_Pa_-")) << name;
    // After the dash come 12 characters that depend on path and version, then the 4 of ".gpx".
    EXPECT_EQ(name.size(), std::string("Tour__ber_den_Pa_-").size() + 12 + 4);
    EXPECT_TRUE(name.ends_with(".gpx"));
    // No file exists at this path, nor at the next two, so a name can be formed without a source
    // on disk.
    EXPECT_EQ(_cache_name(dir / "###.kml").substr(0, 4), "___-");
    EXPECT_EQ(_cache_name(dir / ".kml").substr(0, 5), ".kml-");  // the stem of ".kml" is ".kml"
    // The stem is cut to 48 characters, which bounds the length of the cache file's name.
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
    // Speed and distance are in every record of the fixture but not among the channels, which
    // leaves exactly these two.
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
    // The pause above makes sure that a rewritten file would get a later modification time, so
    // equal times mean the file wasn't written again.
    EXPECT_EQ(fs::last_write_time(gpx), first_time);

    // Touched: a new cache file with another hash.
    fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(5));
    // Only the modification time has moved, the content is the same. The name therefore has to
    // depend on the time as well as on the size.
    const fs::path again = ensure_gpx(src, cache);
    EXPECT_NE(again, gpx);
    EXPECT_TRUE(fs::exists(again));
    for (const auto& e : fs::directory_iterator(cache)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

// None of these files exists, so the decision rests on the extension alone. The cache folder must
// not be created for a path that needs no conversion.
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
    // One file means the GPX alone, with neither a sidecar nor a temporary file beside it.
    EXPECT_EQ(count_files(dir / "cache"), 1u);
    const fs::path tcx = ensure_gpx(data_path("imports/ride.tcx"), dir / "cache");
    const lt::Json side = lt::Json::parse(read_text(lt::gpx::sensor_sidecar_path(tcx)));
    EXPECT_EQ(side["fields"].dump(), R"([{"key":"hr","label":"Herzfrequenz","unit":"bpm"}])");
    // One value per track point, in point order; the same three numbers are checked on the reader
    // itself in the TCX tests.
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
        // A semicircle is 180 / 2^31 degrees, about 8.4e-8, so the rounding in the file stays well
        // below this tolerance.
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
    // Sets a value one row past the last heart rate and finishes with nine rows, so the "hr"
    // column is one short and has to be filled up with null.
    s.set("power", values.size(), 1);
    s.finish(values.size() + 1);
    const lt::Json side = lt::Json::parse(sidecar_text(s));
    const std::string hr = side["values"]["hr"].dump();
    // The comparison stops at "1e" because the way an exponent is written may differ between the
    // JSON library and the sidecar text.
    EXPECT_EQ(hr.substr(0, 18), "[142.0,-0.0,0.5,1e");
    // Looks at the raw text, which has a space after each comma; dump() above leaves it out.
    EXPECT_NE(sidecar_text(s).find("123456789012345.0, -3.0, "), std::string::npos);
    for (size_t i = 0; i < values.size(); ++i) {
        // Compared without tolerance: 0.1 + 0.2 is not the double 0.3, so too few digits in the
        // text would show here.
        EXPECT_EQ(side["values"]["hr"][i].get<double>(), values[i]) << i;
        // -0.0 == 0.0 is true, so the comparison above can't see a lost sign.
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
    // The file must equal the text built in one go, so nothing may be lost or doubled where two
    // pieces meet.
    EXPECT_EQ(read_text(dir / "long.gpx"), import_gpx_text(points, "Lang"));
    EXPECT_GT(fs::file_size(dir / "long.gpx"), size_t{1} << 20);  // more than one piece
    EXPECT_EQ(lt::gpx::parse_gpx(dir / "long.gpx").points.size(), points.size());
    // The temporary file has to be gone once the final name exists.
    EXPECT_EQ(count_files(dir.path()), 1u);
    // write_gpx() doesn't create the missing parent folder; it throws, and the count below shows
    // that it leaves nothing behind.
    EXPECT_THROW(write_gpx(points, dir / "missing" / "x.gpx"), TrackImportError);
    EXPECT_EQ(count_files(dir.path()), 1u);
}

namespace {

std::vector<std::string> warning_codes(const std::vector<lt::gpx::TrackWarning>& warnings) {
    std::vector<std::string> codes;
    for (const auto& w : warnings) codes.push_back(w.code);
    return codes;
}

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A FIT activity through `positions` (lat, lon), heart rate 100 + index on
// every record, so that each point's own value shows it kept its sensors.
std::string fit_through(const std::vector<std::pair<double, double>>& positions) {
    FitEncoder e;
    e.define(0, fit::MESG_RECORD, {{253, 4, FIT_UINT32}, {0, 4, FIT_SINT32}, {1, 4, FIT_SINT32}, {3, 1, FIT_UINT8}});
    for (size_t i = 0; i < positions.size(); ++i)
        e.data(0, {fit_time(1714557600 + static_cast<int64_t>(i)), semicircles(positions[i].first),
                   semicircles(positions[i].second), static_cast<int64_t>(100 + i)});
    return e.finish();
}

}  // namespace

// The hostile tracks, each refused with a German message that says what is
// wrong, or read without its bad points and with a warning. None may give
// the thousands of kilometres a stray point made.
TEST(HostileTracks, EachIsRefusedOrReadWithoutTheBadPoints) {
    struct Case {
        const char* file;
        const char* refusal;  // part of the message; nullptr: read
        int points;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"kml-nul-charref-in-coordinate.kml", "KML-Datei ist kein gültiges XML (Zeile 3): fehlerhafter Zeichenverweis", 0, {}},
        {"kmz-nul-charref-in-coordinate.kmz", "KMZ-Datei ist kein gültiges XML (Zeile 3): fehlerhafter Zeichenverweis", 0, {}},
        {"tcx-nul-charref-in-latitude.tcx", "TCX-Datei ist kein gültiges XML (Zeile 3): fehlerhafter Zeichenverweis", 0, {}},
        {"kml-control-byte-in-text.kml", "KML-Datei ist kein gültiges XML (Zeile 2): unzulässiges Steuerzeichen", 0, {}},
        {"kml-bad-xml-declaration.kml", "KML-Datei ist kein gültiges XML (Zeile 1): fehlerhafte XML-Deklaration", 0, {}},
        {"geojson-number-overflow.geojson",
         "GeoJSON-Datei enthält eine Zahl außerhalb des darstellbaren Bereichs: 1e999 (Zeile 1)", 0, {}},
        {"gpx-latitude-91.gpx", nullptr, 1, {"invalid_points"}},
        {"kml-longitude-999.kml", nullptr, 1, {"invalid_points"}},
        {"geojson-longitude-1e308.geojson", nullptr, 1, {"invalid_points"}},
        {"geojson-string-coordinate.geojson", nullptr, 2, {"invalid_points"}},
        {"nmea-latitude-1e308.nmea", nullptr, 1, {"invalid_points"}},
        // One changed byte moved a point by 1,251 km; only the checksum tells.
        {"fit-wrong-crc-changed-latitude.fit", nullptr, 5, {"checksum"}},
        // Bytes after intact data with a correct checksum damage nothing.
        {"fit-trailing-garbage.fit", nullptr, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = data_path(std::string("imports/hostile/") + c.file);
        if (c.refusal) {
            EXPECT_NE(message_of([&] { read_track(file); }).find(c.refusal), std::string::npos)
                << message_of([&] { read_track(file); });
            continue;
        }
        const auto t = read_track(file);
        EXPECT_EQ(t.stats.n_points, c.points);
        EXPECT_EQ(warning_codes(t.warnings), c.warnings);
        if (c.warnings == std::vector<std::string>{"invalid_points"}) {
            EXPECT_EQ(t.warnings[0].count, 1u);
            EXPECT_LT(t.stats.distance_m, 100'000.0);
        }
        if (c.warnings == std::vector<std::string>{"checksum"}) {
            EXPECT_EQ(t.warnings[0].message, "Prüfsumme falsch – Daten können beschädigt sein");
        }
    }
}

// Real recordings cut off by their device or app keep the records before
// the cut, with the checksum warning. gpsbabel's recovery mode reads the
// same numbers of points from them.
TEST(HostileTracks, CutOffFitRidesKeepTheirRecords) {
    struct Case {
        const char* file;
        int points;
    };
    for (const Case& c : std::vector<Case>{{"activity-unexpected-eof.fit", 14},
                                           {"activity-settings-nodata.fit", 14},
                                           {"nick.fit", 14391},
                                           {"strava-android-app-201.10-b1218918.fit", 237}}) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        std::vector<lt::gpx::TrackWarning> warnings;
        const fs::path gpx = ensure_gpx(data_path(std::string("imports/fit/") + c.file), dir / "cache", warnings);
        EXPECT_EQ(warning_codes(warnings), std::vector<std::string>{"checksum"});
        const auto t = lt::gpx::parse_gpx(gpx);
        EXPECT_EQ(t.stats.n_points, c.points);
        EXPECT_TRUE(t.points.front().time.has_value());
        EXPECT_GT(t.stats.distance_m, 0.0);
    }
}

// A FIT file damaged before its first position is no track: refused with
// the reason, never "no points".
TEST(HostileTracks, FitDamagedBeforeAnyPositionIsRefused) {
    TempDir dir;
    const std::string good = fit_through({{47.0, 11.0}, {47.001, 11.001}});
    // Header 14, definition 18 bytes: the cut falls into the first record.
    write_text(dir / "cut.fit", good.substr(0, 14 + 18 + 5));
    EXPECT_NE(message_of([&] { ensure_gpx(dir / "cut.fit", dir / "cache"); }).find("FIT-Datei ist abgeschnitten"),
              std::string::npos);
    EXPECT_EQ(count_files(dir / "cache"), 0u);
}

// Positions off the earth, from every reader: left out with their sensor
// values and counted; a file with nothing else is refused.
TEST(HostileTracks, InvalidPositionsAreLeftOutInEveryReader) {
    struct Case {
        const char* name;
        std::string content;
        int kept;  // 0: refused
        size_t left_out;
    };
    const auto tcx = [](const std::string& lat2) {
        return "<TrainingCenterDatabase><Activities><Activity><Lap><Track>"
               "<Trackpoint><Position><LatitudeDegrees>47.1</LatitudeDegrees><LongitudeDegrees>11.5</LongitudeDegrees>"
               "</Position><HeartRateBpm><Value>120</Value></HeartRateBpm></Trackpoint>"
               "<Trackpoint><Position><LatitudeDegrees>" + lat2 + "</LatitudeDegrees><LongitudeDegrees>11.5"
               "</LongitudeDegrees></Position><HeartRateBpm><Value>121</Value></HeartRateBpm></Trackpoint>"
               "<Trackpoint><Position><LatitudeDegrees>47.2</LatitudeDegrees><LongitudeDegrees>11.6</LongitudeDegrees>"
               "</Position><HeartRateBpm><Value>122</Value></HeartRateBpm></Trackpoint>"
               "</Track></Lap></Activity></Activities></TrainingCenterDatabase>";
    };
    const std::vector<Case> cases = {
        {"a.fit", fit_through({{47.1, 11.5}, {95.0, 11.5}, {47.2, 11.6}}), 2, 1},
        {"b.fit", fit_through({{-90.5, 11.5}, {120.0, 11.5}}), 0, 2},
        {"a.tcx", tcx("-91"), 2, 1},
        {"a.kml", "<kml><LineString><coordinates>11.5,47.1 191.6,47.15 11.6,47.2 nan,47 11.6,1e400</coordinates>"
                  "</LineString></kml>", 2, 1},
        {"b.kml", "<kml xmlns:gx=\"x\"><gx:Track><gx:coord>11.5 47.1</gx:coord><gx:coord>11.5 -1e308</gx:coord>"
                  "</gx:Track></kml>", 1, 1},
        {"a.geojson", R"({"type": "LineString", "coordinates": [[11.5, 47.1], [null, 47.1], [true, 47], [11.6, 47.2]]})", 2, 2},
        {"b.geojson", R"({"type": "LineString", "coordinates": [["11.5", "47.1"], [-180.5, 0]]})", 0, 2},
        {"a.nmea", "$GPRMC,100000,A,4807.038,N,01131.000,E,0,0,010524,,\n"
                   "$GPRMC,100001,A,9130.000,N,01131.000,E,0,0,010524,,\n"
                   "$GPRMC,100002,A,4807.040,N,18100.000,W,0,0,010524,,\n"
                   "$GPRMC,100003,A,4807.042,N,01131.002,E,0,0,010524,,\n", 2, 2},
        {"a.gpx", "<gpx><trk><trkseg><trkpt lat=\"47.1\" lon=\"11.5\"/><trkpt lat=\"47.1\" lon=\"-180.01\"/>"
                  "<trkpt lat=\"47.2\" lon=\"11.6\"/></trkseg></trk></gpx>", 2, 1},
        {"b.gpx", "<gpx><trk><trkseg><trkpt lat=\"-90.0001\" lon=\"11.5\"/></trkseg></trk></gpx>", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(dir / c.name, c.content);
        if (!c.kept) {
            const std::string m = message_of([&] { read_track(dir / c.name); });
            EXPECT_TRUE(m.starts_with("Keine Track-Punkte mit gültiger Position gefunden: " +
                                      (c.left_out == 1 ? std::string("1 Punkt mit") : std::to_string(c.left_out) + " Punkte mit")))
                << m;
            EXPECT_EQ(count_files(dir.path()), 1u);
            continue;
        }
        const auto t = read_track(dir / c.name);
        ASSERT_EQ(t.stats.n_points, c.kept);
        ASSERT_EQ(warning_codes(t.warnings), std::vector<std::string>{"invalid_points"});
        EXPECT_EQ(t.warnings[0].count, c.left_out);
        for (const auto& p : t.points) {
            EXPECT_LE(std::fabs(p.lat), 90.0) << c.name;
            EXPECT_LE(std::fabs(p.lon), 180.0) << c.name;
        }
        EXPECT_LT(t.stats.distance_m, 20'000.0);
        // The kept points keep their own sensor values.
        if (std::string(c.name) == "a.fit" || std::string(c.name) == "a.tcx") {
            const double first = std::string(c.name) == "a.fit" ? 100.0 : 120.0;
            EXPECT_EQ(t.points[0].extra.at("hr"), first);
            EXPECT_EQ(t.points[1].extra.at("hr"), first + 2);
        }
    }
}

// A line continued across the 180° meridian (as the route tools write
// synthetic routes, and as stored route files hold them) keeps its
// longitudes beyond 180°; a longitude off the map is taken only as such a
// continuation, never as a jump or as a line's start.
TEST(HostileTracks, LinesAcrossTheDateLineKeepTheirContinuedLongitudes) {
    TempDir dir;
    auto gpx = [](const std::vector<double>& lons) {
        std::string s = "<gpx><trk><trkseg>";
        for (double lon : lons) s += "<trkpt lat=\"47\" lon=\"" + std::to_string(lon) + "\"/>";
        return s + "</trkseg></trk></gpx>";
    };
    write_text(dir / "across.gpx", gpx({179.8, 180.0, 180.2, 180.4, 999.0, 180.6, -179.2}));
    auto t = read_track(dir / "across.gpx");
    std::vector<double> lons;
    for (const auto& p : t.points) lons.push_back(p.lon);
    EXPECT_EQ(lons, (std::vector<double>{179.8, 180.0, 180.2, 180.4, 180.6, -179.2}));
    ASSERT_EQ(warning_codes(t.warnings), std::vector<std::string>{"invalid_points"});
    EXPECT_EQ(t.warnings[0].count, 1u);
    EXPECT_NEAR(t.stats.distance_m, 0.8 * 111'195 * std::cos(47 * M_PI / 180) + 111'195 * std::cos(47 * M_PI / 180) * 0.2,
                200.0);

    write_text(dir / "across.kml", "<kml><LineString><coordinates>179.9,47 180.1,47 540.1,47</coordinates></LineString></kml>");
    t = read_track(dir / "across.kml");
    EXPECT_EQ(t.stats.n_points, 2);
    EXPECT_EQ(t.points[1].lon, 180.1);

    write_text(dir / "off.gpx", gpx({200.0, 201.0}));
    EXPECT_TRUE(message_of([&] { read_track(dir / "off.gpx"); }).starts_with("Keine Track-Punkte mit gültiger Position"));
}

// The one well-formedness check in front of every XML reader: what pugixml
// alone lets through ("&#0;" ends a coordinate text early, control bytes,
// a declaration that is none) is refused with its line, in GPX, KML, KMZ
// and TCX alike.
TEST(HostileTracks, EveryXmlReaderRefusesMalformedXml) {
    struct Reader {
        const char* ext;
        const char* label;
        std::string doc;  // {DECL} before the root, {LAT} a latitude on line 2
    };
    const std::vector<Reader> readers = {
        {".kml", "KML", "{DECL}<kml><LineString>\n<coordinates>11.6,{LAT} 11.7,47.3</coordinates></LineString></kml>"},
        {".kmz", "KMZ", "{DECL}<kml><LineString>\n<coordinates>11.6,{LAT} 11.7,47.3</coordinates></LineString></kml>"},
        {".tcx", "TCX",
         "{DECL}<TrainingCenterDatabase>\n<Trackpoint><Position><LatitudeDegrees>{LAT}</LatitudeDegrees>"
         "<LongitudeDegrees>11.6</LongitudeDegrees></Position></Trackpoint></TrainingCenterDatabase>"},
        {".gpx", "GPX", "{DECL}<gpx>\n<trk><trkseg><trkpt lat=\"{LAT}\" lon=\"11.6\"/></trkseg></trk></gpx>"},
    };
    struct Fault {
        const char* decl;
        const char* lat;
        const char* reason;
    };
    const std::vector<Fault> faults = {
        {"", "47.2&#0;5", "(Zeile 2): fehlerhafter Zeichenverweis"},
        {"", "4\x01" "7.2", "(Zeile 2): unzulässiges Steuerzeichen"},
        {"<?xml xversion=\"1.0\"?>", "47.2", "(Zeile 1): fehlerhafte XML-Deklaration"},
    };
    auto fill = [](std::string doc, const Fault& f) {
        doc.replace(doc.find("{DECL}"), 6, f.decl);
        doc.replace(doc.find("{LAT}"), 5, f.lat);
        return doc;
    };
    for (const auto& r : readers) {
        TempDir dir;
        const fs::path file = dir / (std::string("t") + r.ext);
        auto write = [&](const std::string& doc) {
            write_text(file, std::string(r.ext) == ".kmz" ? zip_bytes({{"doc.kml", doc}}) : doc);
        };
        write(fill(r.doc, {"", "47.2", ""}));
        EXPECT_EQ(read_track(file).stats.n_points, std::string(r.ext) == ".tcx" || std::string(r.ext) == ".gpx" ? 1 : 2)
            << r.ext;
        for (const auto& f : faults) {
            SCOPED_TRACE(std::string(r.ext) + ": " + f.reason);
            write(fill(r.doc, f));
            const std::string m = message_of([&] { read_track(file); });
            EXPECT_NE(m.find(std::string(r.label) + "-Datei ist kein gültiges XML " + f.reason), std::string::npos) << m;
        }
    }
}

// The checksum warning is told on every open, not only at the conversion:
// from the cache, and when the cached GPX is opened by its own path (as the
// last track of the previous run is).
TEST(Cache, WarningsComeBackWithTheCachedTrack) {
    TempDir dir;
    const fs::path cache = dir / "_imports";
    std::string bytes = fit_through({{47.1, 11.5}, {47.2, 11.6}});
    bytes.back() ^= 0x5A;
    write_text(dir / "ride.fit", bytes);
    std::vector<lt::gpx::TrackWarning> warnings;
    const fs::path gpx = ensure_gpx(dir / "ride.fit", cache, warnings);
    EXPECT_EQ(warning_codes(warnings), std::vector<std::string>{"checksum"});
    const auto first_time = fs::last_write_time(gpx);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ensure_gpx(dir / "ride.fit", cache, warnings), gpx);
    EXPECT_EQ(fs::last_write_time(gpx), first_time);  // from the cache
    EXPECT_EQ(warning_codes(warnings), std::vector<std::string>{"checksum"});
    EXPECT_EQ(ensure_gpx(gpx, cache, warnings), gpx);
    ASSERT_EQ(warning_codes(warnings), std::vector<std::string>{"checksum"});
    EXPECT_EQ(warnings[0].message, "Prüfsumme falsch – Daten können beschädigt sein");

    // A sound file has no warnings, and no note beside its GPX.
    write_text(dir / "good.fit", fit_through({{47.1, 11.5}, {47.2, 11.6}}));
    const fs::path good = ensure_gpx(dir / "good.fit", cache, warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(import_warnings(good).empty());
    EXPECT_EQ(count_files(cache), 5u);  // GPX and sidecar of both, ride's note
    // A GPX file elsewhere never reads a note beside it.
    write_text(dir / "other.gpx", read_text(gpx));
    fs::copy_file(cache / (gpx.stem().string() + ".warnings.json"), dir / "other.warnings.json");
    EXPECT_EQ(ensure_gpx(dir / "other.gpx", cache, warnings), dir / "other.gpx");
    EXPECT_TRUE(warnings.empty());
}

// A zip bomb (a few hundred kilobytes that unpack to gigabytes) is refused
// at 256 MiB when the archive states the size, and one that states a
// smaller size than it holds as soon as it holds more.
TEST(Kmz, MemberBeyond256MiBIsRefused) {
    TempDir dir;
    write_kmz_bomb(dir / "honest.kmz", (uint64_t{256} << 20) + 4096);
    ASSERT_LT(fs::file_size(dir / "honest.kmz"), uintmax_t{2} << 20);
    EXPECT_EQ(message_of([&] { parse_track(dir / "honest.kmz"); }),
              "KMZ-Datei wird nicht gelesen: die KML-Datei darin ist größer als 256 MiB (257 MiB)");
    // The same archive claiming 1 MB.
    write_text(dir / "lying.kmz", with_claimed_size(read_text(dir / "honest.kmz"), 1u << 20));
    EXPECT_EQ(message_of([&] { parse_track(dir / "lying.kmz"); }),
              "KMZ-Datei ist beschädigt: die KML-Datei darin ist größer, als das Archiv angibt");
}
