// GPS writes into 1000 small JPEGs and capture-time reads of the same
// files: in process, against exiftool (one stay-open process for the
// writes, one `exiftool -j` over the folder for the reads) and gpscorrelate
// (a GPX matching the photos). Each tool works on its own copy of the set.
// Targets: writes >= 5x exiftool and >= 1x gpscorrelate; reads >= 10x exiftool.
#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/exif/exiftool.h"
#include "core/exif/read.h"
#include "core/exif/write.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "../common/photo_walk.h"

namespace fs = std::filesystem;
using namespace lt::exif;
using namespace lt::bench;

namespace {

// The spot check in main looks at photo 500, so the set has to stay larger than that.
constexpr int kPhotos = 1000;
constexpr int kRounds = 3;

// Renders one small JPEG and copies it kPhotos times, then gives each copy its own capture time
// through Exiv2. Only the metadata differs between the photos, so image content cannot favour any
// tool.
void make_set(const fs::path& dir) {
    fs::create_directories(dir);
    fs::path base = dir / "base.jpg";
    (vips::VImage::xyz(160, 120).bandjoin(vips::VImage::black(160, 120) + 90).cast(VIPS_FORMAT_UCHAR))
        .jpegsave(base.c_str(), vips::VImage::option()->set("strip", true)->set("Q", 85));
    for (int i = 0; i < kPhotos; ++i) {
        fs::copy_file(base, photo(dir, i), fs::copy_options::overwrite_existing);
        auto img = Exiv2::ImageFactory::open(photo(dir, i).string());
        img->readMetadata();
        // Photo 999 has s = 9990, which gives 10:46:30. The hour does not wrap at midnight, so the
        // scheme holds for up to 5760 photos at 10 s steps. 08:00 matches kStartEpoch read as UTC.
        int s = i * kStepS;
        char dt[32];
        std::snprintf(dt, sizeof dt, "2024:08:15 %02d:%02d:%02d", 8 + s / 3600, s / 60 % 60, s % 60);
        img->exifData()["Exif.Photo.DateTimeOriginal"] = std::string(dt);
        img->exifData()["Exif.Image.Make"] = std::string("Canon");
        img->writeMetadata();
    }
    fs::remove(base);
}

// copy_file without options throws when the target exists, so the destination must be a folder
// without these photos.
void copy_set(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (int i = 0; i < kPhotos; ++i) fs::copy_file(photo(from, i), photo(to, i));
}

// Writes the walk as a track with a point every 5 s, from 60 s before the first photo to 60 s past
// the end. Photos are 10 s apart, so each capture time falls exactly on a track point and no
// interpolation error enters the check.
void write_gpx(const fs::path& p) {
    std::string gpx =
        "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
        "<trk><trkseg>\n";
    for (int s = -60; s <= kPhotos * kStepS + 60; s += 5) {
        double lat, lon, alt;
        position(s, lat, lon, alt);
        char pt[200];
        std::snprintf(pt, sizeof pt, "<trkpt lat=\"%.7f\" lon=\"%.7f\"><ele>%.2f</ele><time>%s</time></trkpt>\n", lat,
                      lon, alt, stamp(kStartEpoch + s).c_str());
        gpx += pt;
    }
    gpx += "</trkseg></trk></gpx>\n";
    lt::write_file_atomic(p, gpx);
}

// Checks that a tool really wrote the position of photo `i`.
bool landed(const fs::path& dir, int i) {
    auto g = read_gps(photo(dir, i));
    double lat, lon, alt;
    position(i * kStepS, lat, lon, alt);
    // Neighbouring photos lie 1e-4 degrees apart in latitude and 2e-4 in longitude, so a tolerance
    // of 1e-5 also rejects the position of the wrong photo. A photo without GPS data fails;
    // altitude is not compared.
    return g && std::fabs(g->lat - lat) < 1e-5 && std::fabs(g->lon - lon) < 1e-5;
}

}  // namespace

int main() {
    if (VIPS_INIT("bench_exif")) return 1;
    _skip_orphan_sweep();
    fs::path root = fs::temp_directory_path() / "lt-bench-exif";
    // Leftovers of an interrupted run would make copy_set throw on existing files.
    fs::remove_all(root);
    make_set(root / "base");
    write_gpx(root / "track.gpx");
    std::printf("%d JPEGs 160x120 (%ju bytes each), one position each; best of %d rounds, each on a fresh copy\n",
                kPhotos, static_cast<uintmax_t>(fs::file_size(photo(root / "base", 0))), kRounds);

    // Start values far above a real timing, so the first round replaces them and std::min keeps
    // the best after that.
    double ours_w = 1e9, tool_w = 1e9, gc_w = 1e9, ours_r = 1e9, tool_r = 1e9;
    bool ok_written = true, ok_read = true;
    for (int round = 0; round < kRounds; ++round) {
        fs::path ours = root / ("ours" + std::to_string(round));
        fs::path tool = root / ("exiftool" + std::to_string(round));
        fs::path gc_dir = root / ("gpscorrelate" + std::to_string(round));
        copy_set(root / "base", ours);
        copy_set(root / "base", tool);
        copy_set(root / "base", gc_dir);

        // The position and instant are computed inside the timed loop, as they are for exiftool
        // below, so both sides carry that cost.
        auto t0 = Clock::now();
        for (int i = 0; i < kPhotos; ++i) {
            double lat, lon, alt;
            position(i * kStepS, lat, lon, alt);
            write_gps(photo(ours, i), lat, lon, alt, Instant(std::chrono::seconds(kStartEpoch + i * kStepS)));
        }
        ours_w = std::min(ours_w, since(t0));

        // The clock starts before the daemon is fetched and stops after its shutdown, so
        // exiftool's time includes more than the writes themselves.
        t0 = Clock::now();
        auto daemon = ExifToolDaemon::get("write");
        if (!daemon) {
            std::fprintf(stderr, "exiftool missing\n");
            return 1;
        }
        for (int i = 0; i < kPhotos; ++i) {
            double lat, lon, alt;
            position(i * kStepS, lat, lon, alt);
            // Without this flag exiftool keeps an "_original" copy beside each photo, which would
            // add work the in-process writer is not measured with.
            std::vector<std::string> args = {"-overwrite_original"};
            for (auto& a :
                 _build_gps_write_args(lat, lon, alt, Instant(std::chrono::seconds(kStartEpoch + i * kStepS))))
                args.push_back(a);
            args.push_back(photo(tool, i).string());
            if (!daemon->write_args(args).ok) {
                std::fprintf(stderr, "exiftool write failed\n");
                return 1;
            }
        }
        ExifToolDaemon::shutdown();
        tool_w = std::min(tool_w, since(t0));

        // The EXIF times carry no zone, so -z states that they are UTC; otherwise they could miss
        // the track. The argument list is built before the clock starts.
        std::vector<std::string> gc = {"gpscorrelate", "-g", (root / "track.gpx").string(), "-z", "+00:00"};
        for (int i = 0; i < kPhotos; ++i) gc.push_back(photo(gc_dir, i).string());
        t0 = Clock::now();
        auto r = lt::platform::run_capture(gc, std::chrono::minutes(10));
        gc_w = std::min(gc_w, since(t0));
        if (r.code != 0) std::fprintf(stderr, "gpscorrelate: exit %d %s\n", r.code, r.err.c_str());
        // Samples one photo per tool: number 500 is 5000 s into the walk, at latitude 47.15 and
        // longitude 11.1. One miss in one round keeps the flag false to the end.
        ok_written = ok_written && landed(ours, 500) && landed(tool, 500) && landed(gc_dir, 500);

        // Capture times of the same files.
        t0 = Clock::now();
        int found = 0;
        for (int i = 0; i < kPhotos; ++i)
            if (read_datetime_with_tz(photo(ours, i)).time) ++found;
        ours_r = std::min(ours_r, since(t0));
        t0 = Clock::now();
        // Unlike the in-process loop, which counts the times it found, this checks only the exit
        // code; the JSON is not parsed. The -ext filter limits the folder scan to the photos.
        auto j = lt::platform::run_capture(
            {"exiftool", "-j", "-DateTimeOriginal", "-OffsetTimeOriginal", "-ext", "jpg", tool.string()},
            std::chrono::minutes(10));
        tool_r = std::min(tool_r, since(t0));
        ok_read = ok_read && found == kPhotos && j.code == 0;
        fs::remove_all(ours);
        fs::remove_all(tool);
        fs::remove_all(gc_dir);
    }
    fs::remove_all(root);

    std::printf("GPS write, in process:          %7.3f s  (%.0f photos/s)\n", ours_w, kPhotos / ours_w);
    std::printf("GPS write, exiftool stay-open:  %7.3f s  (%.1fx the in-process time)\n", tool_w, tool_w / ours_w);
    std::printf("GPS write, gpscorrelate + GPX:  %7.3f s  (%.1fx the in-process time)\n", gc_w, gc_w / ours_w);
    std::printf("capture times, in process:      %7.3f s  (%.0f photos/s)\n", ours_r, kPhotos / ours_r);
    std::printf("capture times, exiftool -j dir: %7.3f s  (%.1fx the in-process time)\n", tool_r, tool_r / ours_r);
    if (!ok_written) std::printf("a tool did not write the expected position\n");
    if (!ok_read) std::printf("not every capture time was read\n");
    // Ratios are the other tool's best time over ours, so larger is better for us: 1.0 s against
    // 0.2 s gives 5.0 and just meets the write target. The two best times may come from different
    // rounds.
    bool pass = ok_written && ok_read && tool_w / ours_w >= 5.0 && gc_w / ours_w >= 1.0 && tool_r / ours_r >= 10.0;
    std::printf("targets (write >= 5x exiftool, >= 1x gpscorrelate; read >= 10x exiftool): %s\n",
                pass ? "met" : "MISSED");
    return pass ? 0 : 1;
}
