// The six writers compared byte for byte with expected files, the edge
// cases of each format, and the dispatch by key.
#include "core/trackio/trackio.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/imports/kml_reader.h"
#include "base/json.h"
#include "support/testing.h"

using namespace lt::trackio;
using lt::Json;
using lt::testing::data_path;
using lt::testing::read_text;

namespace {

// Numbers partly given as text; one point without latitude (left out
// everywhere); a time with a fraction and an offset; sensor values of
// which only hr, cadence, temperature and power are exported.
const char* kPoints = R"([
  {"lat": 47.12345678912, "lon": 11.5, "ele": 500.125, "time": "2024-05-01T10:00:00.500+02:00",
   "extra": {"hr": 72.0, "power": 250.0, "respiration": 12}},
  {"lat": "47.2", "lon": 11.6, "ele": null, "time": null, "extra": {"cadence": 85.5, "temperature": "x"}},
  {"lon": 11.65, "ele": 505, "time": "2024-05-01T08:00:05Z"},
  {"lat": 47.3, "lon": 11.7, "ele": "510", "time": "2024-05-01T08:00:10", "extra": {"temperature": 1200000}}
])";

// The four entries become three points here, before any writer sees them. The writers therefore
// need no check for a missing latitude.
std::vector<ExportPoint> sample() { return export_points(Json::parse(kPoints)); }
// The characters &, < and > must be escaped in the XML formats, and the umlaut shows how each
// format writes non-ASCII text.
const std::optional<std::string> kName = "Rock & Roll <1> über";

// Returns the content of an archive's single entry and hands its name and compression method back
// through the references. Checks inside use EXPECT, because the ASSERT forms of GoogleTest need a
// function that returns void.
std::string unzip_single(const std::string& bytes, std::string& name, int& method) {
    zip_error_t err;
    // The 0 means that libzip neither copies nor frees the buffer, so bytes must stay alive until
    // the archive is closed.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    EXPECT_NE(z, nullptr);
    EXPECT_EQ(zip_get_num_entries(z, 0), 1);
    zip_stat_t st;
    zip_stat_index(z, 0, 0, &st);
    name = st.name;
    method = st.comp_method;
    // The entry's uncompressed size is known from zip_stat_index, so one read can fetch the whole
    // text.
    std::string out(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, 0, 0);
    zip_fread(f, out.data(), out.size());
    zip_fclose(f);
    // Opening handed the source over to the archive, so closing the archive releases it too.
    zip_close(z);
    return out;
}

}  // namespace

// The expected files hold the complete output, so even a change in spacing or in the number of
// decimals shows. KMZ is missing from the table because its text lies inside an archive; the next
// test unpacks it.
TEST(Writers, ByteForByteAsExpected) {
    const auto points = sample();
    struct Case {
        const char* file;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"sample.gpx", to_gpx_string(points, kName)},
        {"sample.csv", to_csv_string(points)},
        {"sample.geojson", to_geojson_string(points, kName)},
        {"sample.kml", to_kml_string(points, kName)},
        {"sample.tcx", to_tcx_string(points, kName)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // With this variable set, the expected files are rewritten just before they are read, so
        // the comparison then passes whatever the writers produce. Look at the changed files
        // before keeping them.
        if (std::getenv("LT_WRITE_EXPECTED")) lt::testing::write_text(data_path(std::string("trackio/") + c.file), c.text);
        EXPECT_EQ(c.text, read_text(data_path(std::string("trackio/") + c.file)));
    }
}

// The entry must hold exactly what to_kml_string gives, which ties the archive to the text format
// checked above.
TEST(Writers, KmzHoldsTheKmlAsDeflatedDocKml) {
    const auto points = sample();
    std::string name;
    int method = -1;
    const std::string kml = unzip_single(to_kmz_bytes(points, kName), name, method);
    EXPECT_EQ(name, "doc.kml");
    EXPECT_EQ(method, ZIP_CM_DEFLATE);
    EXPECT_EQ(kml, to_kml_string(points, kName));
    // The same points give the same bytes, so nothing that varies between calls, such as the
    // current time of the entry, may enter the archive.
    EXPECT_EQ(to_kmz_bytes(points, kName), to_kmz_bytes(points, kName));
}

// Without points each writer still gives a complete document, with "Track" as the name where none
// was passed. The CSV keeps its header line with its CRLF ending.
TEST(Writers, EmptyInput) {
    const std::vector<ExportPoint> none;
    EXPECT_NE(to_gpx_string(none).find("<trk><name>Track</name><trkseg>\n</trkseg></trk></gpx>\n"), std::string::npos);
    EXPECT_EQ(to_csv_string(none), "index,lat,lon,ele,time\r\n");
    EXPECT_EQ(to_geojson_string(none),
              "{\"type\": \"FeatureCollection\", \"features\": [{\"type\": \"Feature\", \"properties\": {\"name\": "
              "\"Track\"}, \"geometry\": {\"type\": \"LineString\", \"coordinates\": []}}]}");
    EXPECT_NE(to_kml_string(none).find("<coordinates></coordinates>"), std::string::npos);
    const std::string tcx = to_tcx_string(none);
    // A lap needs a start time even when there is no point to take it from, so a fixed date stands
    // in.
    EXPECT_NE(tcx.find("<Id>2020-01-01T00:00:00Z</Id>\n<Lap StartTime=\"2020-01-01T00:00:00Z\"><Track>\n</Track>"),
              std::string::npos);
    EXPECT_EQ(tcx.find("<Trackpoint>"), std::string::npos);
}

// A point without a usable time gets one from the point before it plus a second. This keeps the
// times rising.
TEST(Writers, TcxFillsMissingTimes) {
    auto times_of = [](const std::string& tcx) {
        std::vector<std::string> out;
        // The tag "<Time>" is 6 characters long and a time such as 2020-01-01T00:00:00Z is 20,
        // which gives the two numbers of the substr call. Searching on from at + 1 moves past the
        // tag just found.
        for (size_t at = tcx.find("<Time>"); at != std::string::npos; at = tcx.find("<Time>", at + 1))
            out.push_back(tcx.substr(at + 6, 20));
        return out;
    };
    // The first point has nothing before it and takes the fixed date. The second keeps its own
    // time. The third has text that is not a time, which counts as missing, and so becomes
    // 10:00:01.
    const auto mixed = export_points(Json::parse(R"([{"lat": 1, "lon": 2}, {"lat": 1, "lon": 2,
        "time": "2024-05-01T10:00:00Z"}, {"lat": 1, "lon": 2, "time": "not a time"}])"));
    EXPECT_EQ(times_of(to_tcx_string(mixed)),
              (std::vector<std::string>{"2020-01-01T00:00:00Z", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"}));
    // With no time at all the series starts at the fixed date and goes on by a second per point.
    const auto none = export_points(Json::parse(R"([{"lat": 1, "lon": 2}, {"lat": 1, "lon": 2}])"));
    EXPECT_EQ(times_of(to_tcx_string(none)), (std::vector<std::string>{"2020-01-01T00:00:00Z", "2020-01-01T00:00:01Z"}));
}

// Keys are matched regardless of case, and an unknown key falls back to GPX for the content as
// well as for the media type. The two must agree, or a download would be labelled as something it
// is not.
TEST(Writers, KeysAndPayloads) {
    const auto points = sample();
    EXPECT_EQ(SUPPORTED_EXPORT(), (std::vector<std::string>{"gpx", "csv", "geojson", "kml", "kmz", "tcx"}));
    EXPECT_EQ(to_string(points, "CSV"), to_csv_string(points));
    // to_string returns text formats, so the binary "kmz" also ends in GPX here. The archive comes
    // from export_payload.
    EXPECT_EQ(to_string(points, "kmz", kName), to_gpx_string(points, kName));
    EXPECT_EQ(to_string(points, "xyz"), to_gpx_string(points));
    struct Case {
        const char* key;
        const char* mime;
    };
    for (const Case& c : std::vector<Case>{{"GPX", "application/gpx+xml"},
                                           {"csv", "text/csv"},
                                           {"GeoJSON", "application/geo+json"},
                                           {"kml", "application/vnd.google-earth.kml+xml"},
                                           {"kmz", "application/vnd.google-earth.kmz"},
                                           {"tcx", "application/vnd.garmin.tcx+xml"},
                                           {"XYZ", "application/gpx+xml"}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(export_payload(points, c.key, kName).second, c.mime);
    }
    EXPECT_EQ(export_payload(points, "XYZ", kName).first, to_gpx_string(points, kName));
    // ZIP archives begin with the letters PK, so this tells the archive apart from the text
    // fallback.
    EXPECT_EQ(export_payload(points, "kmz", kName).first.substr(0, 2), "PK");
}

// What the writers produce reads back through the importers.
TEST(Writers, KmlReadsBack) {
    const auto points = sample();
    const auto track = lt::imports::parse_kml_text(to_kml_string(points, kName));
    ASSERT_EQ(track.points.size(), 3u);
    // The writer keeps seven decimals: 47.12345678912 is written as 47.1234568. The comparison can
    // be exact because the same decimal text gives the same double.
    EXPECT_EQ(track.points[0].lat, 47.1234568);
    // The second point has no elevation, and after the way through KML it reads as 0. The
    // difference between missing and zero is lost in this format.
    EXPECT_EQ(track.points[1].ele, 0.0);
}
