// Real camera files (tests/data/exif/camera, from the ExifTool test set,
// licence in its README): a position written into each keeps every other
// tag, and every kind of GPS tag the writers produce reads back with its
// hemisphere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "core/exif/exiftool.h"
#include "core/exif/fixtures.h"
#include "core/exif/jpeg_exif.h"
#include "core/exif/kinds.h"
#include "core/exif/read.h"
#include "core/exif/write.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::exif;
using lt::Json;
using lt::testing::TempDir;

namespace {

fs::path camera_dir() { return lt::testing::data_path("exif/camera"); }

std::vector<fs::path> camera_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(camera_dir()))
        if (is_media(e.path())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

fs::path copy_into(const TempDir& dir, const fs::path& from) {
    fs::path to = dir / from.filename().string();
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
    return to;
}

Json exiftool_json(const fs::path& p, std::vector<std::string> args) {
    args.insert(args.begin(), "exiftool");
    args.push_back("-j");
    args.push_back(p.string());
    auto r = lt::platform::run_capture(args);
    Json j = Json::parse(r.out.empty() ? std::string("[{}]") : r.out);
    return j.is_array() && !j.empty() ? j[0] : Json::object();
}

using Tags = std::map<std::string, Json>;

// Every tag exiftool finds, binary values included ("base64:..."), keyed
// by location and name ("Canon:Copy1:FocalLength" for a second instance).
// The file's own facts (name, size, dates) and the exiftool version are no
// metadata of the photo.
Tags all_tags(const fs::path& p) {
    Tags out;
    const Json tags = exiftool_json(p, {"-a", "-G1:4", "-b"});
    for (const auto& [key, value] : tags.items()) {
        if (key == "SourceFile" || key.starts_with("System:") || key == "ExifTool:ExifToolVersion") continue;
        out[key] = value;
    }
    return out;
}

std::string name_of(const std::string& key) { return key.substr(key.rfind(':') + 1); }

// The tags a position write replaces: the GPS IFD as a whole (that is the
// in-process write's contract), XMP's GPS values, what exiftool derives
// from them, and the stamp of the program that wrote the XMP packet last
// (exiftool renews it whenever it writes XMP).
bool position_tag(const std::string& key) {
    const std::string group = key.substr(0, key.find(':'));
    const std::string name = name_of(key);
    return group == "GPS" || ((group.starts_with("XMP") || group == "Composite") && name.starts_with("GPS")) ||
           key == "XMP-x:XMPToolkit";
}

// Where a tag locates a block of data in the file, the tag that gives its
// length: exiftool may move such blocks when it rewrites a RAW file.
const std::pair<const char*, const char*> kBlockTags[] = {
    {"StripOffsets", "StripByteCounts"},       {"PreviewImageStart", "PreviewImageLength"},
    {"JpgFromRawStart", "JpgFromRawLength"},   {"ThumbnailOffset", "ThumbnailLength"},
    {"OtherImageStart", "OtherImageLength"},   {"MediaDataOffset", "MediaDataSize"}};

std::vector<uint64_t> numbers(const Json& v) {
    std::vector<uint64_t> out;
    if (v.is_number_unsigned()) return {v.get<uint64_t>()};
    if (!v.is_string()) return out;
    std::istringstream in(v.get<std::string>());
    for (uint64_t n; in >> n;) out.push_back(n);
    return out;
}

// The bytes a block tag locates, in order; nullopt when the tags do not
// describe blocks inside the file.
std::optional<std::string> block_bytes(const std::string& file, const Tags& tags, const std::string& key) {
    for (const auto& [start, length] : kBlockTags) {
        if (name_of(key) != start) continue;
        auto len = tags.find(key.substr(0, key.rfind(':') + 1) + length);
        if (len == tags.end()) return std::nullopt;
        auto offs = numbers(tags.at(key)), lens = numbers(len->second);
        if (offs.empty() || offs.size() != lens.size()) return std::nullopt;
        std::string out;
        for (size_t i = 0; i < offs.size(); ++i) {
            if (offs[i] + lens[i] > file.size()) return std::nullopt;
            out += file.substr(offs[i], lens[i]);
        }
        return out;
    }
    return std::nullopt;
}

struct TagDiff {
    std::vector<std::string> lost, changed, added, moved;
};

// `moved` are block tags whose blocks hold the same bytes at their new place.
// Tags `written` tells are the write's own and not compared.
TagDiff compare(const fs::path& before_file, const Tags& before, const fs::path& after_file, const Tags& after,
                const std::function<bool(const std::string&)>& written = position_tag) {
    const std::string old_bytes = lt::read_file(before_file), new_bytes = lt::read_file(after_file);
    TagDiff d;
    for (const auto& [k, v] : before) {
        if (written(k)) continue;
        auto it = after.find(k);
        if (it == after.end()) {
            d.lost.push_back(k);
        } else if (it->second != v) {
            auto was = block_bytes(old_bytes, before, k), is = block_bytes(new_bytes, after, k);
            if (was && is && *was == *is) d.moved.push_back(k + ": " + v.dump() + " -> " + it->second.dump());
            else d.changed.push_back(k + ": " + v.dump() + " -> " + it->second.dump());
        }
    }
    for (const auto& [k, v] : after)
        if (!written(k) && !before.count(k)) d.added.push_back(k + ": " + v.dump());
    return d;
}

// A JPEG file without its EXIF segment: every other segment and the image
// data, which an EXIF write must leave byte for byte.
std::string without_exif(const fs::path& p) {
    const std::string b = lt::read_file(p);
    const JpegExifLayout l = _jpeg_exif_layout(b);
    if (!l.has_exif) return b;
    return b.substr(0, l.segment_begin) + b.substr(l.segment_end);
}

Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

class CameraFiles : public ::testing::Test {
protected:
    void TearDown() override { ExifToolDaemon::shutdown(); }
    TempDir dir_;
};

}  // namespace

TEST_F(CameraFiles, PositionWriteKeepsEveryOtherTag) {
    const double lat = -46.5078, lon = -11.2602, alt = 1234.5;
    std::printf("%-18s %5s %7s %5s %5s  %s\n", "file", "lost", "changed", "added", "moved", "position read back");
    for (const fs::path& original : camera_files()) {
        const std::string name = original.filename().string();
        SCOPED_TRACE(name);
        const fs::path p = copy_into(dir_, original);
        const Tags before = all_tags(p);
        std::optional<GpsPosition> g;
        std::string failure;
        try {
            write_gps(p, lat, lon, alt, at(2024, 8, 15, 9, 42, 0));
            g = read_gps(p);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        const TagDiff d = compare(original, before, p, all_tags(p));
        char pos[96] = "none";
        if (g) std::snprintf(pos, sizeof pos, "%.6f, %.6f, %.1f m", g->lat, g->lon, g->alt.value_or(NAN));
        std::printf("%-18s %5zu %7zu %5zu %5zu  %s\n", name.c_str(), d.lost.size(), d.changed.size(), d.added.size(),
                    d.moved.size(), failure.empty() ? pos : ("Fehler: " + failure).c_str());
        for (const auto& m : d.moved) std::printf("%18s moved with its data: %s\n", "", m.c_str());

        EXPECT_EQ(failure, "");
        EXPECT_EQ(d.lost, std::vector<std::string>{});
        EXPECT_EQ(d.changed, std::vector<std::string>{});
        EXPECT_EQ(d.added, std::vector<std::string>{});
        ASSERT_TRUE(g);
        EXPECT_NEAR(g->lat, lat, 1e-6);
        EXPECT_NEAR(g->lon, lon, 1e-6);
        ASSERT_TRUE(g->alt);
        EXPECT_NEAR(*g->alt, alt, 0.01);
        if (is_jpeg_like(p)) {
            // In process nothing but the EXIF segment changes, and nothing moves.
            EXPECT_EQ(d.moved, std::vector<std::string>{});
            EXPECT_TRUE(without_exif(p) == without_exif(original));
        }
    }
}

TEST_F(CameraFiles, EveryWrittenKindKeepsTheHemisphere) {
    enum Where { exif = 1, xmp = 2, quicktime = 4 };
    struct Case {
        const char* file;
        std::function<void(const fs::path&)> make;
        int where;  // the kinds of GPS tags the write leaves in the file
    };
    auto camera = [](const char* name) {
        return [name](const fs::path& p) { fs::copy_file(camera_dir() / name, p); };
    };
    const Case cases[] = {
        {"in_process.jpg", [](const fs::path& p) { lt::testing::make_jpeg(p); }, exif},
        {"exiftool.tif", [](const fs::path& p) { lt::testing::make_tiff(p); }, exif},
        {"Nikon.nef", camera("Nikon.nef"), exif},
        {"CanonRaw.cr3", camera("CanonRaw.cr3"), exif | xmp},
        {"CanonRaw.crw", camera("CanonRaw.crw"), xmp},
        {"video.mp4", [](const fs::path& p) { lt::testing::make_mp4(p); }, xmp | quicktime},
    };
    const std::pair<double, double> quadrants[] = {{46.5078, 11.2602}, {-46.5078, 11.2602}, {46.5078, -11.2602}, {-46.5078, -11.2602}};
    for (const auto& c : cases) {
        const fs::path p = dir_ / c.file;
        c.make(p);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        for (const auto& [lat, lon] : quadrants) {
            SCOPED_TRACE(std::string(c.file) + " " + std::to_string(lat) + ", " + std::to_string(lon));
            write_gps(p, lat, lon, -12.5);
            auto g = read_gps(p);
            ASSERT_TRUE(g);
            EXPECT_NEAR(g->lat, lat, 1e-6);
            EXPECT_NEAR(g->lon, lon, 1e-6);
            ASSERT_TRUE(g->alt);
            EXPECT_NEAR(*g->alt, -12.5, 1e-6);

            // exiftool prints EXIF rationals with 7 significant digits.
            const Json t = exiftool_json(p, {"-n", "-G1", "-GPS:all", "-XMP-exif:all", "-Keys:GPSCoordinates",
                                             "-UserData:GPSCoordinates"});
            auto signed_exif = [&](const char* value, const char* ref, char negative) {
                double v = t.value(value, NAN);
                return t.value(ref, std::string()) == std::string(1, negative) ? -v : v;
            };
            EXPECT_EQ(t.contains("GPS:GPSLatitude"), (c.where & exif) != 0);
            if (c.where & exif) {
                EXPECT_NEAR(signed_exif("GPS:GPSLatitude", "GPS:GPSLatitudeRef", 'S'), lat, 1e-5);
                EXPECT_NEAR(signed_exif("GPS:GPSLongitude", "GPS:GPSLongitudeRef", 'W'), lon, 1e-5);
                EXPECT_EQ(t.value("GPS:GPSAltitudeRef", -1), 1);
            }
            EXPECT_EQ(t.contains("XMP-exif:GPSLatitude"), (c.where & xmp) != 0);
            if (c.where & xmp) {
                EXPECT_NEAR(t.value("XMP-exif:GPSLatitude", NAN), lat, 1e-5);
                EXPECT_NEAR(t.value("XMP-exif:GPSLongitude", NAN), lon, 1e-5);
                EXPECT_EQ(t.value("XMP-exif:GPSAltitudeRef", -1), 1);
            }
            if (c.where & quicktime) {
                for (const char* key : {"Keys:GPSCoordinates", "UserData:GPSCoordinates"}) {
                    SCOPED_TRACE(key);
                    std::istringstream in(t.value(key, std::string()));
                    double la = NAN, lo = NAN, al = NAN;
                    in >> la >> lo >> al;
                    EXPECT_NEAR(la, lat, 1e-4);
                    EXPECT_NEAR(lo, lon, 1e-4);
                    EXPECT_NEAR(al, -12.5, 1e-3);
                }
            }
        }
    }
}

TEST_F(CameraFiles, MinorDefectIsWrittenWithDashMAndLogged) {
    // exiftool refuses Nikon.nef for its undersized StripByteCounts.
    const fs::path p = copy_into(dir_, camera_dir() / "Nikon.nef");
    lt::testing::ExifLogLines log;
    write_gps(p, 47.5, 11.25);
    const std::string lines = log.text();
    EXPECT_NE(lines.find("neuer Versuch mit -m"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Undersized IFD0 StripByteCounts"), std::string::npos) << lines;
    EXPECT_NE(lines.find("raw/exiftool-Pfad fertig"), std::string::npos) << lines;
    EXPECT_NEAR(read_gps(p)->lat, 47.5, 1e-6);
}

TEST_F(CameraFiles, CaptureTimeWritesKeepEveryOtherTag) {
    // The capture-time tags of IFD0 and the Exif IFD, and what exiftool
    // derives from them.
    auto time_tag = [](const std::string& key) {
        static const std::set<std::string> names = {"DateTimeOriginal", "CreateDate",          "ModifyDate",
                                                    "OffsetTime",       "OffsetTimeOriginal", "OffsetTimeDigitized"};
        const std::string group = key.substr(0, key.find(':'));
        return ((group == "IFD0" || group == "ExifIFD") && names.count(name_of(key))) ||
               (group == "Composite" && name_of(key).find("Date") != std::string::npos);
    };
    lt::testing::ScopedEnv tz("TZ", "Europe/Berlin");
    for (const fs::path& original : camera_files()) {
        if (!is_jpeg_like(original)) continue;
        SCOPED_TRACE(original.filename().string());
        const fs::path p = copy_into(dir_, original);
        const Tags before = all_tags(p);
        ASSERT_TRUE(shift_datetime(p, 3600));
        Tags shifted = all_tags(p);
        TagDiff d = compare(original, before, p, shifted, time_tag);
        EXPECT_EQ(d.lost, std::vector<std::string>{});
        EXPECT_EQ(d.changed, std::vector<std::string>{});
        EXPECT_EQ(d.added, std::vector<std::string>{});
        EXPECT_TRUE(without_exif(p) == without_exif(original));
        ASSERT_TRUE(set_datetime(p, at(2024, 8, 15, 9, 42, 0)));
        d = compare(original, before, p, all_tags(p), time_tag);
        EXPECT_EQ(d.lost, std::vector<std::string>{});
        EXPECT_EQ(d.changed, std::vector<std::string>{});
        EXPECT_EQ(d.added, std::vector<std::string>{});
        auto t = read_datetime_with_tz(p);
        ASSERT_TRUE(t.time);
        EXPECT_EQ(format_capture_time(*t.time), "2024-08-15T09:42:00");
        EXPECT_TRUE(t.tz_known);
    }
}
