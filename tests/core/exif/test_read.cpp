/*
 * Checks what a photo or video yields for capture time, zone, position and camera, whether it is
 * read in process or through the exiftool read daemon. The tests build small files with known
 * tags, or put a JSON reply beside a dummy file for the fake exiftool, and compare the results of
 * the read functions. One rule runs through the cases: a time with a known offset is turned into
 * UTC, and a time without one stays as the camera's clock and is flagged as such. Unusable data
 * gives no value and leaves the other fields intact. The daemon registry and the locator are
 * global, so the fixture's helpers shut the daemons down before they switch the locator.
 */
#include <gtest/gtest.h>

#include "core/exif/exiftool.h"
#include "core/exif/fixtures.h"
#include "core/exif/kinds.h"
#include "core/exif/read.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::exif;
using lt::testing::ExifTags;
using lt::testing::TempDir;

namespace {

// Turns a missing time into "none", so that the tables can state their expectation as plain text.
std::string fmt(std::optional<CaptureTime> t) { return t ? format_capture_time(*t) : "none"; }

class Reading : public ::testing::Test {
protected:
    void TearDown() override {
        ExifToolDaemon::shutdown();
        _set_exiftool_locator({});
    }
    // The shutdown is needed as well as the new locator: a daemon that is already running would go
    // on answering, and the test would not see a machine without exiftool.
    void without_exiftool() {
        ExifToolDaemon::shutdown();
        _set_exiftool_locator([] { return std::optional<fs::path>(); });
    }
    // The fake exiftool answers reads with "<file>.json".
    void with_fake_exiftool() {
        ExifToolDaemon::shutdown();
        fs::path fake = lt::testing::write_fake_exiftool(dir_ / "bin");
        _set_exiftool_locator([fake] { return std::optional<fs::path>(fake); });
    }
    TempDir dir_;
};

// In-process reads try the times in the order original, digitized, DateTime, and the offsets in
// the order original, digitized, plain. An entry that is blank or malformed is passed over like a
// missing one.
const char* DTO = "Exif.Photo.DateTimeOriginal";
const char* DTD = "Exif.Photo.DateTimeDigitized";
const char* DT = "Exif.Image.DateTime";
const char* OTO = "Exif.Photo.OffsetTimeOriginal";
const char* OTD = "Exif.Photo.OffsetTimeDigitized";
const char* OT = "Exif.Photo.OffsetTime";

}  // namespace

TEST_F(Reading, JpegCaptureTimeAndZone) {
    struct Case {
        const char* name;
        ExifTags tags;
        const char* time;
        // Cannot be deduced from a shifted time: "+00:00" changes nothing in the time but still
        // makes the zone known.
        bool tz_known;
    };
    // The offset is subtracted to get UTC: 11:42 at +02:00 gives 09:42, and 11:42 at -03:30 gives
    // 15:12. "Z" is not accepted as an offset tag, so in that case the digitized +01:00 applies
    // and gives 10:42, ahead of the plain +05:00.
    const std::vector<Case> cases = {
        {"offset applied", {{DTO, "2024:08:15 11:42:00"}, {OTO, "+02:00"}}, "2024-08-15T09:42:00", true},
        {"no offset: camera clock", {{DTO, "2024:08:15 11:42:00"}}, "2024-08-15T11:42:00", false},
        {"zero offset is an offset", {{DTO, "2024:08:15 11:42:00"}, {OT, "+00:00"}}, "2024-08-15T11:42:00", true},
        {"blank original falls back to digitized",
         {{DTO, "    :  :     :  :  "}, {DTD, "2024:08:15 10:00:00"}, {DT, "2024:08:15 09:00:00"}},
         "2024-08-15T10:00:00", false},
        {"malformed original and no digitized: DateTime",
         {{DTO, "15.08.2024 11:42"}, {DT, "2024:08:15 09:00:00"}}, "2024-08-15T09:00:00", false},
        {"trailing text does not parse in process",
         {{DTO, "2024:08:15 11:42:00.123"}, {DTD, "2024:08:15 10:00:00"}}, "2024-08-15T10:00:00", false},
        {"original offset wins over the others",
         {{DTO, "2024:08:15 11:42:00"}, {OT, "+05:00"}, {OTO, "-03:30"}}, "2024-08-15T15:12:00", true},
        {"unusable original offset: digitized one",
         {{DTO, "2024:08:15 11:42:00"}, {OTO, "Z"}, {OTD, "+01:00"}, {OT, "+05:00"}}, "2024-08-15T10:42:00", true},
        {"no time at all", {{"Exif.Image.Make", "Canon"}}, "none", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        fs::path p = dir_ / ("t" + std::to_string(i) + ".jpg");
        lt::testing::make_jpeg(p, c.tags);
        auto r = read_datetime_with_tz(p);
        EXPECT_EQ(fmt(r.time), c.time);
        EXPECT_EQ(r.tz_known, c.tz_known);
        // The short form must agree with the full one, including the shift to UTC.
        EXPECT_EQ(fmt(read_datetime(p)), c.time);
    }
}

TEST_F(Reading, JpegAndTiffPositionAndCamera) {
    struct Case {
        const char* name;
        ExifTags tags;
        std::optional<GpsPosition> gps;
    };
    // Degrees, minutes and seconds are fractions: 33 + 30/60 + 36/3600 is 33.51, where
    // 360000/10000 gives the 36 seconds, and the S makes it negative. Likewise 70 + 15/60 with W
    // gives -70.25, and 1234/100 with altitude reference 1, below sea level, gives -12.34.
    // Latitude and longitude both at zero are taken as a position that was never filled in.
    const std::vector<Case> cases = {
        {"south and west, below sea level",
         {{"Exif.GPSInfo.GPSLatitudeRef", "S"}, {"Exif.GPSInfo.GPSLatitude", "33/1 30/1 360000/10000"},
          {"Exif.GPSInfo.GPSLongitudeRef", "W"}, {"Exif.GPSInfo.GPSLongitude", "70/1 15/1 0/1"},
          {"Exif.GPSInfo.GPSAltitudeRef", "1"}, {"Exif.GPSInfo.GPSAltitude", "1234/100"}},
         GpsPosition{-33.51, -70.25, -12.34}},
        {"missing refs mean north and east, no altitude",
         {{"Exif.GPSInfo.GPSLatitude", "47/1 0/1 0/1"}, {"Exif.GPSInfo.GPSLongitude", "11/1 30/1 0/1"}},
         GpsPosition{47.0, 11.5, std::nullopt}},
        {"0/0 is no position",
         {{"Exif.GPSInfo.GPSLatitude", "0/1 0/1 0/1"}, {"Exif.GPSInfo.GPSLongitude", "0/1 0/1 0/1"}}, std::nullopt},
        {"latitude alone is no position", {{"Exif.GPSInfo.GPSLatitude", "47/1 0/1 0/1"}}, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The same tags must give the same answer from both containers.
        for (const char* ext : {".jpg", ".tif"}) {
            const auto& c = cases[i];
            SCOPED_TRACE(std::string(c.name) + ext);
            fs::path p = dir_ / ("g" + std::to_string(i) + ext);
            // A copy, because the camera tags are added for both extensions and must not pile up
            // in the shared case.
            ExifTags tags = c.tags;
            tags.push_back({"Exif.Image.Make", "Canon"});
            tags.push_back({"Exif.Image.Model", "Canon EOS R5"});
            if (std::string(ext) == ".jpg") lt::testing::make_jpeg(p, tags);
            else lt::testing::make_tiff(p, tags);
            auto g = read_gps(p);
            // Has to stop the test on a mismatch, since the lines below dereference the expected
            // position whenever one was read.
            ASSERT_EQ(g.has_value(), c.gps.has_value());
            if (g) {
                EXPECT_NEAR(g->lat, c.gps->lat, 1e-9);
                EXPECT_NEAR(g->lon, c.gps->lon, 1e-9);
                ASSERT_EQ(g->alt.has_value(), c.gps->alt.has_value());
                if (g->alt) {
                    EXPECT_NEAR(*g->alt, *c.gps->alt, 1e-9);
                }
            }
            // The model already begins with the make, so "Canon" is not put in front a second
            // time.
            EXPECT_EQ(read_camera(p), "Canon EOS R5");
        }
    }
}

TEST_F(Reading, ABadGpsTagSpoilsOnlyThePosition) {
    fs::path p = dir_ / "z.jpg";
    // The longitude is fine and the latitude has a zero denominator in its minutes. Half a
    // position is of no use, so both are dropped, while time and camera are still read from the
    // same file.
    lt::testing::make_jpeg(p, {{DTO, "2024:08:15 11:42:00"},
                               {"Exif.Image.Make", "Canon"},
                               {"Exif.GPSInfo.GPSLatitude", "47/1 30/0 0/1"},
                               {"Exif.GPSInfo.GPSLongitude", "11/1 0/1 0/1"}});
    // Created before the read whose message it is to collect.
    lt::testing::ExifLogLines log;
    EXPECT_EQ(read_gps(p), std::nullopt);
    EXPECT_NE(log.text().find("GPS-Daten unbrauchbar"), std::string::npos) << log.text();
    EXPECT_EQ(fmt(read_datetime(p)), "2024-08-15T11:42:00");
    EXPECT_EQ(read_camera(p), "Canon");

    // A thermal camera that writes every GPS fraction as 0/0.
    fs::path infiray = dir_ / "InfiRay.jpg";
    fs::copy_file(lt::testing::data_path("exif/camera/InfiRay.jpg"), infiray);
    EXPECT_EQ(read_gps(infiray), std::nullopt);
    auto t = read_datetime_with_tz(infiray);
    EXPECT_EQ(fmt(t.time), "2023-02-08T12:24:35");
    // The time is present but has no usable offset, so it is reported as the camera's clock.
    EXPECT_FALSE(t.tz_known);
    EXPECT_EQ(read_camera(infiray), "Infisense P2_USB_IR");
}

TEST_F(Reading, UnreadableFilesGiveNoValue) {
    lt::testing::write_text(dir_ / "garbage.jpg", "not a photo at all");
    lt::testing::write_text(dir_ / "garbage.tif", "II*\0garbage");
    lt::testing::write_text(dir_ / "garbage.heic", "");
    lt::testing::write_text(dir_ / "garbage.dng", "nothing");
    lt::testing::write_text(dir_ / "garbage.mp4", "nothing");
    lt::testing::write_text(dir_ / "garbage.txt", "nothing");
    // A directory with a photo's name must not upset the readers either.
    fs::create_directories(dir_ / "folder.jpg");
    // A proper JPEG without tags: having nothing to report looks the same to the caller as being
    // unreadable.
    lt::testing::make_jpeg(dir_ / "plain.jpg");
    // The extensions matter, as they lead to different readers: JPEG, TIFF and HEIF can be read in
    // process, while raw files and videos go through exiftool. None of these routes may let an
    // exception out.
    for (const char* name : {"garbage.jpg", "garbage.tif", "garbage.heic", "garbage.dng", "garbage.mp4",
                             "garbage.txt", "folder.jpg", "missing.jpg", "missing.dng", "plain.jpg"}) {
        SCOPED_TRACE(name);
        fs::path p = dir_ / name;
        EXPECT_EQ(read_datetime(p), std::nullopt);
        auto r = read_datetime_with_tz(p);
        EXPECT_EQ(r.time, std::nullopt);
        EXPECT_FALSE(r.tz_known);
        EXPECT_NO_THROW(EXPECT_EQ(read_gps(p).has_value(), false));
        EXPECT_EQ(read_camera(p), std::nullopt);
    }
}

TEST_F(Reading, HeifThroughLibheif) {
    fs::path p = dir_ / "p.heic";
    // Expected from these tags: 11:42 at -05:00 is 16:42 UTC, 47 + 30/60 is 47.5, 11 + 15/60 with
    // W is -11.25, and 50000/100 is 500 metres.
    lt::testing::make_heic(p, {{DTO, "2024:08:15 11:42:00"},
                               {OTO, "-05:00"},
                               {"Exif.Image.Make", "Apple"},
                               {"Exif.Image.Model", "iPhone 15"},
                               {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                               {"Exif.GPSInfo.GPSLatitude", "47/1 30/1 0/1"},
                               {"Exif.GPSInfo.GPSLongitudeRef", "W"},
                               {"Exif.GPSInfo.GPSLongitude", "11/1 15/1 0/1"},
                               {"Exif.GPSInfo.GPSAltitudeRef", "0"},
                               {"Exif.GPSInfo.GPSAltitude", "50000/100"}});
    // Calls the in-process step directly. Through the public functions, a fallback to exiftool
    // could hide that it had failed.
    auto inproc = _read_heif_in_process(p);
    ASSERT_TRUE(inproc);
    EXPECT_EQ(fmt(inproc->time.time), "2024-08-15T16:42:00");
    auto r = read_datetime_with_tz(p);
    EXPECT_EQ(fmt(r.time), "2024-08-15T16:42:00");
    EXPECT_TRUE(r.tz_known);
    auto g = read_gps(p);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->lat, 47.5, 1e-9);
    // The sign comes from the W reference, as the stored fractions are positive.
    EXPECT_NEAR(g->lon, -11.25, 1e-9);
    EXPECT_NEAR(*g->alt, 500.0, 1e-9);
    EXPECT_EQ(read_camera(p), "Apple iPhone 15");  // from exiftool

    // Without exiftool, time and position still come in process, and the
    // camera from the HEIF's own EXIF block.
    without_exiftool();
    EXPECT_EQ(fmt(read_datetime(p)), "2024-08-15T16:42:00");
    EXPECT_TRUE(read_gps(p));
    EXPECT_EQ(read_camera(p), "Apple iPhone 15");
}

TEST_F(Reading, HeifWithoutExifFallsBackToExiftool) {
    fs::path p = dir_ / "x.heic";
    lt::testing::make_heic(p);
    // No EXIF block means no result at all, which is what sends the public functions on to
    // exiftool.
    EXPECT_FALSE(_read_heif_in_process(p));
    // Writes the values as XMP and leaves the file without EXIF, so that the in-process step still
    // has nothing to find and exiftool has to supply them.
    auto r = lt::platform::run_capture({"exiftool", "-overwrite_original", "-XMP-exif:DateTimeOriginal=2024:08:15 11:42:00+02:00",
                                        "-XMP-exif:GPSLatitude=47.5", "-XMP-exif:GPSLongitude=11.25", p.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    auto t = read_datetime_with_tz(p);
    // 11:42 stays 11:42 and does not become 09:42. Videos are treated differently: there a zone
    // written in DateTimeOriginal is applied, as the table of replies further down shows.
    EXPECT_EQ(fmt(t.time), "2024-08-15T11:42:00");  // a zone in the value itself is no offset tag
    EXPECT_FALSE(t.tz_known);
    EXPECT_TRUE(read_gps(p));
    // With the fallback gone nothing is left, which shows that the values above did come from
    // exiftool.
    without_exiftool();
    EXPECT_EQ(read_datetime(p), std::nullopt);
    EXPECT_EQ(read_gps(p), std::nullopt);
}

TEST_F(Reading, RawThroughTheReadDaemon) {
    fs::path p = dir_ / "r.dng";
    lt::testing::make_dng(p, {"-DateTimeOriginal=2024:08:15 11:42:00", "-OffsetTimeOriginal=+00:00", "-Make=NIKON CORPORATION",
                              "-Model=NIKON Z 6", "-GPSLatitude=12.5", "-GPSLatitudeRef=S", "-GPSLongitude=100.25",
                              "-GPSLongitudeRef=E", "-GPSAltitude=7", "-GPSAltitudeRef=below"});
    auto r = read_datetime_with_tz(p);
    EXPECT_EQ(fmt(r.time), "2024-08-15T11:42:00");
    EXPECT_TRUE(r.tz_known);
    auto g = read_gps(p);
    ASSERT_TRUE(g);
    // The latitude was given as 12.5 with S and the altitude as 7 with "below", so both come back
    // negative.
    EXPECT_NEAR(g->lat, -12.5, 1e-9);
    EXPECT_NEAR(g->lon, 100.25, 1e-9);
    EXPECT_NEAR(*g->alt, -7.0, 1e-9);
    // The make is "NIKON CORPORATION", but it is not put before a model that already begins with
    // NIKON.
    EXPECT_EQ(read_camera(p), "NIKON Z 6");
    MetaRecord m = _exiftool_read_meta(p);
    // Zero minutes is a known zone and must stay distinct from an empty value, or tz_known would
    // be lost for cameras set to UTC.
    EXPECT_EQ(m.tz_minutes, 0);

    without_exiftool();
    EXPECT_EQ(read_datetime(p), std::nullopt);
    EXPECT_FALSE(read_datetime_with_tz(p).tz_known);
    EXPECT_EQ(read_gps(p), std::nullopt);
    EXPECT_EQ(read_camera(p), std::nullopt);
    // The inner readers throw where the public ones above give no value. This lets a caller of the
    // inner ones tell a missing exiftool from a file without tags.
    EXPECT_THROW(_exiftool_read_meta(p), ExifToolMissingError);
    EXPECT_THROW(_exiftool_read_video_meta(p), ExifToolMissingError);
}

TEST_F(Reading, VideoThroughTheReadDaemon) {
    fs::path p = dir_ / "v.mp4";
    lt::testing::make_mp4(p, "2024-08-15T09:42:00Z");
    auto r = read_datetime_with_tz(p);
    // Taken as stored; without an offset tag it counts as camera clock.
    EXPECT_EQ(fmt(r.time), "2024-08-15T09:42:00");
    EXPECT_FALSE(r.tz_known);
    EXPECT_EQ(read_gps(p), std::nullopt);
    // A video made without a creation time. The all-zero date that exiftool reports for it must
    // count as missing, not as a time.
    fs::path bare = dir_ / "bare.mp4";
    lt::testing::make_mp4(bare);
    EXPECT_EQ(read_datetime(bare), std::nullopt);  // 0000:00:00 00:00:00
}

TEST_F(Reading, CaptureTimesOfVideoContainersBesideQuickTime) {
    struct Case {
        const char* file;
        const char* time;
        bool tz_known;
    };
    // Where the file carries a zone, the time is turned into UTC and the zone is known. The AVI
    // date has none, so 11:42:05 is kept as the camera's clock. Both describe one moment if that
    // clock ran at +02:00, since 11:42:05 less two hours is 09:42:05.
    const Case cases[] = {
        {"clip.mkv", "2024-08-15T09:42:05", true},
        {"clip.avi", "2024-08-15T11:42:05", false},
        {"clip.m2ts", "2024-08-15T09:42:05", true},
        {"clip.mts", "2024-08-15T09:42:05", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path p = dir_ / c.file;
        lt::testing::make_dated_video(p);
        auto r = read_datetime_with_tz(p);
        EXPECT_EQ(fmt(r.time), c.time);
        EXPECT_EQ(r.tz_known, c.tz_known);
    }
}

TEST_F(Reading, ExiftoolRepliesAreParsedByTheRules) {
    with_fake_exiftool();
    struct Case {
        const char* name;
        const char* file;
        const char* json;
        const char* time;
        // Minutes east of UTC, so "-05:00" is -300. Empty means unknown, which is not the same as
        // 0.
        std::optional<int> tz;
        // Empty means that the field must be absent. The record may hold a latitude without a
        // longitude, as in "f.mp4". A reference sets the sign and does not flip it: 33.5 with S
        // gives -33.5, and -33.5 with S stays -33.5. In "d.mp4" the third number of the
        // coordinates, 1842, replaces a GPSAltitude of 5, while in "e.mp4" there is no third
        // number and the 5 remains.
        std::optional<double> lat, lon, alt;
        std::optional<std::string> camera;
    };
    // For a video, an offset tag is preferred to the zone in the date: 11:42:05+02:00 with
    // OffsetTime +01:00 gives 10:42:05 and 60 minutes. A video also takes OffsetTime before the
    // digitized offset, so 09:42 with +01:00 and +05:00 becomes 08:42. In "m.mov" CreateDate is
    // used and has no zone, and the zone of the unused DateTimeOriginal must not be borrowed for
    // it.
    const std::vector<Case> cases = {
        {"sub-seconds and zone after the time are ignored", "a.dng",
         R"([{"DateTimeOriginal": "2024:08:15 11:42:00.123+02:00", "OffsetTimeOriginal": "+02:00"}])",
         "2024-08-15T09:42:00", 120, {}, {}, {}, {}},
        {"create date when the original is unusable", "b.dng",
         R"([{"DateTimeOriginal": "0000:00:00 00:00:00", "CreateDate": "2024:08:15 11:42:00", "OffsetTime": "Z", "OffsetTimeDigitized": "-05:00"}])",
         "2024-08-15T16:42:00", -300, {}, {}, {}, {}},
        {"numbers as text, camera from numbers", "c.dng",
         R"([{"GPSLatitude": "47.5", "GPSLongitude": -11.25, "GPSAltitude": 3, "Make": 123, "Model": "X"}])", "none",
         {}, 47.5, -11.25, 3.0, "123 X"},
        {"video coordinates when the GPS tags are missing", "d.mp4",
         R"([{"MediaCreateDate": "2024:08:15 09:42:00", "GPSCoordinates": "47.1 11.5 1842", "GPSAltitude": 5}])",
         "2024-08-15T09:42:00", {}, 47.1, 11.5, 1842.0, {}},
        {"video coordinates without altitude keep GPSAltitude", "e.mp4",
         R"([{"GPSCoordinates": "47.1 11.5", "GPSAltitude": 5}])", "none", {}, 47.1, 11.5, 5.0, {}},
        {"unusable video coordinates leave the position", "f.mp4",
         R"([{"GPSLatitude": 47.0, "GPSCoordinates": "47.1 east 1842"}])", "none", {}, 47.0, {}, {}, {}},
        {"video GPS tags with their direction kept apart", "h.mp4",
         R"([{"GPSLatitude": 33.5, "GPSLatitudeRef": "S", "GPSLongitude": 70.25, "GPSLongitudeRef": "W", "GPSAltitude": 12, "GPSAltitudeRef": 1}])",
         "none", {}, -33.5, -70.25, -12.0, {}},
        {"signed video GPS tags stay signed", "i.mp4",
         R"([{"GPSLatitude": -33.5, "GPSLatitudeRef": "S", "GPSLongitude": 70.25, "GPSLongitudeRef": "E", "GPSAltitude": 12, "GPSAltitudeRef": 0}])",
         "none", {}, -33.5, 70.25, 12.0, {}},
        {"video date with its own zone", "j.m2ts",
         R"([{"DateTimeOriginal": "2024:08:15 11:42:05+02:00"}])", "2024-08-15T09:42:05", 120, {}, {}, {}, {}},
        {"video date in UTC, fractions before the zone", "k.mkv",
         R"([{"DateTimeOriginal": "2024:08:15 09:42:05.250Z"}])", "2024-08-15T09:42:05", 0, {}, {}, {}, {}},
        {"video date without zone is the camera clock", "l.avi",
         R"([{"DateTimeOriginal": "2024:08:15 11:42:05"}])", "2024-08-15T11:42:05", {}, {}, {}, {}, {}},
        {"QuickTime dates come before the original date", "m.mov",
         R"([{"CreateDate": "2024:08:15 09:00:00", "DateTimeOriginal": "2024:08:15 11:42:05+02:00"}])",
         "2024-08-15T09:00:00", {}, {}, {}, {}, {}},
        {"an offset tag comes before the zone of the date", "n.m2ts",
         R"([{"DateTimeOriginal": "2024:08:15 11:42:05+02:00", "OffsetTime": "+01:00"}])", "2024-08-15T10:42:05", 60,
         {}, {}, {}, {}},
        {"unusable video GPS tags give way to the coordinates", "o.mp4",
         R"([{"GPSLatitude": "north", "GPSLongitude": 11, "GPSCoordinates": "47.1 11.5"}])", "none", {}, 47.1, 11.5,
         {}, {}},
        {"video offset applies", "g.mp4",
         R"([{"CreateDate": "2024:08:15 09:42:00", "OffsetTime": "+01:00", "OffsetTimeDigitized": "+05:00"}])",
         "2024-08-15T08:42:00", 60, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = dir_ / c.file;
        // The content is never parsed here, because the fake exiftool answers from the JSON file.
        lt::testing::write_text(p, "x");
        // The ending is added to the whole name, as in "a.dng.json", and does not replace the
        // extension.
        lt::testing::write_text(fs::path(p.string() + ".json"), c.json);
        // Photos and videos follow different rules for dates and positions. With a content of "x",
        // the choice can rest on the file name alone.
        MetaRecord m = is_video(p) ? _exiftool_read_video_meta(p) : _exiftool_read_meta(p);
        EXPECT_EQ(fmt(m.datetime), c.time);
        EXPECT_EQ(m.tz_minutes, c.tz);
        // Compared exactly, since the values come straight from decimal text, apart from a change
        // of sign, and go through no arithmetic with fractions.
        EXPECT_EQ(m.lat, c.lat);
        EXPECT_EQ(m.lon, c.lon);
        EXPECT_EQ(m.alt, c.alt);
        EXPECT_EQ(m.camera, c.camera);
    }
}

TEST_F(Reading, NonNumericExiftoolGpsSpoilsOnlyThePosition) {
    with_fake_exiftool();
    fs::path p = dir_ / "n.dng";
    lt::testing::write_text(p, "x");
    // The latitude is text in degrees and minutes, not a number. The longitude 11 would be usable,
    // but it is dropped along with the latitude, and the date and the make are kept.
    lt::testing::write_text(fs::path(p.string() + ".json"),
                            R"([{"DateTimeOriginal": "2024:08:15 11:42:00", "GPSLatitude": "47 deg 30' N", "GPSLongitude": 11, "Make": "Nikon"}])");
    MetaRecord m = _exiftool_read_meta(p);
    EXPECT_EQ(fmt(m.datetime), "2024-08-15T11:42:00");
    EXPECT_EQ(m.lat, std::nullopt);
    EXPECT_EQ(m.lon, std::nullopt);
    EXPECT_EQ(m.camera, "Nikon");
    // The public functions go through the same reply and must come to the same result: no
    // position, but still a time.
    EXPECT_EQ(read_gps(p), std::nullopt);
    EXPECT_EQ(fmt(read_datetime(p)), "2024-08-15T11:42:00");
}
