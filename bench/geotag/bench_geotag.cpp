// The whole `lumotrek geotag` over generated 12-megapixel JPEGs and one
// generated track (register and read metadata, match, write), with backup
// and without, start to exit, its phases beside; on copies of the same
// photos: `exiftool -geotag TRACK -overwrite_original DIR` and `gpscorrelate
// -g TRACK`. Targets: with backup no slower than exiftool (which makes
// none), without backup at least 2x faster than it.
// LT_BENCH_PHOTOS changes the number of photos (300).
#include <exiv2/exiv2.hpp>
#include <unistd.h>
#include <vips/vips8>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/exif/read.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "../common/photo_walk.h"

namespace fs = std::filesystem;
using namespace lt::bench;

namespace {


// Builds one large textured JPEG, copies it n times and stamps each copy with its own capture
// time. Encoding the image once keeps the preparation short, as only the metadata has to be
// rewritten per photo.
void make_set(const fs::path& dir, int n) {
    fs::create_directories(dir);
    const fs::path base = dir / "base.jpg";
    // 4000 x 3000 with texture, so the file is photo-sized (a few MB).
    vips::VImage noise = vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 20.0));
    vips::VImage xyz = vips::VImage::xyz(4000, 3000);
    // Bands 0 and 1 of xyz hold the x and y coordinates, so x / 16 and y / 12 each climb from 0 to
    // about 250 across the picture. The noise on top keeps JPEG from shrinking the smooth ramps to
    // almost nothing; the cast clips sums above 255.
    vips::VImage img = (xyz[0] / 16 + noise).bandjoin(xyz[1] / 12 + noise).bandjoin(noise + 60);
    img.cast(VIPS_FORMAT_UCHAR).jpegsave(base.c_str(), vips::VImage::option()->set("Q", 90));
    for (int i = 0; i < n; ++i) {
        fs::copy_file(base, photo(dir, i), fs::copy_options::overwrite_existing);
        auto im = Exiv2::ImageFactory::open(photo(dir, i).string());
        im->readMetadata();
        // With the default 300 photos the last one has s = 2990, stamped 08:49:50. The hour does
        // not wrap at midnight, so n must not exceed 5760.
        const int s = i * kStepS;
        char dt[32];
        std::snprintf(dt, sizeof dt, "2024:08:15 %02d:%02d:%02d", 8 + s / 3600, s / 60 % 60, s % 60);
        im->exifData()["Exif.Photo.DateTimeOriginal"] = std::string(dt);
        im->writeMetadata();
    }
    // The folder is later handed whole to cp and zip, so a leftover base.jpg would add a photo to
    // both floor timings.
    fs::remove(base);
}

// Throws when a photo already exists in the destination; main clears the root folder first.
void copy_set(const fs::path& from, const fs::path& to, int n) {
    fs::create_directories(to);
    for (int i = 0; i < n; ++i) fs::copy_file(photo(from, i), photo(to, i));
}

// Track points come every 5 s with 60 s to spare at both ends, from -60 to 3060 for 300 photos.
// Every photo time, a multiple of 10 s, therefore has a point of its own.
void write_gpx(const fs::path& p, int n) {
    std::string gpx =
        "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
        "<trk><trkseg>\n";
    for (int s = -60; s <= n * kStepS + 60; s += 5) {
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

// False when the photo has no GPS data or lies more than 1e-5 degrees off in either coordinate.
// That is a tenth of the latitude step between neighbours, so a match to the wrong photo is caught
// too.
bool landed(const fs::path& dir, int i) {
    auto g = lt::exif::read_gps(photo(dir, i));
    double lat, lon, alt;
    position(i * kStepS, lat, lon, alt);
    return g && std::fabs(g->lat - lat) < 1e-5 && std::fabs(g->lon - lon) < 1e-5;
}

}  // namespace

int main() {
    if (VIPS_INIT("bench_geotag")) return 1;
    const int n = std::getenv("LT_BENCH_PHOTOS") ? std::atoi(std::getenv("LT_BENCH_PHOTOS")) : 300;
    const fs::path root = fs::temp_directory_path() / "lt-bench-geotag";
    const fs::path lumotrek = fs::path(LT_BINARY_DIR) / "lumotrek";
    fs::remove_all(root);
    Clock::time_point t0 = Clock::now();
    make_set(root / "base", n);
    write_gpx(root / "track.gpx", n);
    std::printf("%d JPEGs 4000x3000 (%.1f MB each), made in %.0f s\n", n,
                fs::file_size(photo(root / "base", 0)) / 1e6, since(t0));
    // All copies are made before the first measurement, since each tool changes its photos in
    // place and needs an untouched set.
    for (const char* d : {"ours", "ours_nobackup", "exiftool", "gpscorrelate"}) copy_set(root / "base", root / d, n);

    // Ours: the command itself, whole (start to exit), with its own support
    // folder for the backup; once with and once without backup.
    auto ours = [&](const char* dir, bool backup, lt::Json& phases) -> double {
        // --json makes the command report its phase times, which are picked out of its output
        // below.
        std::vector<std::string> argv{lumotrek.string(), "geotag", (root / "track.gpx").string(),
                                      (root / dir).string(), "--json", "--tz", "+00:00"};
        if (!backup) argv.push_back("--no-backup");
        // The photos' clocks run on UTC, as the other tools are told.
        // Each tool starts with nothing left to write out from the one before.
        ::sync();
        const auto t = Clock::now();
        const auto r = lt::platform::run_capture(argv, std::chrono::minutes(60),
                                                 {{"XDG_DATA_HOME", (root / "support").string()}});
        const double s = since(t);
        if (r.code != 0) {
            std::fprintf(stderr, "lumotrek geotag: exit %d\n%s\n", r.code, r.err.c_str());
            // A negative time marks a failed run; main checks for it before using the phases.
            return -1;
        }
        // Skips whatever was printed before the first brace. Parsing happens after the clock has
        // stopped, so it does not count.
        phases = lt::Json::parse(r.out.substr(r.out.find('{')))["phases"];
        return s;
    };
    lt::Json ph, ph_nb;
    const double ours_s = ours("ours", true, ph);
    if (ours_s < 0) return 1;
    // A phase absent from the report reads as 0 s. These figures are only printed; the targets use
    // whole-command times.
    const double pass_s = ph.value("register_s", 0.0), match_s = ph.value("match_s", 0.0),
                 backup_s = ph.value("backup_s", 0.0), write_s = ph.value("write_s", 0.0);

    ::sync();
    t0 = Clock::now();
    // Exiftool walks the folder itself, while gpscorrelate further down is given every photo by
    // name.
    const auto et = lt::platform::run_capture({"exiftool", "-q", "-geotag", (root / "track.gpx").string(),
                                               "-overwrite_original", (root / "exiftool").string()},
                                              std::chrono::minutes(60));
    const double exiftool_s = since(t0);
    const double ours_nb_s = ours("ours_nobackup", false, ph_nb);
    if (ours_nb_s < 0) return 1;
    std::vector<std::string> gc = {"gpscorrelate", "-g", (root / "track.gpx").string(), "-z", "+00:00"};
    for (int i = 0; i < n; ++i) gc.push_back(photo(root / "gpscorrelate", i).string());
    ::sync();
    t0 = Clock::now();
    const auto gr = lt::platform::run_capture(gc, std::chrono::minutes(60));
    const double gpscorrelate_s = since(t0);

    // The floor of any backup: the same bytes copied by cp, and packed by
    // zip without compression (which also takes every CRC).
    ::sync();
    t0 = Clock::now();
    const auto cp = lt::platform::run_capture({"cp", "-r", (root / "base").string(), (root / "floor_cp").string()},
                                              std::chrono::minutes(60));
    // -1 stands for a failed copy. The floor figures are for comparison only, so a failure here,
    // or of zip below, does not affect the verdict.
    const double cp_s = cp.code == 0 ? since(t0) : -1;
    ::sync();
    t0 = Clock::now();
    // -0 stores without compressing and -j drops the folder names from the entries.
    const auto zip0 = lt::platform::run_capture(
        {"zip", "-0", "-q", "-r", "-j", (root / "floor.zip").string(), (root / "base").string()},
        std::chrono::minutes(60));
    const double zip0_s = zip0.code == 0 ? since(t0) : -1;

    // One photo from the middle stands for the set: with 300 photos it is number 150, 1500 s into
    // the walk, at latitude 47.115 and longitude 11.17.
    const int mid = n / 2;
    const bool ok = landed(root / "ours", mid) && landed(root / "ours_nobackup", mid) && et.code == 0 &&
                    landed(root / "exiftool", mid) && gr.code == 0 && landed(root / "gpscorrelate", mid);
    double backup_mb = 0;
    // The support folder was passed as XDG_DATA_HOME, so the backup archives are looked for there.
    // Their sizes must be summed before the root folder is removed.
    for (const auto& e : fs::recursive_directory_iterator(root / "support"))
        if (e.path().extension() == ".zip") backup_mb += e.file_size() / 1e6;
    fs::remove_all(root);

    std::printf("lumotrek geotag (with backup), whole command    %7.2f s\n", ours_s);
    std::printf("                 register + metadata            %7.2f s (%.0f photos/s)\n", pass_s, n / pass_s);
    std::printf("                 match                          %7.3f s\n", match_s);
    std::printf("                 backup (ZIP, %4.0f MB)           %7.2f s (%.0f MB/s)\n", backup_mb, backup_s,
                backup_mb / backup_s);
    std::printf("                 write                          %7.2f s (%.0f photos/s)\n", write_s, n / write_s);
    std::printf("lumotrek geotag --no-backup, whole command      %7.2f s (metadata %.2f s, write %.2f s)\n",
                ours_nb_s, ph_nb.value("register_s", 0.0), ph_nb.value("write_s", 0.0));
    std::printf("exiftool -geotag -overwrite_original DIR        %7.2f s\n", exiftool_s);
    std::printf("gpscorrelate -g TRACK                           %7.2f s\n", gpscorrelate_s);
    std::printf("floor: cp -r of the photos                      %7.2f s\n", cp_s);
    std::printf("floor: zip -0 of the photos                     %7.2f s\n", zip0_s);
    // Above 1 means our backup phase beats plain zip: 2 s for zip against 4 s for the backup gives
    // 0.50.
    std::printf("geotag.backup_vs_zip0 %.2f (zip -0 time / our backup phase)\n", zip0_s / backup_s);
    std::printf("geotag.ratio_backup_vs_exiftool %.2f (exiftool time / ours with backup, target >= 1)\n",
                exiftool_s / ours_s);
    std::printf("geotag.ratio_nobackup_vs_exiftool %.2f (target >= 2)\n", exiftool_s / ours_nb_s);
    std::printf("geotag.ratio_nobackup_vs_gpscorrelate %.2f\n", gpscorrelate_s / ours_nb_s);
    if (!ok) std::printf("a tool failed or did not write the expected position\n");
    // Each ratio is exiftool's time over ours. With exiftool at 30 s, 20 s with backup gives 1.5
    // and 12 s without gives 2.5, so both targets are met; 16 s without would give 1.875 and miss.
    // The gpscorrelate ratio is printed but has no target.
    const bool pass = ok && exiftool_s / ours_s >= 1.0 && exiftool_s / ours_nb_s >= 2.0;
    std::printf("targets (with backup no slower than exiftool, without >= 2x faster): %s\n", pass ? "met" : "MISSED");
    return pass ? 0 : 1;
}
