#pragma once
// Small media files for the metadata tests, made on the spot: JPEG and TIFF
// by libvips with EXIF tags written by exiv2, HEIC by libheif's encoder
// with an EXIF block, MP4 by ffmpeg, DNG by exiftool; and a fake exiftool
// that speaks the stay-open protocol with replies chosen by the request.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lt::testing {

// exiv2 keys and values in exiv2's text form, e.g.
// {"Exif.Photo.DateTimeOriginal", "2024:08:15 11:42:00"},
// {"Exif.GPSInfo.GPSLatitude", "47/1 30/1 0/1"}.
using ExifTags = std::vector<std::pair<std::string, std::string>>;

void make_jpeg(const std::filesystem::path& path, const ExifTags& tags = {}, int width = 32, int height = 24);
void make_tiff(const std::filesystem::path& path, const ExifTags& tags = {});
void make_heic(const std::filesystem::path& path, const ExifTags& tags = {});
// H.264 MP4 of one second; `creation_time` like "2024-08-15T09:42:00Z".
void make_mp4(const std::filesystem::path& path, const std::optional<std::string>& creation_time = std::nullopt);
// A one-second video whose container holds the capture time 2024-08-15
// 11:42:05 at +02:00 the way cameras write it, by extension: ".mkv" the
// Matroska date (UTC, 09:42:05Z), ".avi" an IDIT chunk (the camera clock,
// 11:42:05, no zone), ".m2ts" and ".mts" AVCHD's MDPM data in the H.264
// stream (11:42:05 with the zone +02:00).
void make_dated_video(const std::filesystem::path& path);
// A TIFF-based DNG: libvips TIFF, DNGVersion and `assignments` such as
// "-DateTimeOriginal=2024:08:15 11:42:00" written by exiftool.
void make_dng(const std::filesystem::path& path, const std::vector<std::string>& assignments = {});

// Writes tags into an existing file with exiv2 (JPEG, TIFF).
void write_tags(const std::filesystem::path& path, const ExifTags& tags);
// One tag of a JPEG or TIFF read with exiv2 ("" when absent).
std::string read_tag(const std::filesystem::path& path, const std::string& key);
// `exiftool -s3 -n -TAG PATH` of the real exiftool.
std::string exiftool_value(const std::filesystem::path& path, const std::string& tag);

// The lines the "lumotrek.exif" logger writes while this object lives.
class ExifLogLines {
public:
    ExifLogLines();
    ~ExifLogLines();
    ExifLogLines(const ExifLogLines&) = delete;
    ExifLogLines& operator=(const ExifLogLines&) = delete;
    // Everything logged so far, one line each.
    std::string text() const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

// Writes an executable fake exiftool into `dir` (named "exiftool") and
// returns its path. Per request it answers by the request's arguments:
//   -fake-echo-n           "req=N" (the request's number)
//   -fake-echo-args        the arguments, one per line
//   -fake-text=TEXT        TEXT, with "\n" turned into line breaks
//   -fake-bytes=K          K bytes "x" without a line break
//   -fake-stderr=K         K bytes on standard error first
//   -fake-marker-of=M      "{readyM}" and "more" before the real marker
//   -fake-die              "partial" and an exit before the marker
//   -fake-hang             sleeps and never answers
// and with nothing else the content of the file "<last argument>.json"
// when there is one, else "[]".
std::filesystem::path write_fake_exiftool(const std::filesystem::path& dir);

}  // namespace lt::testing
