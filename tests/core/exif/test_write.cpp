/*
 * Checks writing GPS positions and capture times into photos and videos themselves. Number and
 * text forms come first, then the placing of the EXIF segment on hand-built JPEG bytes, then whole
 * writes to files in a temporary folder. JPEG is handled in process, while TIFF, DNG and video go
 * through exiftool. Results are read back with exiv2, exiftool or the project's own readers. A
 * position that cannot be written shows as an exception, a capture time that cannot be written as
 * a false result, and tests of both also look at the bytes left behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "core/exif/exiftool.h"
#include "core/exif/fixtures.h"
#include "core/exif/jpeg_exif.h"
#include "core/exif/read.h"
#include "core/exif/write.h"
#include "base/text.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::exif;
using lt::testing::read_tag;
using lt::testing::TempDir;

namespace {

// Fields are UTC. The milliseconds serve to show that fractions of a second are cut off:
// 23:59:59.700 is expected as 23:59:59, not as midnight.
Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// A missing time becomes a text too, so a failed comparison prints it instead of dereferencing an
// empty optional.
std::string fmt(std::optional<CaptureTime> t) { return t ? format_capture_time(*t) : "none"; }

// Joins the three fractions in the form exiv2 prints them, which lets the same notation serve for
// tags read from files.
std::string dms(double v) {
    auto r = _to_dms_rationals(v);
    return std::to_string(r[0].first) + "/" + std::to_string(r[0].second) + " " + std::to_string(r[1].first) + "/" +
           std::to_string(r[1].second) + " " + std::to_string(r[2].first) + "/" + std::to_string(r[2].second);
}

class Writing : public ::testing::Test {
protected:
    void TearDown() override {
        ExifToolDaemon::shutdown();
        // The locator outlives a single test. Without this reset, one that finds no exiftool would
        // stay in force for the tests that follow.
        _set_exiftool_locator({});
    }
    TempDir dir_;
};

// The bytes from the start of scan on: the image data.
std::string image_data(const fs::path& p) {
    // Takes the first FF DA in the file, so the bytes must hold a scan: if none is found, substr
    // throws out_of_range.
    std::string b = lt::read_file(p);
    return b.substr(b.find("\xFF\xDA"));
}

// The directory iterator also returns names that begin with a dot, so hidden temporary copies are
// caught. The order is unspecified, which does not matter where an empty list is expected.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

// ------------------------------------------------------------- value forms

TEST(WriteForms, DmsRationals) {
    // The sign is dropped here, since the hemisphere is stored in a tag of its own. Half a degree
    // gives 30 minutes.
    EXPECT_EQ(dms(-33.5), "33/1 30/1 0/10000");
    // 0.1234567 degrees are 7.407402 minutes, and 0.407402 minutes are 24.44412 seconds, stored as
    // 244441 ten-thousandths.
    EXPECT_EQ(dms(47.1234567), "47/1 7/1 244441/10000");
    EXPECT_EQ(dms(0.0), "0/1 0/1 0/10000");
    // No carry: seconds may round up to a full minute.
    EXPECT_EQ(dms(10 + 59.99999999 / 60), "10/1 59/1 600000/10000");
}

// The text has the fewest digits that read back as the same double, and whole numbers keep a ".0".
// Exponents start below 0.0001 and are in use at 1e16. The sum 0.1 + 0.2 needs 17 digits because
// it is not the double nearest to 0.3.
TEST(WriteForms, ShortestNumberText) {
    const std::pair<double, const char*> cases[] = {
        {47.123456, "47.123456"}, {12.0, "12.0"}, {5e-05, "5e-05"}, {0.0001, "0.0001"}, {0.0, "0.0"},
        {12.345, "12.345"},       {1e16, "1e+16"}, {123456789.5, "123456789.5"}, {0.1 + 0.2, "0.30000000000000004"},
        {1234.0, "1234.0"},       {1.5e-7, "1.5e-07"}};
    for (auto [v, text] : cases) EXPECT_EQ(_float_text(v), text);
}

TEST(WriteForms, ExiftoolGpsArguments) {
    using Args = std::vector<std::string>;
    // Coordinates keep their minus sign although the hemisphere is given as well, while the
    // altitude is passed as a magnitude with "below".
    EXPECT_EQ(_build_gps_write_args(-33.5, -70.25, -12.345, at(2024, 8, 15, 23, 59, 59, 700)),
              (Args{"-GPSLatitude=-33.5", "-GPSLatitudeRef=S", "-GPSLongitude=-70.25", "-GPSLongitudeRef=W",
                    "-GPSAltitude=12.345", "-GPSAltitudeRef=below", "-GPSDateStamp=2024:08:15",
                    "-GPSTimeStamp=23:59:59"}));
    // Zero belongs to the north, the east and above sea level. A given altitude of 0.0 is still
    // written, unlike a missing one.
    EXPECT_EQ(_build_gps_write_args(0.0, 0.0, 0.0, std::nullopt),
              (Args{"-GPSLatitude=0.0", "-GPSLatitudeRef=N", "-GPSLongitude=0.0", "-GPSLongitudeRef=E",
                    "-GPSAltitude=0.0", "-GPSAltitudeRef=above"}));
    // A missing altitude or time adds no argument at all, not an empty one, which exiftool would
    // take as a deletion.
    EXPECT_EQ(_build_gps_write_args(47.123456, 12, std::nullopt, std::nullopt),
              (Args{"-GPSLatitude=47.123456", "-GPSLatitudeRef=N", "-GPSLongitude=12.0", "-GPSLongitudeRef=E"}));
}

TEST(WriteForms, VideoCoordinatesDurationsAndLocalTime) {
    // Latitude has two whole digits and longitude three, both with a sign and four decimals, so
    // 47.1234567 rounds to 47.1235. One step of the last decimal is about 11 m of latitude.
    EXPECT_EQ(_iso6709(47.1234567, 11.5, 1842), "+47.1235+011.5000+1842.000/");
    EXPECT_EQ(_iso6709(-7.5, -70.25, std::nullopt), "-07.5000-070.2500/");
    // Zero takes a plus sign, as the sign is what separates one number from the next.
    EXPECT_EQ(_iso6709(0, 0, -3.5), "+00.0000+000.0000-3.500/");

    EXPECT_EQ(_shift_duration(3725), "1:02:05");
    // The sign is lost in this text, so whoever passes it on has to state the direction
    // separately.
    EXPECT_EQ(_shift_duration(-3725), "1:02:05");
    // Hours run on past a day: 90000 s are 25 hours, not one day and one hour.
    EXPECT_EQ(_shift_duration(90000), "25:00:00");
    EXPECT_EQ(_shift_duration(59), "0:00:59");

    struct Case {
        const char* tz;
        Instant t;
        const char* date;
        const char* offset;
    };
    // The cases cover summer and winter time in one zone, an offset with a half hour, and a date
    // change: 23:30 UTC plus one hour falls on the next day.
    const Case cases[] = {
        {"Europe/Berlin", at(2024, 8, 15, 10, 0, 0), "2024:08:15 12:00:00", "+02:00"},
        {"Europe/Berlin", at(2024, 1, 15, 23, 30, 0), "2024:01:16 00:30:00", "+01:00"},
        {"America/St_Johns", at(2024, 8, 15, 10, 0, 0), "2024:08:15 07:30:00", "-02:30"},
        {"UTC", at(2024, 8, 15, 10, 0, 0), "2024:08:15 10:00:00", "+00:00"},
        // Local mean time of 1890 is +00:53:28: no such offset tag exists.
        {"Europe/Berlin", at(1890, 6, 1, 12, 0, 0), "1890:06:01 12:53:28", "+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        lt::testing::ScopedEnv tz("TZ", c.tz);
        auto [date, offset] = _local_exif_time(c.t);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(offset, c.offset);
    }
}

// ------------------------------------------------------------- JPEG in process

TEST(JpegSegments, WhereTheExifSegmentGoes) {
    const std::string soi = "\xFF\xD8";
    // The two bytes after a marker hold the segment's length, which counts themselves: 2 + 4 for
    // "JFIF" makes 6. The explicit string size is needed because of the zero byte.
    const std::string app0 = std::string("\xFF\xE0\x00\x06JFIF", 8);
    const std::string xmp = std::string("\xFF\xE1\x00\x06http", 8);
    const std::string sos = std::string("\xFF\xDA\x00\x02", 4) + "pixels\xFF\xD9";
    const std::string tiff = std::string("II*\0\x08\0\0\0", 8);
    // The length 0x10 is 2 for itself, 6 for the Exif header and 8 for the TIFF data. The literal
    // is split because E is a hex digit and would otherwise be read as part of the escape.
    const std::string seg = std::string("\xFF\xE1\x00\x10" "Exif\0\0", 10) + tiff;

    // After SOI and the JFIF segment, before anything else.
    EXPECT_EQ(splice_jpeg_exif(soi + app0 + xmp + sos, tiff), soi + app0 + seg + xmp + sos);
    EXPECT_EQ(splice_jpeg_exif(soi + xmp + sos, tiff), soi + seg + xmp + sos);
    // An existing segment is replaced in place; fill bytes before a marker are allowed.
    std::string old = std::string("\xFF\xFF\xE1\x00\x0A" "Exif\0\0ab", 13);
    // The old segment starts with one fill byte FF. The expected result has no such byte, so the
    // fill is replaced together with the segment.
    auto l = _jpeg_exif_layout(soi + app0 + xmp + old + sos);
    EXPECT_TRUE(l.is_jpeg);
    ASSERT_TRUE(l.has_exif);
    EXPECT_EQ(splice_jpeg_exif(soi + app0 + xmp + old + sos, tiff), soi + app0 + xmp + seg + sos);

    EXPECT_FALSE(_jpeg_exif_layout("\x89PNG").is_jpeg);
    EXPECT_FALSE(_jpeg_exif_layout(soi + std::string("\xFF\xE1\x40\x00" "Exif", 8)).is_jpeg);  // cut short
    // The 16-bit length allows 65535 bytes. Less 2 for itself and 6 for the Exif header, that
    // leaves 65527 for TIFF data.
    EXPECT_THROW(splice_jpeg_exif(soi + sos, std::string(70000, 'x')), lt::Error);
}

TEST_F(Writing, JpegGpsTagSetReplacesTheOldGpsBlock) {
    fs::path p = dir_ / "a.jpg";
    lt::testing::make_jpeg(p, {{"Exif.Image.Make", "Canon"},
                               {"Exif.Photo.DateTimeOriginal", "2024:08:15 11:42:00"},
                               {"Exif.GPSInfo.GPSImgDirection", "90/1"},
                               {"Exif.GPSInfo.GPSLatitude", "1/1 0/1 0/1"}});
    std::string pixels = image_data(p);
    // The result counts the GPS tags written: version, two each for latitude, longitude and
    // altitude, then time and date. Without a time it is 7 below, and without an altitude 5.
    EXPECT_EQ(_write_gps_jpeg(p, -33.5, 151.25, -12.345, at(2024, 8, 15, 23, 59, 59, 700)), 9);
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSVersionID"), "2 3 0 0");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSLatitudeRef"), "S");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSLatitude"), "33/1 30/1 0/10000");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSLongitudeRef"), "E");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSLongitude"), "151/1 15/1 0/10000");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSAltitudeRef"), "1");
    // 12.345 m are 1234.5 hundredths, kept as 1234. The value has no sign; reference 1 says it
    // lies below sea level.
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSAltitude"), "1234/100");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSTimeStamp"), "23/1 59/1 59/1");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSDateStamp"), "2024:08:15");
    // This tag was in the file before. It is gone because the GPS block is replaced as a whole,
    // not merged.
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSImgDirection"), "");
    // Everything else stays, the image data byte for byte.
    EXPECT_EQ(read_tag(p, "Exif.Image.Make"), "Canon");
    EXPECT_EQ(read_tag(p, "Exif.Photo.DateTimeOriginal"), "2024:08:15 11:42:00");
    EXPECT_EQ(image_data(p), pixels);

    // The same file is written again with less each time, so a time stamp or altitude left over
    // from the write before would show.
    EXPECT_EQ(_write_gps_jpeg(p, 0.0, 0.0, 0.0, std::nullopt), 7);
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSLatitudeRef"), "N");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSLongitudeRef"), "E");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSAltitudeRef"), "0");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSTimeStamp"), "");
    EXPECT_EQ(_write_gps_jpeg(p, 47, 11, std::nullopt, std::nullopt), 5);
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSAltitude"), "");
}

TEST_F(Writing, JpegWithoutOrWithBrokenExifGetsAFreshBlock) {
    fs::path none = dir_ / "none.jpg";
    lt::testing::make_jpeg(none);
    // Makes sure the fixture wrote no EXIF segment, without which the check after the write would
    // prove nothing.
    ASSERT_FALSE(_jpeg_exif_layout(lt::read_file(none)).has_exif);
    std::string pixels = image_data(none);
    write_gps(none, 47.5, 11.25);
    EXPECT_TRUE(_jpeg_exif_layout(lt::read_file(none)).has_exif);
    EXPECT_EQ(image_data(none), pixels);
    EXPECT_NEAR(read_gps(none)->lat, 47.5, 1e-9);

    // An EXIF segment whose TIFF data are garbage.
    fs::path broken = dir_ / "broken.jpg";
    lt::testing::make_jpeg(broken);
    std::string bytes = lt::read_file(broken);
    std::string junk = std::string("Exif\0\0", 6) + "XX not a TIFF header at all";
    // The length is built from a zero high byte and one low byte, so junk must stay below 254
    // bytes. Here it has 33, which gives 35.
    std::string seg = "\xFF\xE1" + std::string(1, '\0') + std::string(1, static_cast<char>(junk.size() + 2)) + junk;
    // The two bytes kept in front are the SOI marker, which has to stay first in a JPEG.
    lt::testing::write_text(broken, bytes.substr(0, 2) + seg + bytes.substr(2));
    EXPECT_EQ(read_datetime(broken), std::nullopt);
    write_gps(broken, -1.5, -2.5, 3.0);
    auto g = read_gps(broken);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->lat, -1.5, 1e-9);
    EXPECT_NEAR(g->lon, -2.5, 1e-9);
    EXPECT_NEAR(*g->alt, 3.0, 1e-9);
}

// EXIF data the in-place editor cannot open: IFD0 claims more entries than
// the segment holds. exiftool refuses such a file too, so the position goes
// into what exiv2 makes of the data.
TEST_F(Writing, JpegWithATruncatedIfd0StillGetsItsPosition) {
    fs::path p = dir_ / "cut.jpg";
    lt::testing::make_jpeg(p, {{"Exif.Image.Make", "Canon"}, {"Exif.Photo.DateTimeOriginal", "2024:08:15 11:42:00"}});
    std::string bytes = lt::read_file(p);
    const JpegExifLayout l = _jpeg_exif_layout(bytes);
    ASSERT_TRUE(l.has_exif);
    // The change below relies on little-endian data, where the low byte of the count comes first.
    // In big-endian data the same byte would be the high one.
    ASSERT_EQ(bytes.substr(l.tiff_begin, 2), "II");
    // The count becomes at least 64. At 12 bytes an entry that is 768 bytes, more than the segment
    // has.
    bytes[l.tiff_begin + 8] = static_cast<char>(0x40);  // IFD0 at 8: its entry count
    lt::testing::write_text(p, bytes);
    const std::string pixels = image_data(p);

    // The position alone would not tell which way it was written, so the log must show both the
    // attempt with exiftool and the rearranging that followed.
    lt::testing::ExifLogLines log;
    write_gps(p, -12.5, 130.25);
    EXPECT_NE(log.text().find("exiftool schreibt"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("neu angeordnet"), std::string::npos) << log.text();
    auto g = read_gps(p);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->lat, -12.5, 1e-9);
    EXPECT_NEAR(g->lon, 130.25, 1e-9);
    EXPECT_EQ(image_data(p), pixels);
}

TEST_F(Writing, JpegWhoseExifWouldOutgrowItsSegmentIsLeftAlone) {
    fs::path p = dir_ / "full.jpg";
    // Of the 65527 bytes a segment can give to TIFF data, 127 remain for everything else. The GPS
    // directory with 9 entries takes 2 + 9 * 12 + 4 = 114, and its coordinates, altitude and time
    // another 80, so it cannot fit.
    lt::testing::make_jpeg(p, {{"Exif.Photo.UserComment", std::string(65400, 'x')}});
    const std::string before = lt::read_file(p);
    try {
        write_gps(p, 47, 11, 500.0, at(2024, 8, 15, 10, 0, 0));
        FAIL() << "no error";
    } catch (const ExifWriteError& e) {
        EXPECT_NE(std::string(e.what()).find("zu groß"), std::string::npos) << e.what();
    }
    EXPECT_EQ(lt::read_file(p), before);
}

// A write killed before its rename leaves its fresh copy in the photo
// folder; the next write into the folder removes it.
TEST_F(Writing, CopiesLeftByKilledWritesGoAtTheNextWrite) {
    fs::path p = dir_ / "a.jpg";
    lt::testing::make_jpeg(p);
    // The child ends at once and is waited for, which yields a process id that was real but
    // belongs to no running process.
    const pid_t killed = ::fork();
    if (killed == 0) ::_exit(0);
    ::waitpid(killed, nullptr, 0);
    // The copy belongs to another photo, b.jpg, so its removal shows that the sweep covers the
    // folder and not just the file being written.
    const fs::path left = dir_ / (".b.jpg.lt-" + std::to_string(killed) + "-Xy12Zw");
    lt::testing::write_text(left, std::string(4096, 'x'));
    write_gps(p, 47, 11);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(leftovers(dir_.path(), "a.jpg"), std::vector<std::string>{});
}

TEST_F(Writing, JpegThatIsNoJpegFailsClearly) {
    fs::path p = dir_ / "text.jpg";
    lt::testing::write_text(p, "hello");
    // The extension says JPEG, but the content has no SOI marker. The position write throws, the
    // two time functions below report false, and none of them may alter the file or leave a copy.
    EXPECT_THROW(write_gps(p, 1, 2), ExifWriteError);
    EXPECT_EQ(lt::read_file(p), "hello");
    EXPECT_FALSE(set_datetime(p, at(2024, 8, 15, 10, 0, 0)));
    EXPECT_FALSE(shift_datetime(p, 60));
    EXPECT_EQ(leftovers(dir_.path(), "text.jpg"), std::vector<std::string>{});
}

TEST_F(Writing, JpegKeepsPermissionBits) {
    fs::path p = dir_ / "perm.jpg";
    lt::testing::make_jpeg(p);
    // The photo is replaced by a fresh copy, which must take over the mode. 0640 differs from both
    // 0600 and 0644, the usual modes of new files, so a default cannot pass for the kept one.
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    write_gps(p, 47, 11);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(set_datetime(p, at(2024, 8, 15, 10, 0, 0)));
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Writing, JpegWriteFailingMidwayLeavesTheOriginalUntouched) {
    fs::path p = dir_ / "big.jpg";
    lt::testing::make_jpeg(p, {{"Exif.Image.Make", "Canon"}, {"Exif.Photo.DateTimeOriginal", "2024:08:15 11:42:00"}},
                           600, 400);
    std::string before = lt::read_file(p);
    ASSERT_GT(before.size(), 4096u);
    // A file-size limit below the photo's size: the new file fills up
    // halfway, as on a full disk.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered, since an ordinary user could not raise the hard one again.
    small.rlim_cur = before.size() / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Results are collected in variables and checked once the limit is back. An ASSERT in between
    // would return early and leave the small limit to later tests.
    bool threw = false;
    std::string message;
    try {
        write_gps(p, 47, 11, 500.0);
    } catch (const ExifWriteError& e) {
        threw = true;
        message = e.what();
    }
    bool dt = set_datetime(p, at(2024, 8, 15, 10, 0, 0));
    bool sh = shift_datetime(p, 3600);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(threw);
    EXPECT_NE(message.find("big.jpg"), std::string::npos) << message;
    EXPECT_FALSE(dt);
    EXPECT_FALSE(sh);
    EXPECT_EQ(lt::read_file(p), before);
    EXPECT_EQ(leftovers(dir_.path(), "big.jpg"), std::vector<std::string>{});
}

TEST_F(Writing, JpegCaptureTimes) {
    // Fixed so that the local times and the +02:00 expected below hold on any machine.
    lt::testing::ScopedEnv tz("TZ", "Europe/Berlin");
    fs::path p = dir_ / "t.jpg";
    lt::testing::make_jpeg(p, {{"Exif.Photo.DateTimeOriginal", "2024:08:15 11:42:00"},
                               {"Exif.Photo.DateTimeDigitized", "2024:08:15 11:42:00"},
                               {"Exif.Image.DateTime", "bad value"},
                               {"Exif.Photo.OffsetTimeOriginal", "+09:00"}});
    // The shift is rounded to whole seconds: -3725.4 becomes -3725, or 1 h 2 min 5 s, and 11:42:00
    // turns into 10:39:55.
    EXPECT_TRUE(shift_datetime(p, -3725.4));
    EXPECT_EQ(read_tag(p, "Exif.Photo.DateTimeOriginal"), "2024:08:15 10:39:55");
    EXPECT_EQ(read_tag(p, "Exif.Photo.DateTimeDigitized"), "2024:08:15 10:39:55");
    // A date that cannot be parsed is left as it is and does not make the shift fail.
    EXPECT_EQ(read_tag(p, "Exif.Image.DateTime"), "bad value");
    EXPECT_EQ(read_tag(p, "Exif.Photo.OffsetTimeOriginal"), "+09:00");
    // Both shifts below round to zero. They count as successes and must leave the file identical
    // to these bytes.
    std::string bytes = lt::read_file(p);
    EXPECT_TRUE(shift_datetime(p, 0.4));
    EXPECT_TRUE(shift_datetime(p, -0.5));  // ties to even: 0
    EXPECT_EQ(lt::read_file(p), bytes);

    // Unlike a shift, setting writes all three dates and their offsets, so the unreadable date and
    // the +09:00 are replaced. 10:00 UTC is 12:00 in Berlin in August.
    EXPECT_TRUE(set_datetime(p, at(2024, 8, 15, 10, 0, 0)));
    for (const char* key : {"Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized", "Exif.Image.DateTime"})
        EXPECT_EQ(read_tag(p, key), "2024:08:15 12:00:00") << key;
    for (const char* key : {"Exif.Photo.OffsetTimeOriginal", "Exif.Photo.OffsetTimeDigitized", "Exif.Photo.OffsetTime"})
        EXPECT_EQ(read_tag(p, key), "+02:00") << key;
    auto r = read_datetime_with_tz(p);
    EXPECT_EQ(fmt(r.time), "2024-08-15T10:00:00");
    EXPECT_TRUE(r.tz_known);
    // With no time to set there is nothing to write, and that is reported as false.
    EXPECT_FALSE(set_datetime(p, std::nullopt));
}

TEST_F(Writing, OtherImageFormatsInProcess) {
    fs::path p = dir_ / "a.png";
    auto r = lt::platform::run_capture({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=16x16",
                                        "-frames:v", "1", p.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    write_gps(p, 47.5, -11.5, 100.0);
    // Anything else has no GPS reading; exiv2 shows what was written.
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSLongitudeRef"), "W");
    EXPECT_EQ(read_tag(p, "Exif.GPSInfo.GPSLatitude"), "47/1 30/1 0/10000");
    // PNG takes a position but no capture time, so both time functions report false for the file
    // just written.
    EXPECT_FALSE(set_datetime(p, at(2024, 8, 15, 10, 0, 0)));
    EXPECT_FALSE(shift_datetime(p, 10));
}

// ------------------------------------------------------------- through exiftool

TEST_F(Writing, ExiftoolRefusalsAndMissingExiftool) {
    // A TIFF goes to exiftool, whose refusal must arrive as an ExifWriteError. The message prefix
    // differs between photos and videos, hence the second file below.
    fs::path tif = dir_ / "broken.tif";
    lt::testing::write_text(tif, "not a tiff");
    try {
        write_gps(tif, 1, 2);
        FAIL() << "no error";
    } catch (const ExifWriteError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("exiftool fehlgeschlagen: ")) << e.what();
    }
    fs::path mp4 = dir_ / "broken.mp4";
    lt::testing::write_text(mp4, "not a video");
    try {
        write_gps(mp4, 1, 2);
        FAIL() << "no error";
    } catch (const ExifWriteError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("exiftool fehlgeschlagen (video): ")) << e.what();
    }

    fs::path good = dir_ / "good.tif";
    lt::testing::make_tiff(good);
    // Stopped before the locator is swapped, so that the next write has to look for exiftool again
    // instead of using a process already running.
    ExifToolDaemon::shutdown();
    _set_exiftool_locator([] { return std::optional<fs::path>(); });
    EXPECT_THROW(write_gps(good, 1, 2), ExifToolMissingError);
    // A missing exiftool reaches the caller as an exception for positions only; for capture times
    // it is a plain false.
    EXPECT_FALSE(set_datetime(good, at(2024, 8, 15, 10, 0, 0)));
    EXPECT_FALSE(shift_datetime(good, 60));
    // JPEG needs no exiftool.
    fs::path jpg = dir_ / "j.jpg";
    lt::testing::make_jpeg(jpg);
    EXPECT_NO_THROW(write_gps(jpg, 1, 2));
}

TEST_F(Writing, ShiftThroughExiftool) {
    fs::path p = dir_ / "s.dng";
    lt::testing::make_dng(p, {"-DateTimeOriginal=2024:08:15 11:42:00", "-CreateDate=2024:08:15 11:42:00"});
    EXPECT_TRUE(shift_datetime(p, -3725));
    EXPECT_EQ(lt::testing::exiftool_value(p, "DateTimeOriginal"), "2024:08:15 10:39:55");
    EXPECT_EQ(lt::testing::exiftool_value(p, "CreateDate"), "2024:08:15 10:39:55");
    // 90000 s are 25 hours, so the shift also has to carry into the date: 10:39:55 on the 15th
    // becomes 11:39:55 on the 16th.
    EXPECT_TRUE(shift_datetime(p, 90000));
    EXPECT_EQ(lt::testing::exiftool_value(p, "DateTimeOriginal"), "2024:08:16 11:39:55");
    fs::path v = dir_ / "v.mp4";
    lt::testing::make_mp4(v, "2024-08-15T09:42:00Z");
    // Capture times of videos are not changed in either way, although exiftool is available here.
    EXPECT_FALSE(shift_datetime(v, 60));
    EXPECT_FALSE(set_datetime(v, at(2024, 8, 15, 10, 0, 0)));
}

// ------------------------------------------------------------- round trips

TEST_F(Writing, RoundTripsForEveryKind) {
    // A zone other than UTC, so that mixing up local time and UTC would show as a difference of
    // four hours in August.
    lt::testing::ScopedEnv tz("TZ", "America/New_York");
    struct Case {
        const char* file;
        std::function<void(const fs::path&)> make;
        bool photo;
    };
    // Each maker puts in a date that is not the one set later, so an old value left in place would
    // be noticed.
    const std::vector<Case> cases = {
        {"r.jpg", [](const fs::path& p) { lt::testing::make_jpeg(p, {{"Exif.Photo.DateTimeOriginal", "2020:01:01 00:00:00"}}); }, true},
        {"r.tif", [](const fs::path& p) { lt::testing::make_tiff(p, {{"Exif.Photo.DateTimeOriginal", "2020:01:01 00:00:00"}}); }, true},
        {"r.heic", [](const fs::path& p) { lt::testing::make_heic(p, {{"Exif.Photo.DateTimeOriginal", "2020:01:01 00:00:00"}}); }, true},
        {"r.dng", [](const fs::path& p) { lt::testing::make_dng(p, {"-DateTimeOriginal=2020:01:01 00:00:00"}); }, true},
        {"r.mp4", [](const fs::path& p) { lt::testing::make_mp4(p, "2024-08-15T09:42:00Z"); }, false},
    };
    struct Pos {
        double lat, lon;
        std::optional<double> alt;
    };
    // Written one after another into the same file, so each has to replace the last one, signs
    // included. The second longitude is so small that its shortest text has an exponent,
    // -1.23e-05.
    const Pos positions[] = {{-33.856789123, 151.215123456, -12.5}, {47.0000004, -0.0000123, 1842.25}, {1.5, 2.5, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path p = dir_ / c.file;
        c.make(p);
        for (const auto& pos : positions) {
            write_gps(p, pos.lat, pos.lon, pos.alt, at(2024, 8, 15, 23, 59, 59, 700));
            auto g = read_gps(p);
            ASSERT_TRUE(g);
            // The tolerance is finer than four decimals: -33.856789123 cut to -33.8568 would be
            // off by 0.00001 and fail.
            EXPECT_NEAR(g->lat, pos.lat, 1e-6);
            EXPECT_NEAR(g->lon, pos.lon, 1e-6);
            if (pos.alt) {
                ASSERT_TRUE(g->alt);
                // One hundredth of a metre, the step in which the JPEG writer stores altitudes.
                EXPECT_NEAR(*g->alt, *pos.alt, 0.01);
            }
        }
        if (c.photo) {
            EXPECT_EQ(lt::testing::exiftool_value(p, "GPSDateStamp"), "2024:08:15");
            EXPECT_EQ(lt::testing::exiftool_value(p, "GPSTimeStamp"), "23:59:59");
            // The instant comes back as UTC, whatever the local zone.
            EXPECT_TRUE(set_datetime(p, at(2024, 8, 15, 10, 0, 0)));
            auto r = read_datetime_with_tz(p);
            EXPECT_EQ(fmt(r.time), "2024-08-15T10:00:00");
            EXPECT_TRUE(r.tz_known);
            // The file holds 06:00 local time with this offset, which together give back 10:00
            // UTC.
            EXPECT_EQ(lt::testing::exiftool_value(p, "OffsetTimeOriginal"), "-04:00");
        } else {
            // Videos never get a GPS time stamp; both coordinate entries are set.
            EXPECT_EQ(lt::testing::exiftool_value(p, "GPSDateStamp"), "");
            // This is the last entry of positions, which has no altitude, so two numbers are
            // expected here and not three.
            EXPECT_EQ(lt::testing::exiftool_value(p, "Keys:GPSCoordinates"), "1.5 2.5");
            EXPECT_NE(lt::testing::exiftool_value(p, "UserData:GPSCoordinates"), "");
            // Programs reading the XMP tags see the same hemisphere.
            write_gps(p, -33.5, -70.25, -12.0);
            EXPECT_EQ(lt::testing::exiftool_value(p, "XMP:GPSLatitude"), "-33.5");
            EXPECT_EQ(lt::testing::exiftool_value(p, "XMP:GPSLongitude"), "-70.25");
            EXPECT_EQ(lt::testing::exiftool_value(p, "XMP:GPSAltitudeRef"), "1");
            // The creation time from make_mp4 is still there after four position writes.
            EXPECT_EQ(fmt(read_datetime(p)), "2024-08-15T09:42:00");
        }
    }
}
