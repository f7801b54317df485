/*
 * Checks parse_gpx and the sensor naming functions against fixture files, generated tracks and
 * deliberately broken input. Where a track is generated, the helpers in the anonymous namespace
 * build its text, the test writes it into its own TempDir, and the parsed points and statistics
 * are compared with values recomputed from the point index. Generated tracks share one layout, 4
 * header lines and then 3 lines a point, from which the line numbers expected in error messages
 * follow. Refusals are turned into text by error_of and compared with the German messages, in full
 * or by substring.
 */
#include "core/gpx/gpx.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/testing.h"

using namespace lt::gpx;
using lt::testing::data_path;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

std::string gpx_doc(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<gpx version=\"1.1\" creator=\"t\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n" +
           body + "</gpx>\n";
}

// One indented point per call, on 3 lines, at 1 s steps going north.
std::string point_xml(int i, const std::string& inner_extra = "") {
    // Without inner_extra the text is about 110 characters long. snprintf cuts whatever goes
    // beyond 255, the closing tag included, so a much longer inner_extra would silently give
    // broken XML.
    char buf[256];
    // All values follow from i: point 20 gets latitude 47.002, elevation 500 + 20 % 7 = 506 and
    // time 10:00:20. The hour is fixed, so the times start again at 10:00:00 with point 3600,
    // which tests of longer tracks have to allow for.
    std::snprintf(buf, sizeof buf,
                  "      <trkpt lat=\"%.6f\" lon=\"11.0\">\n        <ele>%d</ele><time>2024-05-01T10:%02d:%02dZ</time>%s\n      </trkpt>\n",
                  47.0 + i * 1e-4, 500 + i % 7, (i / 60) % 60, i % 60, inner_extra.c_str());
    return buf;
}

// Puts odd, exactly as given, in place of the point at odd_index; the default -1 matches no index.
// Later points keep their line numbers only if odd has three line breaks, like a normal point.
std::string many_points(int n, int odd_index = -1, const std::string& odd = "") {
    std::string body = "  <trk><name>Lang</name>\n    <trkseg>\n";
    for (int i = 0; i < n; ++i) body += i == odd_index ? odd : point_xml(i);
    body += "    </trkseg>\n  </trk>\n";
    return gpx_doc(body);
}

// Makes success and refusal comparable as plain strings. Only GpxError is caught; an exception of
// another type leaves the function and fails the calling test.
std::string error_of(const std::filesystem::path& p) {
    try {
        parse_gpx(p);
    } catch (const GpxError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(ParseGpx, SegmentsAndTracksMakeOneFlatListAndTheGapCountsAsDistance) {
    const auto t = parse_gpx(data_path("gpx/two_segments.gpx"));
    ASSERT_EQ(t.points.size(), 5u);  // the waypoint does not count
    const auto& p = t.points;
    EXPECT_EQ(t.stats.name, "Zweiter Track & mehr");  // blank first name skipped
    // The way from the end of one segment to the start of the next, 0.045° of latitude or about
    // 5004 m. dist_m has to include it although the two points lie in different segments.
    const double gap = _haversine_m(47.0, 11.001, 47.045, 11.001);
    EXPECT_NEAR(gap, 5004, 5);
    EXPECT_DOUBLE_EQ(p[0].dist_m, 0.0);
    EXPECT_NEAR(p[2].dist_m, _haversine_m(47.0, 11.0, 47.0, 11.001) + gap, 1e-6);
    // The clock runs on through the gap as well: elapsed_s is not restarted for a new segment.
    EXPECT_DOUBLE_EQ(p[2].elapsed_s, 3600.0);
    EXPECT_DOUBLE_EQ(p[4].elapsed_s, 3620.0);
    EXPECT_DOUBLE_EQ(t.stats.distance_m, p[4].dist_m);
    EXPECT_DOUBLE_EQ(t.stats.duration_s, 3620.0);
    // A missing elevation stays empty and is skipped by the range below. Counted as 0 it would
    // pull ele_min down from 499.
    EXPECT_FALSE(p[3].ele.has_value());
    EXPECT_EQ(t.stats.ele_min, 499.0);
    EXPECT_EQ(t.stats.ele_max, 502.0);
    EXPECT_EQ(t.stats.n_points, 5);
    EXPECT_DOUBLE_EQ(t.stats.bbox.min_lat, 47.0);
    EXPECT_DOUBLE_EQ(t.stats.bbox.max_lat, 47.046);
    EXPECT_DOUBLE_EQ(t.stats.bbox.min_lon, 11.0);
    EXPECT_DOUBLE_EQ(t.stats.bbox.max_lon, 11.002);
    EXPECT_TRUE(t.stats.sensor_fields.empty());
    EXPECT_EQ(p[0].time, "2024-05-01T10:00:00+00:00");
}

// Elapsed time is measured from the first point, so without its time there is no origin, and
// duration, moving time and speed all stay 0. Distance needs only positions and is still summed.
TEST(ParseGpx, FirstPointWithoutTimeLeavesTheTrackWithoutDuration) {
    const auto t = parse_gpx(data_path("gpx/first_point_no_time.gpx"));  // GPX 1.0
    ASSERT_EQ(t.points.size(), 3u);
    for (const auto& p : t.points) EXPECT_DOUBLE_EQ(p.elapsed_s, 0.0);
    EXPECT_DOUBLE_EQ(t.stats.duration_s, 0.0);
    EXPECT_DOUBLE_EQ(t.stats.moving_time_s, 0.0);
    EXPECT_DOUBLE_EQ(t.stats.max_speed_kmh, 0.0);
    EXPECT_FALSE(t.stats.name.has_value());
    EXPECT_GT(t.stats.distance_m, 200.0);
}

TEST(ParseGpx, ExtensionsInAnyNamespaceAndTheSidecarTakesPrecedence) {
    const auto t = parse_gpx(data_path("gpx/extensions.gpx"));
    ASSERT_EQ(t.points.size(), 4u);
    const auto& p = t.points;
    // hr from the extension is overwritten by the sidecar's 150.
    EXPECT_EQ(p[0].extra, (std::map<std::string, double>{
                              {"cadence", 80}, {"hr", 150}, {"power", 250}, {"temperature", 21.5}, {"zeta", 1}}));
    // HeartRate in another namespace is hr; a sidecar null leaves it; "fast"
    // is no number; <foo> is no channel.
    EXPECT_EQ(p[1].extra, (std::map<std::string, double>{
                              {"hr", 125}, {"power", 300}, {"respiration", 18.5}, {"zeta", 2}}));
    EXPECT_EQ(p[2].extra, (std::map<std::string, double>{{"hr", 152}, {"zeta", 3}}));
    EXPECT_EQ(p[3].extra, (std::map<std::string, double>{{"zeta", 4}}));

    // A channel is listed if at least one point has it, as respiration does on the second point
    // alone. Known channels come in the registry's order; zeta is unknown to it and comes last,
    // with its key as label and no unit.
    std::vector<std::string> keys;
    for (const auto& f : t.stats.sensor_fields) keys.push_back(f.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"hr", "cadence", "temperature", "power", "respiration", "zeta"}));
    EXPECT_EQ(t.stats.sensor_fields[0].label, "Herzfrequenz");
    EXPECT_EQ(t.stats.sensor_fields[5].label, "zeta");
    EXPECT_EQ(t.stats.sensor_fields[5].unit, "");

    // Times: offset converted to UTC, fraction kept, an unreadable time is
    // missing (elapsed carries over), no zone means UTC.
    EXPECT_EQ(p[0].time, "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(p[1].time, "2024-05-01T10:00:01.250000+00:00");
    EXPECT_FALSE(p[2].time.has_value());
    EXPECT_DOUBLE_EQ(p[2].elapsed_s, 1.25);
    EXPECT_EQ(p[3].time, "2024-05-01T12:00:03+00:00");
    // 12:00:03 less 10:00:00 is 2 h and 3 s, so 7203 s. The origin is still the first point, and
    // the unreadable time in between does no lasting harm.
    EXPECT_DOUBLE_EQ(p[3].elapsed_s, 7203.0);
}

// Points with an entity go through pugixml instead of the direct reader;
// both must read extensions and times alike.
TEST(ParseGpx, BothPointReadersAgree) {
    TempDir dir;
    std::string text = lt::testing::read_text(data_path("gpx/extensions.gpx"));
    const auto direct = parse_gpx(data_path("gpx/extensions.gpx"));
    // The desc goes directly behind the '>' of each start tag and so becomes the point's first
    // child. The inserted text holds no "<trkpt", so searching on from at + 1 finds each original
    // point once.
    for (size_t at = text.find("<trkpt"); at != std::string::npos; at = text.find("<trkpt", at + 1)) {
        const size_t close = text.find('>', at);
        text.insert(close + 1, "<desc>Br&#252;cke &amp; Steg</desc>");
    }
    write_text(dir / "entities.gpx", text);
    const auto viaxml = parse_gpx(dir / "entities.gpx");  // no sidecar here
    ASSERT_EQ(viaxml.points.size(), direct.points.size());
    // Takes the sidecar's share out of the direct result: zeta and respiration came only from
    // there, and hr goes back to the extension's value, from 150 to 120 on the first point. The
    // fourth point has no heart rate of its own, and i < 3 also keeps the index inside the
    // three-element array.
    auto no_sidecar = [](std::map<std::string, double> m, size_t i) {
        const double ext_hr[] = {120, 125, 131};
        m.erase("zeta");
        m.erase("respiration");
        if (i < 3) m["hr"] = ext_hr[i];
        return m;
    };
    for (size_t i = 0; i < direct.points.size(); ++i) {
        EXPECT_EQ(viaxml.points[i].extra, no_sidecar(direct.points[i].extra, i)) << i;
        EXPECT_EQ(viaxml.points[i].time, direct.points[i].time) << i;
        EXPECT_DOUBLE_EQ(viaxml.points[i].elapsed_s, direct.points[i].elapsed_s) << i;
    }
}

// The sidecar is found by its name beside the track. A broken one costs the sensor channels but
// must not cost the track: no exception, and all 3 points are there.
TEST(ParseGpx, UnreadableSidecarIsIgnored) {
    TempDir dir;
    write_text(dir / "t.gpx", many_points(3));
    write_text(dir / "t.sensors.json", "{ this is not json");
    const auto t = parse_gpx(dir / "t.gpx");
    EXPECT_EQ(t.points.size(), 3u);
    EXPECT_TRUE(t.stats.sensor_fields.empty());
}

// Points off the earth are left out, in the slices read on either core
// alike, after the sidecar is merged: its values belong to the points by
// their index in the file, and the kept points keep their own.
TEST(ParseGpx, PointsOffTheEarthAreLeftOutWithTheirValuesAndTimes) {
    TempDir dir;
    const int n = 60'000;  // read on two cores
    // Chosen to hit the first point, which is the origin of the times, one soon after it, one just
    // behind the middle and one near the end. Only n / 2 + 3 = 30,003 is odd and gets -181 below;
    // the other three get 1e999.
    const std::vector<int> bad = {0, 10, n / 2 + 3, n - 10};
    std::string body = "  <trk><name>Lang</name>\n    <trkseg>\n";
    lt::Json hr = lt::Json::array();
    for (int i = 0; i < n; ++i) {
        std::string p = point_xml(i);
        if (std::find(bad.begin(), bad.end(), i) != bad.end())
            p.replace(p.find("lon=\"11.0\""), 10, i % 2 ? "lon=\"-181\"" : "lon=\"1e999\"");
        body += p;
        // The value is the point's own index in the file, so a parsed point tells by its hr which
        // point it was, whatever has been dropped before it.
        hr.push_back(i);
    }
    body += "    </trkseg>\n  </trk>\n";
    write_text(dir / "t.gpx", gpx_doc(body));
    write_text(dir / "t.sensors.json", lt::Json{{"values", {{"hr", hr}}}}.dump());
    // 1e999 is no number at all: that refuses the file, as before.
    EXPECT_NE(error_of(dir / "t.gpx").find("GPX-Trackpunkt ohne gültige Koordinaten"), std::string::npos);

    std::string doc = gpx_doc(body);
    // The same three points now get a number that can be read but lies far outside ±180°, so they
    // are dropped and no longer refuse the file. 11 is the length of the searched text, which the
    // replacement does not contain, so the loop ends.
    for (size_t at; (at = doc.find("lon=\"1e999\"")) != std::string::npos;) doc.replace(at, 11, "lon=\"-1e300\"");
    write_text(dir / "t.gpx", doc);
    const auto t = parse_gpx(dir / "t.gpx");
    ASSERT_EQ(t.points.size(), static_cast<size_t>(n) - bad.size());
    ASSERT_EQ(t.warnings.size(), 1u);
    EXPECT_EQ(t.warnings[0].code, "invalid_points");
    EXPECT_EQ(t.warnings[0].count, bad.size());
    EXPECT_EQ(t.warnings[0].message,
              "4 Punkte ohne gültige Position ausgelassen (Breite außerhalb von ±90°, Länge außerhalb von ±180° oder "
              "keine Zahl)");
    // Every kept point is the file's point of its own sidecar value.
    for (const auto& p : t.points) {
        const int i = static_cast<int>(p.extra.at("hr"));
        ASSERT_EQ(std::find(bad.begin(), bad.end(), i), bad.end()) << i;
        ASSERT_NEAR(p.lat, 47.0 + i * 1e-4, 1e-9) << i;
    }
    // Point 0 is dropped, so the first kept point carries 1. If values were assigned after the
    // dropping, it would carry 0 and every later one would be shifted.
    EXPECT_EQ(t.points.front().extra.at("hr"), 1.0);
    EXPECT_EQ(t.points.back().extra.at("hr"), n - 1.0);
    // Times count from the first kept point: point 11 is 10 s after point 1.
    EXPECT_EQ(t.points[9].extra.at("hr"), 11.0);
    // Points 1 to 9 fill indices 0 to 8 and point 10 is dropped, which puts point 11 at index 9.
    EXPECT_DOUBLE_EQ(t.points[9].elapsed_s, 10.0);
    // 60,000 steps of about 11 m make some 667 km, so the bound leaves room for the track but not
    // for long legs to far-off positions.
    EXPECT_LT(t.stats.distance_m, 1'000'000.0);

    // One point fails by its latitude, the other by its longitude. With no point left the file is
    // refused with a message of its own instead of giving an empty track.
    write_text(dir / "none.gpx", gpx_doc("<trk><trkseg><trkpt lat=\"90.5\" lon=\"0\"/><trkpt lat=\"0\" lon=\"-180.5\"/>"
                                         "</trkseg></trk>"));
    EXPECT_EQ(error_of(dir / "none.gpx"),
              "Keine Track-Punkte mit gültiger Position gefunden: 2 Punkte mit Breite außerhalb von ±90°, Länge "
              "außerhalb von ±180° oder keine Zahl.");
}

TEST(ParseGpx, LongTrackIsReadCompletelyAcrossSlices) {
    TempDir dir;
    const int n = 10'000;  // several slices of points
    write_text(dir / "long.gpx", many_points(n));
    const auto t = parse_gpx(dir / "long.gpx");
    ASSERT_EQ(t.points.size(), static_cast<size_t>(n));
    // The indices lie on both sides of 4096 and 8192 and at the two ends. A point lost or read
    // twice at a seam would shift all later ones, and a shift by one changes the latitude by 1e-4
    // against a tolerance of 1e-9.
    for (int i : {0, 4095, 4096, 4097, 8191, 8192, n - 1}) {
        EXPECT_NEAR(t.points[i].lat, 47.0 + i * 1e-4, 1e-9) << i;
        EXPECT_EQ(t.points[i].ele, 500 + i % 7) << i;
    }
    EXPECT_EQ(t.stats.name, "Lang");
}

// Constructs the scan does not expect make it read the whole file as one
// document; the result must be the same as for the plain file.
TEST(ParseGpx, UnusualButValidLayoutsGiveTheSameTrack) {
    TempDir dir;
    const int n = 50;
    write_text(dir / "plain.gpx", many_points(n));
    const auto plain = parse_gpx(dir / "plain.gpx");
    // Each variant stands in for point 20 and still carries its values, 47.002, 506 and 10:00:20,
    // so the plain track is the reference for all of them. In the last one &#50; is '2', &#x31; is
    // '1' and &#54; is '6', which gives 47.002, 11.0 and 506.
    struct Case {
        const char* what;
        std::string odd;
    } cases[] = {
        {"comment holding an end tag", point_xml(20, "<!-- </trkpt> -->")},
        {"CDATA holding an end tag", point_xml(20, "<extensions><x><![CDATA[</trkpt>]]></x></extensions>")},
        {"self-closing tags, single quotes",
         "<trkpt lat='47.002' lon='11.0' ><ele>506</ele><time>2024-05-01T10:00:20Z</time><extensions/></trkpt >\n"},
        {"comment between points", point_xml(20) + "<!-- x -->\n"},
        {"character references in numbers",
         "<trkpt lat=\"47.00&#50;\" lon=\"1&#x31;.0\"><ele>50&#54;</ele><time>2024-05-01T10:00:20Z</time></trkpt>\n"},
    };
    for (const auto& c : cases) {
        write_text(dir / "odd.gpx", many_points(n, 20, c.odd));
        const auto t = parse_gpx(dir / "odd.gpx");
        ASSERT_EQ(t.points.size(), plain.points.size()) << c.what;
        for (size_t i = 0; i < t.points.size(); ++i) {
            EXPECT_NEAR(t.points[i].lat, plain.points[i].lat, 1e-9) << c.what << " " << i;
            EXPECT_EQ(t.points[i].ele, plain.points[i].ele) << c.what << " " << i;
            EXPECT_EQ(t.points[i].time, plain.points[i].time) << c.what << " " << i;
        }
        EXPECT_DOUBLE_EQ(t.stats.distance_m, plain.stats.distance_m) << c.what;
    }
}

// Long files are read and measured on two cores, the second from a point
// guessed near the middle. Whatever sits there, the track must be the one
// the file holds, and the statistics those of its points in order.
TEST(ParseGpx, LongFileReadOnTwoCoresGivesTheTrackInOrder) {
    TempDir dir;
    const int n = 60'000;  // about 6 MB
    const int mid = n / 2;
    std::string fake_points;
    // None of these may show up in a result: at latitude 1 and elevation 9, a single one read out
    // of the comment would break the checks below. 200 of them make nearly 9 kB, enough for a
    // start guessed near the middle to land among them.
    for (int i = 0; i < 200; ++i) fake_points += "<trkpt lat=\"1\" lon=\"1\"><ele>9</ele></trkpt>\n";
    // The map is taken by value because odd[i] needs a non-const one. Asking count first keeps the
    // lookup from adding an empty string for each ordinary point.
    auto with = [&](std::map<int, std::string> odd) {
        std::string body = "  <trk><name>Lang</name>\n    <trkseg>\n";
        for (int i = 0; i < n; ++i) body += odd.count(i) ? odd[i] : point_xml(i);
        body += "    </trkseg>\n  </trk>\n";
        return gpx_doc(body);
    };
    const std::string entity = "<desc>Br&#252;cke</desc>";
    struct Case {
        const char* what;
        // Each replacement still contains the point of its index with the usual values, only
        // wrapped differently, so one set of expectations serves all cases.
        std::map<int, std::string> odd;
    } cases[] = {
        {"plain", {}},
        {"the middle inside a comment of points",
         {{mid, "<!--\n" + fake_points + "-->\n" + point_xml(mid)}}},
        {"points around the middle only pugixml reads",
         {{mid - 1, point_xml(mid - 1, entity)}, {mid, point_xml(mid, entity)}, {mid + 1, point_xml(mid + 1, entity)}}},
        {"such a point late in the second half", {{n - 10, point_xml(n - 10, entity)}}},
        {"a new segment in the second half", {{3 * n / 4, "</trkseg><trkseg>\n" + point_xml(3 * n / 4)}}},
        {"a new segment in the first half", {{n / 4, "</trkseg><trkseg>\n" + point_xml(n / 4)}}},
        {"a new track right after the middle",
         {{mid + 5, "</trkseg></trk>\n<trk><trkseg>\n" + point_xml(mid + 5)}}},
    };
    for (const auto& c : cases) {
        write_text(dir / "long.gpx", with(c.odd));
        const auto t = parse_gpx(dir / "long.gpx");
        ASSERT_EQ(t.points.size(), static_cast<size_t>(n)) << c.what;
        double dist = 0;
        std::vector<std::optional<double>> eles;
        for (int i = 0; i < n; ++i) {
            const auto& p = t.points[i];
            ASSERT_NEAR(p.lat, 47.0 + i * 1e-4, 1e-9) << c.what << " " << i;
            ASSERT_EQ(p.ele, 500 + i % 7) << c.what << " " << i;
            // The times fall back every 3600 points: point 3600 is at 10:00:00 again and has
            // elapsed_s 0. The value is thus the plain difference from the first point of the
            // file, neither clamped nor accumulated, and the second half needs that same origin.
            ASSERT_DOUBLE_EQ(p.elapsed_s, i % 3600) << c.what << " " << i;
            // The reference is summed point by point from the front. Floating-point sums depend on
            // the order of adding, so two halves summed apart could differ in the last digits, and
            // stats.distance_m is compared exactly below.
            if (i > 0) dist += _haversine_m(t.points[i - 1].lat, t.points[i - 1].lon, p.lat, p.lon);
            ASSERT_DOUBLE_EQ(p.dist_m, dist) << c.what << " " << i;
            eles.push_back(p.ele);
        }
        // 59,999 s are 999 minutes and 59 s, and 999 % 60 is 39.
        EXPECT_EQ(t.points[n - 1].time, "2024-05-01T10:39:59+00:00") << c.what;
        EXPECT_EQ(t.stats.distance_m, dist) << c.what;
        EXPECT_EQ(t.stats.ele_min, 500.0) << c.what;
        EXPECT_EQ(t.stats.ele_max, 506.0) << c.what;
        EXPECT_DOUBLE_EQ(t.stats.bbox.max_lat, 47.0 + (n - 1) * 1e-4) << c.what;
        EXPECT_EQ(t.stats.bbox.min_lat, 47.0) << c.what;
        // These statistics are recomputed by the library's own functions over the whole track in
        // one go, and so are moving time and peak speed below. Equality is exact: dividing the
        // work must not change a single bit.
        const auto [ascent, descent] = _compute_ascent_descent(eles);
        EXPECT_EQ(t.stats.ascent_m, ascent) << c.what;
        EXPECT_EQ(t.stats.descent_m, descent) << c.what;
        const auto [moving, peak] = compute_moving_and_max(t.points);
        EXPECT_EQ(t.stats.moving_time_s, moving) << c.what;
        EXPECT_EQ(t.stats.max_speed_kmh, peak) << c.what;
        EXPECT_EQ(t.stats.name, "Lang") << c.what;
    }

    // Faults in the second half are reported at their own line (3 lines a
    // point after 4 header lines).
    const int late = n - 100;
    const std::string line = std::to_string(4 + 3 * late + 1);
    struct Bad {
        const char* what;
        // The string with the NUL byte is built with an explicit length of 35 characters, since a
        // plain literal would end at the NUL.
        std::string odd;
        std::string expected;
    } bad[] = {
        {"point without lat", "<trkpt lon=\"2\"/>\n\n\n", "GPX-Trackpunkt ohne gültige Koordinaten (Zeile " + line + ")"},
        {"broken attribute", "      <trkpt lat=\"47\" lon=11>\n      </trkpt>\n\n",
         "(Zeile " + line + "): fehlerhaftes Attribut"},
        {"latin-1", "<trkpt lat=\"1\" lon=\"2\"><name>M\xFChle</name></trkpt>\n\n\n",
         "GPX-Datei ist keine gültige UTF-8-Textdatei (Zeile " + line + ")"},
        {"nul byte", std::string("<trkpt lat=\"1\" lon=\"2\">\0</trkpt>\n\n\n", 35),
         "(Zeile " + line + "): unzulässiges Steuerzeichen"},
        {"NUL character reference", "<trkpt lat=\"40&#0;.238615\" lon=\"2\"/>\n\n\n",
         "(Zeile " + line + "): fehlerhafter Zeichenverweis"},
        {"substitute byte", "<trkpt lat=\"1\" lon=\"2\"/>\x1a\n\n\n", "(Zeile " + line + "): unzulässiges Steuerzeichen"},
        {"control byte in text", "<trkpt lat=\"1\" lon=\"2\"><ele>5\x01</ele></trkpt>\n\n\n",
         "(Zeile " + line + "): unzulässiges Steuerzeichen"},
        {"'<' in an attribute", "<trkpt lat=\"1<\" lon=\"2\"/>\n\n\n", "(Zeile " + line + "): fehlerhaftes Attribut"},
    };
    for (const auto& b : bad) {
        write_text(dir / "bad.gpx", with({{late, b.odd}}));
        // Some expected texts are the beginning of the message and others start at the line
        // number, hence the match by substring.
        const std::string msg = error_of(dir / "bad.gpx");
        EXPECT_NE(msg.find(b.expected), std::string::npos) << b.what << ": " << msg;
    }
}

// The prefix g is bound to the GPX namespace, so g:trkpt means the same as a bare trkpt under a
// default namespace. Attributes carry no prefix.
TEST(ParseGpx, PrefixedGpxElementsAreRead) {
    TempDir dir;
    write_text(dir / "p.gpx",
               "<g:gpx xmlns:g=\"http://www.topografix.com/GPX/1/1\"><g:trk><g:name>P</g:name><g:trkseg>"
               "<g:trkpt lat=\"1\" lon=\"2\"><g:ele>3</g:ele></g:trkpt>"
               "<g:trkpt lat=\"1.5\" lon=\"2\"/></g:trkseg></g:trk></g:gpx>");
    const auto t = parse_gpx(dir / "p.gpx");
    ASSERT_EQ(t.points.size(), 2u);
    EXPECT_EQ(t.points[0].ele, 3.0);
    EXPECT_EQ(t.stats.name, "P");
}

TEST(ParseGpx, BadInputsFailWithAClearMessage) {
    TempDir dir;
    const std::string valid = many_points(40);
    // Line of the cut: the truncated file ends inside point 30's lines.
    const std::string truncated = valid.substr(0, valid.find("lat=\"47.003000\"") + 5);
    const size_t truncated_lines = static_cast<size_t>(std::count(truncated.begin(), truncated.end(), '\n')) + 1;
    std::string binary;
    // 131 is odd, so the product runs through all 256 byte values, here twice. Byte 0 is 7, a
    // control character, and byte 1 is 138, a UTF-8 continuation byte without a lead byte; the
    // encoding message is the one that must come out.
    for (int i = 0; i < 512; ++i) binary += static_cast<char>((i * 131 + 7) % 256);

    struct Case {
        const char* name;
        std::string content;  // not written when empty and `missing`
        // This flag alone decides whether the file is written. Empty content without it gives an
        // existing file of 0 bytes, which has a message of its own.
        bool missing;
        std::string expected;  // substring of the message
    } cases[] = {
        {"missing", "", true, "GPX-Datei nicht gefunden: "},
        {"empty", "", false, "GPX-Datei ist leer"},
        {"blank", "  \n\n", false, "GPX-Datei ist kein gültiges XML (Zeile "},
        {"plain text", "Das ist keine GPX-Datei.\n", false, "GPX-Datei ist kein gültiges XML (Zeile "},
        {"truncated", truncated, false,
         "GPX-Datei ist kein gültiges XML (Zeile " + std::to_string(truncated_lines) + "):"},
        {"mismatched tag", gpx_doc("<trk><trkseg>\n<trkpt lat=\"1\" lon=\"2\"></trkseg>\n</trk>"), false,
         "GPX-Datei ist kein gültiges XML (Zeile 4): End-Tag passt nicht"},
        {"binary", binary, false, "GPX-Datei ist keine gültige UTF-8-Textdatei"},
        {"nul bytes", std::string("<gpx>\0\0\0</gpx>", 14), false, "unzulässiges Steuerzeichen"},
        {"latin-1", gpx_doc("<trk><name>M\xFChle</name><trkseg><trkpt lat=\"1\" lon=\"2\"/></trkseg></trk>"), false,
         "GPX-Datei ist keine gültige UTF-8-Textdatei (Zeile 3)"},
        {"only waypoints", gpx_doc("<wpt lat=\"1\" lon=\"2\"/><wpt lat=\"3\" lon=\"4\"/>"), false,
         "GPX enthält keine Trackpunkte"},
        {"only a route", gpx_doc("<rte><rtept lat=\"1\" lon=\"2\"/></rte>"), false, "GPX enthält keine Trackpunkte"},
        {"empty segment", gpx_doc("<trk><trkseg></trkseg></trk>"), false, "GPX enthält keine Trackpunkte"},
        {"other root", "<kml><Placemark/></kml>", false, "Keine GPX-Datei: Wurzelelement <kml>"},
        {"point without lat", many_points(30, 25, "<trkpt lon=\"2\"/>\n"), false,
         "GPX-Trackpunkt ohne gültige Koordinaten (Zeile 80)"},
    };
    for (const auto& c : cases) {
        const auto p = dir / (std::string(c.name) + ".gpx");
        if (!c.missing) write_text(p, c.content);
        const std::string msg = error_of(p);
        EXPECT_NE(msg.find(c.expected), std::string::npos) << c.name << ": " << msg;
    }
}

// Files a conforming XML parser refuses and pugixml alone would read (one
// as wrong numbers: "40&#0;.238615" as 40.0). Each must fail with the line
// and the reason, the same in a short file and deep in a long one, whichever
// way the reader went.
TEST(ParseGpx, MalformedXmlIsNeverReadAsData) {
    struct Fixture {
        const char* file;
        const char* reason;
    } fixtures[] = {
        {"char_ref_nul.gpx", "fehlerhafter Zeichenverweis"},
        {"substitute_byte.gpx", "unzulässiges Steuerzeichen"},
        {"control_in_text.gpx", "unzulässiges Steuerzeichen"},
        {"lt_in_attribute.gpx", "fehlerhaftes Attribut"},
    };
    for (const auto& f : fixtures) {
        EXPECT_EQ(error_of(data_path(std::string("gpx/malformed/") + f.file)),
                  std::string("GPX-Datei ist kein gültiges XML (Zeile 7): ") + f.reason)
            << f.file;
    }

    TempDir dir;
    struct Case {
        const char* what;
        std::string odd;  // replaces one point (3 lines)
        const char* reason;
    } cases[] = {
        {"NUL character reference in a number", "<trkpt lat=\"40&#0;.238615\" lon=\"2\"/>\n\n\n",
         "fehlerhafter Zeichenverweis"},
        {"substitute byte between elements", "<trkpt lat=\"1\" lon=\"2\"/>\x1a\n\n\n", "unzulässiges Steuerzeichen"},
        {"control byte in element text", "<trkpt lat=\"1\" lon=\"2\"><ele>5\x01</ele></trkpt>\n\n\n",
         "unzulässiges Steuerzeichen"},
        {"'<' in an attribute value", "<trkpt lat=\"1<\" lon=\"2\"/>\n\n\n", "fehlerhaftes Attribut"},
        {"attribute given twice", "<trkpt lat=\"1\" lon=\"2\" lat=\"3\"/>\n\n\n", "doppeltes Attribut"},
        {"']]>' in text", "<trkpt lat=\"1\" lon=\"2\"><ele>]]></ele></trkpt>\n\n\n", "fehlerhafter Text"},
        {"undeclared entity", "<trkpt lat=\"1\" lon=\"2\"><name>&nbsp;</name></trkpt>\n\n\n", "unbekannte Entität"},
        {"bare ampersand", "<trkpt lat=\"1\" lon=\"2\"><name>A & B</name></trkpt>\n\n\n", "fehlerhafter Text"},
        {"'--' in a comment", "<trkpt lat=\"1\" lon=\"2\"/><!-- a -- b -->\n\n\n", "fehlerhafter Kommentar"},
        {"U+FFFF", "<trkpt lat=\"1\" lon=\"2\"><name>\xEF\xBF\xBF</name></trkpt>\n\n\n", "unzulässiges Zeichen"},
        {"element name starting with a digit", "<trkpt lat=\"1\" lon=\"2\"><1x/></trkpt>\n\n\n", "unbekanntes Tag"},
    };
    for (const auto& c : cases) {
        for (int n : {30, 10'000}) {
            const int at = n - 5;  // its first line: 4 header lines, 3 a point
            write_text(dir / "bad.gpx", many_points(n, at, c.odd));
            EXPECT_EQ(error_of(dir / "bad.gpx"), "GPX-Datei ist kein gültiges XML (Zeile " +
                                                     std::to_string(4 + 3 * at + 1) + "): " + c.reason)
                << c.what << ", " << n << " points";
        }
    }
    // Content after the root and a reference cut in two by points.
    write_text(dir / "bad.gpx", many_points(3) + "<gpx/>\n");
    EXPECT_EQ(error_of(dir / "bad.gpx"), "GPX-Datei ist kein gültiges XML (Zeile 17): Inhalt nach dem Wurzelelement");
    // A reader that lifts the points out and joins what is left would see a correct &amp; here. In
    // the file as it stands, "&am" runs into a '<' and is broken text.
    write_text(dir / "bad.gpx", gpx_doc("<trk><trkseg>&am" + point_xml(0) + "p;</trkseg></trk>\n"));
    EXPECT_EQ(error_of(dir / "bad.gpx"), "GPX-Datei ist kein gültiges XML (Zeile 3): fehlerhafter Text");
}

// Anything but a regular file is refused at once, without reading it: a
// device would be read until memory runs out, a pipe would block forever.
TEST(ParseGpx, OnlyRegularFilesAreRead) {
    TempDir dir;
    write_text(dir / "real.gpx", many_points(3));
    // A link is judged by its target: this one leads to a regular file and is read, the next leads
    // nowhere and counts as not found.
    std::filesystem::create_symlink(dir / "real.gpx", dir / "link.gpx");
    std::filesystem::create_symlink(dir / "gone.gpx", dir / "dangling.gpx");
    ASSERT_EQ(::mkfifo((dir / "pipe.gpx").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (dir / "sock.gpx").string();
    // The path is copied with its terminating NUL, so it has to be shorter than sun_path. If the
    // temporary folder has too long a path, the test stops here before the copy. bind then creates
    // the socket's entry in the folder.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::filesystem::create_directory(dir / "folder.gpx");

    struct Case {
        std::string path;
        std::string expected;  // message; empty: read
    } cases[] = {
        {"/dev/zero", "GPX-Datei nicht gefunden: /dev/zero"},
        {"/dev/null", "GPX-Datei nicht gefunden: /dev/null"},
        {(dir / "pipe.gpx").string(), "GPX-Datei nicht gefunden: " + (dir / "pipe.gpx").string()},
        {sock_path, "GPX-Datei nicht gefunden: " + sock_path},
        {(dir / "dangling.gpx").string(), "GPX-Datei nicht gefunden: " + (dir / "dangling.gpx").string()},
        {"", "GPX-Datei nicht gefunden: "},
        {(dir / "folder.gpx").string(), "GPX-Datei ist ein Ordner: " + (dir / "folder.gpx").string()},
        {(dir / "link.gpx").string(), ""},
    };
    for (const auto& c : cases) {
        // A reader that blocks or reads on would hang here: give up loudly.
        auto result = std::async(std::launch::async, [&] { return error_of(c.path); });
        // The read runs in a thread of its own so that the test can stop waiting for it after 10
        // s.
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.path << " is still being read";
            // Returning would not help: the destructor of a future from std::async waits for its
            // task, so the test would hang after all. Only ending the process gets out.
            std::abort();
        }
        EXPECT_EQ(result.get(), c.expected.empty() ? "(no error)" : c.expected) << c.path;
    }
    ::close(sock);
}

TEST(ParseGpx, XmlErrorDeepInALongFileNamesItsLine) {
    TempDir dir;
    // Point 9000 (3 lines each after 4 header lines: line 27005) has a broken attribute.
    write_text(dir / "bad.gpx", many_points(10'000, 9000, "      <trkpt lat=\"47\" lon=11>\n      </trkpt>\n"));
    // The replacement has two lines instead of three, but that moves only the lines after it. On
    // failure the file is parsed once more to print the message.
    EXPECT_NE(error_of(dir / "bad.gpx").find("(Zeile 27005): fehlerhaftes Attribut"), std::string::npos)
        << error_of(dir / "bad.gpx");
}

TEST(ParseGpx, ByteOrderMarkIsAccepted) {
    TempDir dir;
    // EF BB BF is the byte order mark in UTF-8. It stands before the XML declaration, which
    // otherwise has to be the very first thing in a document, so the reader must step over it.
    write_text(dir / "bom.gpx", "\xEF\xBB\xBF" + many_points(2));
    EXPECT_EQ(parse_gpx(dir / "bom.gpx").points.size(), 2u);
}

TEST(SensorRegistry, DescribeFieldsOrdersRegistryFirstThenByName) {
    // hr is named twice and comes out once. Keys outside the registry are sorted by character
    // code, so Alpha with its capital comes before alpha.
    const auto f = describe_fields({"zeta", "power", "Alpha", "hr", "alpha", "hr"});
    std::vector<std::string> keys;
    for (const auto& x : f) keys.push_back(x.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"hr", "power", "Alpha", "alpha", "zeta"}));
    EXPECT_EQ(f[1].label, "Leistung");
    EXPECT_EQ(f[1].unit, "W");
    EXPECT_EQ(f[2].label, "Alpha");

    EXPECT_EQ(field_meta("temperature"), (std::pair<std::string, std::string>{"Temperatur", "°C"}));
    EXPECT_EQ(field_meta("core_temp"), (std::pair<std::string, std::string>{"Körpertemp.", "°C"}));
    EXPECT_EQ(field_meta("motor_power"), (std::pair<std::string, std::string>{"Motor-Leistung", "W"}));
    // A key the registry does not know serves as its own label and has an empty unit.
    EXPECT_EQ(field_meta("speed_x"), (std::pair<std::string, std::string>{"speed_x", ""}));
}

TEST(SensorRegistry, SidecarPathAndNameMappings) {
    // The ending .gpx, in capitals or small letters, is replaced, while .fit is kept and extended.
    // b.gpx and b.fit in one folder therefore have separate sidecars.
    EXPECT_EQ(sensor_sidecar_path("/a/b.GPX"), std::filesystem::path("/a/b.sensors.json"));
    EXPECT_EQ(sensor_sidecar_path("/a/b.gpx"), std::filesystem::path("/a/b.sensors.json"));
    EXPECT_EQ(sensor_sidecar_path("/a/b.fit"), std::filesystem::path("/a/b.fit.sensors.json"));
    EXPECT_EQ(channel_for_gpx_extension("powerinwatts"), "power");
    EXPECT_EQ(channel_for_gpx_extension("atemp"), "temperature");
    // Unmapped names are treated differently by source: a GPX extension without a mapping gives no
    // channel, while the FIT field left_pedal_smoothness below keeps its own name as the channel.
    EXPECT_EQ(channel_for_gpx_extension("speed"), std::nullopt);
    EXPECT_EQ(channel_for_fit_field("heart_rate"), "hr");
    EXPECT_EQ(channel_for_fit_field("respiration_rate"), "respiration");
    EXPECT_EQ(channel_for_fit_field("left_pedal_smoothness"), "left_pedal_smoothness");
    EXPECT_EQ(fit_skip_fields().count("enhanced_altitude"), 1u);
}
