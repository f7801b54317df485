// The readers of each format, on small fixtures that show each rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/gpx/gpx.h"
#include "core/imports/fit_reader.h"
#include "core/imports/geojson_reader.h"
#include "core/imports/imports.h"
#include "core/imports/kml_reader.h"
#include "core/imports/nmea_reader.h"
#include "core/imports/tcx_reader.h"
#include "support/fit_encoder.h"
#include "support/testing.h"

using namespace lt::imports;
using namespace lt::testing;
namespace fit = lt::platform::fit;

namespace {

// Missing times become the text "none", so one string comparison covers both a parsed time and its
// absence.
std::string iso(const std::optional<int64_t>& us) { return us ? lt::gpx::format_iso_time_utc(*us) : "none"; }

// Looks the key up in the row's own map, so a row without a reading gives nullopt and cannot be
// mistaken for a reading of 0.
std::optional<double> sensor(const ImportedTrack& t, size_t row, const std::string& key) {
    auto m = t.sensors.row(row);
    auto it = m.find(key);
    return it == m.end() ? std::nullopt : std::optional<double>(it->second);
}

// Keeps the order in which columns() yields the channels, so tests that compare this list check
// the order as well as the names.
std::vector<std::string> channel_keys(const ImportedTrack& t) {
    std::vector<std::string> k;
    for (const auto& [key, values] : t.sensors.columns()) k.push_back(key);
    return k;
}

}  // namespace

TEST(FitReader, RecordsWithPositionsBecomePointsWithEveryNumericChannel) {
    FitEncoder e;
    e.define(0, 0, {{0, 1, FIT_ENUM}});
    e.data(0, {int64_t{4}});
    // Each entry gives a field number, its size in bytes and its base type. The data rows below
    // have to list their values in this same order, because the values carry no field numbers of
    // their own.
    e.define(1, fit::MESG_RECORD,
             {{253, 4, FIT_UINT32}, {0, 4, FIT_SINT32}, {1, 4, FIT_SINT32}, {2, 2, FIT_UINT16}, {78, 4, FIT_UINT32},
              {3, 1, FIT_UINT8}, {6, 2, FIT_UINT16}, {5, 4, FIT_UINT32}, {42, 1, FIT_ENUM}, {210, 2, FIT_UINT16},
              {81, 1, FIT_UINT8}});
    // enhanced_altitude wins over altitude; speed, distance and the enum
    // activity_type never become channels; field 210 keeps its own name.
    e.data(1, {fit_time(1714557600), semicircles(47.265), semicircles(11.393), int64_t{5000}, int64_t{5377},
               int64_t{142}, int64_t{5000}, int64_t{1000}, int64_t{1}, int64_t{33}, int64_t{150}});
    // No position: skipped.
    e.data(1, {fit_time(1714557601), int64_t{0x7FFFFFFF}, int64_t{0x7FFFFFFF}, int64_t{5000}, int64_t{5377},
               int64_t{143}, int64_t{5000}, int64_t{1000}, int64_t{1}, int64_t{33}, int64_t{150}});
    // Only altitude (enhanced invalid), no heart rate.
    e.data(1, {fit_time(1714557602), semicircles(-33.5), semicircles(-151.25), int64_t{3000}, int64_t{0xFFFFFFFF},
               int64_t{0xFF}, int64_t{5000}, int64_t{1000}, int64_t{1}, int64_t{34}, int64_t{0xFF}});
    const ImportedTrack t = parse_fit_bytes(e.finish(), "test.fit");
    // Three records went in. The one with both coordinates at 0x7FFFFFFF has no position and gives
    // no point, so index 1 below is the third record.
    ASSERT_EQ(t.points.size(), 2u);
    // One semicircle is 180 / 2^31 degrees, about 8.4e-8, so a coordinate cannot survive the round
    // trip more exactly than this tolerance.
    EXPECT_NEAR(t.points[0].lat, 47.265, 1e-7);
    EXPECT_NEAR(t.points[0].lon, 11.393, 1e-7);
    // Raw altitudes are in fifths of a metre with an offset of 500: 5377 / 5 - 500 = 575.4. The
    // plain altitude field holds 5000, which would give 500.0, so the value shows which field was
    // taken.
    EXPECT_NEAR(*t.points[0].ele, 575.4, 1e-9);
    EXPECT_EQ(iso(t.points[0].time_us), "2024-05-01T10:00:00+00:00");
    EXPECT_NEAR(t.points[1].lat, -33.5, 1e-7);
    // The enhanced field is all ones, meaning invalid, so the plain altitude steps in: 3000 / 5 -
    // 500 = 100.
    EXPECT_NEAR(*t.points[1].ele, 100.0, 1e-9);
    EXPECT_EQ(iso(t.points[1].time_us), "2024-05-01T10:00:02+00:00");
    // The channels come in the order of the field definition (3, 210, 81), not sorted by name.
    EXPECT_EQ(channel_keys(t), (std::vector<std::string>{"hr", "unknown_210", "battery_soc"}));
    EXPECT_EQ(sensor(t, 0, "hr"), 142.0);
    // 0xFF is the invalid value of a one-byte unsigned field. It leaves a gap in the row instead
    // of a heart rate of 255.
    EXPECT_EQ(sensor(t, 1, "hr"), std::nullopt);
    // 34 belongs to the third record, so sensor rows are counted by kept points and not by records
    // read.
    EXPECT_EQ(sensor(t, 1, "unknown_210"), 34.0);
    // The raw value is in half percent steps: 150 becomes 75.
    EXPECT_EQ(sensor(t, 0, "battery_soc"), 75.0);
}

// Position and date come from the RMC sentences. The altitude is taken from a GGA sentence of the
// same time, and a point without such a partner keeps an empty altitude.
TEST(NmeaReader, RmcWithGgaAltitudesByTimeText) {
    const ImportedTrack t = read_nmea(data_path("imports/gnss_log.txt"));
    ASSERT_EQ(t.points.size(), 3u);  // the status V sentence is ignored
    EXPECT_NEAR(t.points[0].lat, 47.265, 1e-9);
    EXPECT_NEAR(t.points[0].lon, 11.393, 1e-9);
    EXPECT_EQ(t.points[0].ele, 575.4);
    EXPECT_EQ(iso(t.points[0].time_us), "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(t.points[1].ele, 576.0);
    // Southern and western hemispheres; "99" is 1999; no GGA at that time.
    EXPECT_NEAR(t.points[2].lat, -33.868333333, 1e-8);
    EXPECT_NEAR(t.points[2].lon, -151.205, 1e-9);
    EXPECT_EQ(t.points[2].ele, std::nullopt);
    EXPECT_EQ(iso(t.points[2].time_us), "1999-12-31T23:59:59+00:00");
}

// GGA sentences have a time of day but no date. Without any RMC sentence they still give points,
// but no absolute time can be formed.
TEST(NmeaReader, GgaOnlyLogHasNoTimes) {
    const ImportedTrack t = parse_nmea_text(
        "$GPGGA,100000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\n"
        "$GPGGA,100001,4807.040,N,01131.002,E,1,08,0.9,,M,46.9,M,,*47\n");
    ASSERT_EQ(t.points.size(), 2u);
    // The first two digits are degrees and the rest minutes: 48 + 7.038 / 60 = 48.1173.
    EXPECT_NEAR(t.points[0].lat, 48.1173, 1e-9);
    EXPECT_EQ(t.points[0].ele, 545.4);
    // The altitude field of the second sentence is empty. The point stays and just lacks its
    // altitude.
    EXPECT_EQ(t.points[1].ele, std::nullopt);
    EXPECT_EQ(t.points[0].time_us, std::nullopt);
}

TEST(NmeaReader, DatesAndCoordinates) {
    struct Case {
        const char* date;
        const char* time;
        const char* expected;
    };
    // Two-digit years turn over between 68 and 69: 68 is read as 2068, 69 as 1969. The other cases
    // are a real leap day, 29 February in a common year, a date one digit short, and a time with
    // hour 24 and minute 60.
    for (const Case& c : std::vector<Case>{{"010169", "000000", "1969-01-01T00:00:00+00:00"},
                                           {"311268", "120000", "2068-12-31T12:00:00+00:00"},
                                           {"290224", "235959", "2024-02-29T23:59:59+00:00"},
                                           {"290223", "000000", "none"},
                                           {"01052", "000000", "none"},
                                           {"010524", "246000", "none"}}) {
        SCOPED_TRACE(c.date);
        const ImportedTrack t = parse_nmea_text(std::string("$GPRMC,") + c.time + ",A,4807.038,N,01131.000,E,0,0," +
                                                c.date + ",,\n");
        // A bad date or time costs the point only its time. The position is still used, also for
        // the "none" cases.
        ASSERT_EQ(t.points.size(), 1u);
        EXPECT_EQ(iso(t.points[0].time_us), c.expected);
    }
    // Text that is no number and an empty field both give nullopt, not a coordinate of 0.
    EXPECT_EQ(_nmea_coord("abc", "N"), std::nullopt);
    EXPECT_EQ(_nmea_coord("", "N"), std::nullopt);
    // The hemisphere letter sets the sign: S turns 48.1173 into -48.1173.
    EXPECT_NEAR(*_nmea_coord("4807.038", "S"), -48.1173, 1e-12);
}

// When a file holds both a timed track and plain lines, only the track is read. Three points in
// total show that the line was not appended.
TEST(KmlReader, TimedTrackWinsOverPlainLines) {
    const ImportedTrack t = read_kml(data_path("imports/timed_and_line.kml"));
    ASSERT_EQ(t.points.size(), 3u);
    EXPECT_EQ(t.points[0].lat, 47.2650);
    EXPECT_EQ(t.points[0].ele, 575.0);
    // Fractions of a second survive: a quarter second prints as six digits of microseconds.
    EXPECT_EQ(iso(t.points[1].time_us), "2024-05-01T10:00:05.250000+00:00");
    EXPECT_EQ(t.points[1].ele, std::nullopt);
    EXPECT_EQ(iso(t.points[2].time_us), "none");  // fewer times than coordinates
}

// Without a timed track the coordinates of the geometries are joined into one list of points, all
// without a time.
TEST(KmlReader, CoordinatesOfEveryGeometryWithoutTimes) {
    const ImportedTrack t = read_kml(data_path("imports/lines.kml"));
    ASSERT_EQ(t.points.size(), 4u);
    EXPECT_EQ(t.points[0].ele, 500.0);
    EXPECT_EQ(t.points[1].ele, std::nullopt);
    EXPECT_EQ(t.points[2].lon, 11.4);
    // An altitude that is no number is dropped alone; longitude and latitude of the same entry are
    // kept.
    EXPECT_EQ(t.points[2].ele, std::nullopt);  // "high"
    EXPECT_EQ(t.points[3].lat, 48.0);
    EXPECT_EQ(t.points[3].time_us, std::nullopt);
}

TEST(TcxReader, TrackpointsWithPositionAndHeartRate) {
    const ImportedTrack t = read_tcx(data_path("imports/ride.tcx"));
    ASSERT_EQ(t.points.size(), 3u);  // the pause without position is dropped
    EXPECT_EQ(t.points[0].ele, 575.4);
    EXPECT_EQ(t.points[1].ele, std::nullopt);
    EXPECT_EQ(iso(t.points[1].time_us), "2024-05-01T10:00:20+00:00");
    // A channel exists only if the file has values for it, so this ride has neither cadence nor
    // power.
    EXPECT_EQ(channel_keys(t), std::vector<std::string>{"hr"});
    // The three readings line up with the three kept points, so the dropped pause must not leave a
    // row behind in the sensor table.
    EXPECT_EQ(sensor(t, 0, "hr"), 118.0);
    EXPECT_EQ(sensor(t, 1, "hr"), 124.0);
    EXPECT_EQ(sensor(t, 2, "hr"), 131.0);
}

TEST(TcxReader, DeclaredLatin1EncodingAndPower) {
    // The bytes FC and DF are not valid UTF-8, so the document reads only if the declared encoding
    // is respected. The literal is split after \xDF because the following "e" is a hex digit and
    // would be taken into the escape.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<TrainingCenterDatabase><Activities><Activity>"
        "<Notes>Gr\xFC\xDF"
        "e</Notes><Trackpoint><Position><LatitudeDegrees>1.5</LatitudeDegrees><LongitudeDegrees>2.5</LongitudeDegrees>"
        "</Position><Cadence>88</Cadence><Extensions><TPX><Watts>250</Watts><Speed>x</Speed></TPX></Extensions>"
        "</Trackpoint></Activity></Activities></TrainingCenterDatabase>";
    const ImportedTrack t = parse_tcx_bytes(doc);
    ASSERT_EQ(t.points.size(), 1u);
    EXPECT_EQ(sensor(t, 0, "cadence"), 88.0);
    // Watts sit deeper than cadence, inside the TPX extension, and come out under the key "power".
    EXPECT_EQ(sensor(t, 0, "power"), 250.0);
}

// UTF-16 and UTF-32 files (by byte order mark or by their first
// characters) read as their text; the well-formedness check sees the same
// text the parser does.
TEST(TcxReader, Utf16AndUtf32Documents) {
    // The bicycle sign lies above U+FFFF, so in UTF-16 it needs a surrogate pair; the umlaut
    // covers the two-byte UTF-8 form.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<TrainingCenterDatabase><Trackpoint><Position>"
        "<LatitudeDegrees>47.5</LatitudeDegrees><LongitudeDegrees>11.25</LongitudeDegrees></Position>"
        "<Notes>Gr\u00fc\u00dfe \U0001F6B2</Notes></Trackpoint></TrainingCenterDatabase>";
    // UTF-8 to code points, then to the wide forms.
    std::vector<uint32_t> cps;
    for (size_t i = 0; i < doc.size();) {
        const auto c = static_cast<unsigned char>(doc[i]);
        // The lead byte alone tells the length. That is enough here because the literal above is
        // well-formed; there is no check for stray continuation bytes.
        const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 BC this leaves 3, and the next line makes 3 << 6 | 0x3C = 0xFC.
        uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
        for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(doc[i + k]) & 0x3F);
        cps.push_back(cp);
        i += len;
    }
    auto utf16 = [&](bool le, bool bom) {
        std::string out;
        auto unit = [&](uint32_t u) {
            out += static_cast<char>(le ? u & 0xFF : u >> 8);
            out += static_cast<char>(le ? u >> 8 : u & 0xFF);
        };
        if (bom) unit(0xFEFF);
        for (uint32_t cp : cps) {
            // Worked for U+1F6B2: less 0x10000 it is 0xF6B2, whose upper bits give D83D and whose
            // low ten bits give DEB2.
            if (cp >= 0x10000) {
                unit(0xD800 + ((cp - 0x10000) >> 10));
                unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                unit(cp);
            }
        }
        return out;
    };
    // Four bytes per character, lowest first. The text still declares UTF-16, so the reader has to
    // go by the bytes and not by the declaration.
    auto utf32_le = [&] {
        std::string out;
        for (uint32_t cp : cps)
            for (int k = 0; k < 4; ++k) out += static_cast<char>(cp >> (8 * k) & 0xFF);
        return out;
    };
    for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"UTF-16LE with mark", utf16(true, true)},
             {"UTF-16BE with mark", utf16(false, true)},
             {"UTF-16BE without mark", utf16(false, false)},
             {"UTF-32LE without mark", utf32_le()}}) {
        SCOPED_TRACE(what);
        const ImportedTrack t = parse_tcx_bytes(bytes);
        ASSERT_EQ(t.points.size(), 1u);
        EXPECT_EQ(t.points[0].lat, 47.5);
        EXPECT_EQ(t.points[0].lon, 11.25);
    }
    // A lone surrogate, and an odd number of bytes.
    std::string broken = utf16(true, true);
    // In little-endian order the high surrogate D83D is the bytes 3D D8. Replacing it with a space
    // leaves DEB2 without its partner. The explicit lengths are needed because the replacement
    // contains a zero byte.
    broken.replace(broken.find(std::string("\x3D\xD8", 2)), 2, std::string("\x20\x00", 2));
    for (const std::string& bad : {broken, utf16(true, true) + "x"}) {
        // Caught by hand so that the message can be compared as well as the type. ADD_FAILURE
        // reports an input that is accepted without an exception.
        try {
            parse_tcx_bytes(bad);
            ADD_FAILURE();
        } catch (const TrackImportError& e) {
            EXPECT_STREQ(e.what(), "TCX-Datei ist kein gültiges XML: fehlerhafte Zeichenkodierung");
        }
    }
}

// Goes through parse_track, the general entry point, and so also covers the choice of the GeoJSON
// reader for this file.
TEST(GeoJsonReader, FeaturesLinesPointsAndTimes) {
    const ImportedTrack t = parse_track(data_path("imports/track.geojson"));
    ASSERT_EQ(t.points.size(), 5u);
    EXPECT_EQ(t.points[0].ele, 575.0);
    EXPECT_EQ(iso(t.points[0].time_us), "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(iso(t.points[1].time_us), "2024-05-01T10:00:10+00:00");
    // A time that cannot be read leaves the point in place without one, and the points after it
    // keep their own times.
    EXPECT_EQ(iso(t.points[2].time_us), "none");  // "later"
    EXPECT_EQ(iso(t.points[3].time_us), "2024-05-01T11:00:00+00:00");
    // ["11.5", "47.4"]: text is no number in GeoJSON; the entry is left out
    // and counted.
    EXPECT_EQ(t.points[4].lon, 11.6);
    EXPECT_EQ(iso(t.points[4].time_us), "2024-05-01T11:00:00+00:00");
    ASSERT_EQ(t.warnings.size(), 1u);
    EXPECT_EQ(t.warnings[0].code, "invalid_points");
    EXPECT_EQ(t.warnings[0].count, 1u);
}

TEST(GeoJsonReader, BareGeometriesAndOtherTypes) {
    EXPECT_EQ(parse_geojson_text(R"({"type": "LineString", "coordinates": [[1, 2], [3, 4]]})").points.size(), 2u);
    // The third number is the altitude. at(0) throws on an empty list, so a lost point fails the
    // test cleanly.
    EXPECT_EQ(parse_geojson_text(R"({"type": "Point", "coordinates": [1, 2, 3]})").points.at(0).ele, 3.0);
    // Polygons and a document that is no object give an empty track, not an exception.
    EXPECT_TRUE(parse_geojson_text(R"({"type": "Polygon", "coordinates": [[[1, 2], [3, 4]]]})").points.empty());
    EXPECT_TRUE(parse_geojson_text(R"([1, 2])").points.empty());
    // MultiLineString with a flat coordTimes list: no times at all.
    const ImportedTrack m = parse_geojson_text(
        R"({"type": "Feature", "properties": {"coordTimes": ["2024-05-01T10:00:00Z"]},
            "geometry": {"type": "MultiLineString", "coordinates": [[[1, 2]]]}})");
    // A MultiLineString needs one list of times per line. The flat list is not used, even though
    // it has one time for the one point.
    ASSERT_EQ(m.points.size(), 1u);
    EXPECT_EQ(m.points[0].time_us, std::nullopt);
}

// A coordinates text broken up by CDATA sections and comments reads as the
// one text it is: an entry split at such a seam is one entry.
TEST(KmlReader, CoordinatesAcrossTextSeams) {
    // A seam separates nothing by itself: "4", a comment and "7.6" make 47.6. Only white space
    // divides entries, and it counts inside a CDATA section too, as after 47.5.
    const ImportedTrack t = parse_kml_text(
        "<kml><Placemark><LineString><coordinates> 11.1,47.1,500 11.2,<![CDATA[47.2]]>,600 11.3,47.3<!--x--> "
        "11.4,47.4 <![CDATA[ 11.5,47.5 ]]>11.6,4<!--x-->7.6</coordinates></LineString></Placemark></kml>");
    ASSERT_EQ(t.points.size(), 6u);
    // The pairs are latitude first, the reverse of the order in the coordinates text.
    const std::vector<std::pair<double, double>> want = {{47.1, 11.1}, {47.2, 11.2}, {47.3, 11.3},
                                                         {47.4, 11.4}, {47.5, 11.5}, {47.6, 11.6}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(t.points[i].lat, want[i].first) << i;
        EXPECT_EQ(t.points[i].lon, want[i].second) << i;
    }
    EXPECT_EQ(t.points[1].ele, 600.0);
    EXPECT_EQ(t.points[2].ele, std::nullopt);
}
