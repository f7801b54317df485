// Photos for the route map: which files are taken, which become pins, and
// where on the track photos belong (by position and by capture time).
#include "core/photos/map_photos.h"

#include <gtest/gtest.h>

#include "core/exif/fixtures.h"
#include "base/error.h"
#include "support/testing.h"

using namespace lt;
namespace fs = std::filesystem;

namespace {

// Each coordinate is three EXIF rationals for degrees, minutes and seconds: "47/1 30/1 0/1" is 47
// + 30/60 = 47.5. The hemispheres are fixed to north and east, so results are positive.
lt::testing::ExifTags gps(const char* lat, const char* lon) {
    return {{"Exif.GPSInfo.GPSLatitudeRef", "N"},
            {"Exif.GPSInfo.GPSLatitude", lat},
            {"Exif.GPSInfo.GPSLongitudeRef", "E"},
            {"Exif.GPSInfo.GPSLongitude", lon}};
}

}  // namespace

TEST(MapPhotos, FolderGivesPinsOfGeotaggedPhotosOnly) {
    lt::testing::TempDir dir;
    lt::testing::make_jpeg(dir / "b_gps.jpg", gps("47/1 30/1 0/1", "11/1 15/1 0/1"));
    lt::testing::make_jpeg(dir / "a_plain.jpg");
    // Carries GPS tags, but 0/0 is treated as no position, so this photo must be skipped and not
    // pinned in the Gulf of Guinea.
    lt::testing::make_jpeg(dir / "c_zero.jpg", gps("0/1 0/1 0/1", "0/1 0/1 0/1"));
    lt::testing::make_mp4(dir / "d.mp4");
    lt::testing::write_text(dir / "e.txt", "not a photo");
    fs::create_directories(dir / "sub");
    lt::testing::make_jpeg(dir / "sub" / "f_gps.jpg", gps("48/1 0/1 0/1", "11/1 0/1 0/1"));

    const Json r = photos::load_photos_with_gps((dir.path()).string());
    ASSERT_EQ(r["photos"].size(), 1u) << r.dump();
    const Json& pin = r["photos"][0];
    EXPECT_EQ(pin["path"], (dir / "b_gps.jpg").string());
    EXPECT_NEAR(pin["lat"].get<double>(), 47.5, 1e-9);
    EXPECT_NEAR(pin["lon"].get<double>(), 11.25, 1e-9);
    EXPECT_EQ(pin["thumb"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
    // Skipped are a_plain.jpg, which has no position, and c_zero.jpg. With the one pin they make
    // the total of 3; the video, the text file and the photo in the subfolder are in none of the
    // counts.
    EXPECT_EQ(r["skipped_count"], 2);
    EXPECT_EQ(r["failed_count"], 0);
    EXPECT_EQ(r["total"], 3);
    EXPECT_FALSE(r.contains("error"));

    // A list mixes files and folders; videos never count, subfolders only
    // when named.
    const auto paths = photos::expand_paths(Json::array(
        {(dir / "d.mp4").string(), (dir / "sub").string(), "", (dir / "a_plain.jpg").string()}));
    // The video and the empty entry drop out, and the rest keeps the order of the list: the
    // folder's photo comes before the file named after it.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], dir / "sub" / "f_gps.jpg");
    EXPECT_EQ(paths[1], dir / "a_plain.jpg");
    // The result is sorted by name, although b_gps.jpg was written first and a directory has no
    // order of its own.
    EXPECT_EQ(photos::list_photos_in_folder(dir.path()),
              (std::vector<std::string>{(dir / "a_plain.jpg").string(), (dir / "b_gps.jpg").string(),
                                        (dir / "c_zero.jpg").string()}));
    EXPECT_THROW(photos::list_photos_in_folder(dir / "e.txt"), lt::Error);
}

TEST(MapPhotos, PositionAnchors) {
    std::vector<std::array<double, 2>> track;
    // 101 points from 11.0 to 11.1 east, so the anchor is the nearest point's index divided by
    // 100.
    for (int i = 0; i <= 100; ++i) track.push_back({11.0 + 0.001 * i, 47.0});
    Json records = Json::parse(R"([
        {"lon": 10.9, "lat": 47.0}, {"lon": 11.2, "lat": 47.01}, {"lon": 11.05, "lat": 47.0},
        {"lat": 47.0}, "not a record"])");
    photos::compute_track_anchors(records, track);
    // 10.9 lies before the start and 11.2 beyond the end, so they stick to the first and last
    // point. 11.05 is nearest to point 50, giving 0.5. A record without a longitude gets 0, and an
    // entry that is no object stays as it was.
    EXPECT_DOUBLE_EQ(records[0]["track_anchor"], 0.0);
    EXPECT_DOUBLE_EQ(records[1]["track_anchor"], 1.0);
    EXPECT_DOUBLE_EQ(records[2]["track_anchor"], 0.5);
    EXPECT_DOUBLE_EQ(records[3]["track_anchor"], 0.0);
    EXPECT_EQ(records[4], "not a record");

    // A track of one point has no length to divide by. The anchor of 1.0 from the first call is
    // overwritten with 0.
    photos::compute_track_anchors(records, {{11.0, 47.0}});
    EXPECT_DOUBLE_EQ(records[1]["track_anchor"], 0.0);
}

TEST(MapPhotos, TimeAnchorsWithinTheWidenedSpan) {
    lt::testing::TempDir dir;
    // 11 points, 10 s apart from 10:00:00 UTC.
    std::vector<std::array<double, 2>> pts;
    for (int i = 0; i < 11; ++i) pts.push_back({11.0 + 0.001 * i, 47.0});
    // The track ends at 10:01:40. The photo at 10:14:00 is 12 min 20 s later and still gets the
    // last point. The one at 10:00:49 is 1 s from point 5 and 9 s from point 4, so it gets 5/10.
    lt::testing::write_track_gpx(dir / "t.gpx", pts, 10);
    struct Case {
        const char* file;
        const char* taken;
        // Empty means that the photo must not appear in the result at all, which is different from
        // an anchor of 0.
        std::optional<double> anchor;
    } cases[] = {
        {"early10.jpg", "2024:06:01 09:50:00", 0.0},   // 10 min before: still the first point
        {"early20.jpg", "2024:06:01 09:40:00", {}},    // 20 min before: left out
        {"mid.jpg", "2024:06:01 10:00:49", 0.5},       // nearest in time: point 5
        {"late.jpg", "2024:06:01 10:14:00", 1.0},
        {"none.jpg", nullptr, {}},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) {
        lt::testing::ExifTags tags;
        // With a null time the tag is not written, so this photo has no capture time to place it
        // by.
        if (c.taken) tags.push_back({"Exif.Photo.DateTimeOriginal", c.taken});
        lt::testing::make_jpeg(dir / c.file, tags);
        paths.push_back((dir / c.file).string());
    }
    const Json anchors = photos::photo_time_anchors(paths, dir / "t.gpx");
    for (const auto& c : cases) {
        const std::string key = (dir / c.file).string();
        if (c.anchor) {
            ASSERT_TRUE(anchors.contains(key)) << c.file << " " << anchors.dump();
            EXPECT_DOUBLE_EQ(anchors[key].get<double>(), *c.anchor) << c.file;
        } else {
            EXPECT_FALSE(anchors.contains(key)) << c.file;
        }
    }
}
