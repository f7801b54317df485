#include "core/exif/fixtures.h"

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <vips/vips8>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/exif/exiftool.h"
#include "base/logger.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;

namespace lt::testing {

namespace {

// Test programs run side by side (ctest -j): the once-per-run orphan sweep
// of one would kill the exiftool daemons of another. The sweep itself is
// tested directly on fake processes.
const bool kNoSweep = (exif::_skip_orphan_sweep(), true);

void init_vips() {
    static std::once_flag once;
    // If the initialisation throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        if (VIPS_INIT("lt-tests")) throw std::runtime_error("vips init failed");
    });
}

// Bands are x, y and a constant 90, so in a 32 by 24 picture the last pixel is (31, 23, 90).
// Coordinates above 255 are clipped by the cast.
vips::VImage picture(int w, int h) {
    init_vips();
    // A gradient, so encoders have something to encode.
    return vips::VImage::xyz(w, h).bandjoin(vips::VImage::black(w, h) + 90).cast(VIPS_FORMAT_UCHAR);
}

Exiv2::ExifData exif_of(const ExifTags& tags) {
    Exiv2::ExifData d;
    // Assignment by key replaces an earlier value, so of a repeated key the last one counts.
    for (const auto& [k, v] : tags) d[k] = v;
    return d;
}

void run(const std::vector<std::string>& argv) {
    auto r = platform::run_capture(argv, std::chrono::seconds(60));
    if (r.code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}

// libheif reports failure through a returned struct; throwing here is what leads make_heic into
// its cleanup branch.
void check(heif_error e, const char* what) {
    if (e.code != heif_error_Ok) throw std::runtime_error(std::string(what) + ": " + e.message);
}

}  // namespace

// Defined here so that the header needs no spdlog. The ring keeps the last 1000 messages; older
// ones drop out of text().
struct ExifLogLines::Sink {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
};

ExifLogLines::ExifLogLines() : sink_(std::make_shared<Sink>()) {
    sink_->ring->set_pattern("%l %v");
    logger::get_logger("lumotrek.exif")->sinks().push_back(sink_->ring);
}

// Removes by pointer, so other sinks, including those of another ExifLogLines, stay attached.
// Without this the logger would keep the ring alive and go on filling it.
ExifLogLines::~ExifLogLines() {
    auto& sinks = logger::get_logger("lumotrek.exif")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_->ring), sinks.end());
}

std::string ExifLogLines::text() const {
    std::string out;
    // The formatter already ends each message with a line break, so none is added here.
    for (const auto& l : sink_->ring->last_formatted()) out += l;
    return out;
}

void write_tags(const fs::path& path, const ExifTags& tags) {
    if (tags.empty()) return;
    auto image = Exiv2::ImageFactory::open(path.string());
    // Loads what the file holds first, so that writing back adds to or replaces tags instead of
    // dropping the rest.
    image->readMetadata();
    for (const auto& [k, v] : tags) image->exifData()[k] = v;
    image->writeMetadata();
}

std::string read_tag(const fs::path& path, const std::string& key) {
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    auto it = image->exifData().findKey(Exiv2::ExifKey(key));
    return it == image->exifData().end() ? "" : it->toString();
}

// The exit code is not looked at: a missing tag and a failed call both give whatever was printed,
// usually an empty string.
std::string exiftool_value(const fs::path& path, const std::string& tag) {
    auto r = platform::run_capture({"exiftool", "-s3", "-n", "-" + tag, path.string()});
    return trim(r.out);
}

void make_jpeg(const fs::path& path, const ExifTags& tags, int width, int height) {
    // Stripped: libvips would otherwise add an EXIF block of its own.
    picture(width, height).jpegsave(path.c_str(), vips::VImage::option()->set("strip", true));
    write_tags(path, tags);
}

void make_tiff(const fs::path& path, const ExifTags& tags) {
    picture(32, 24).tiffsave(path.c_str());
    write_tags(path, tags);
}

// The libheif objects are plain C handles owned by this function. They start as null so that the
// catch branch can tell which ones exist when a step fails.
void make_heic(const fs::path& path, const ExifTags& tags) {
    const int w = 64, h = 64;
    heif_context* ctx = heif_context_alloc();
    heif_image* img = nullptr;
    heif_encoder* enc = nullptr;
    heif_image_handle* handle = nullptr;
    try {
        check(heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img), "image");
        check(heif_image_add_plane(img, heif_channel_interleaved, w, h, 8), "plane");
        int stride = 0;
        uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Rows are stride bytes apart, which may be more than the 192 bytes of 64 RGB
                // pixels. The factor 4 spreads the gradient over the byte range: 63 * 4 = 252.
                p[y * stride + x * 3] = static_cast<uint8_t>(x * 4);
                p[y * stride + x * 3 + 1] = static_cast<uint8_t>(y * 4);
                p[y * stride + x * 3 + 2] = 90;
            }
        check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc), "encoder");
        heif_encoder_set_lossy_quality(enc, 50);
        check(heif_context_encode_image(ctx, img, enc, nullptr, &handle), "encode");
        if (!tags.empty()) {
            Exiv2::Blob blob;
            Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif_of(tags));
            // Needs the handle from the encode step and must come before the file is written, as
            // the metadata is attached to the context in memory.
            check(heif_context_add_exif_metadata(ctx, handle, blob.data(), static_cast<int>(blob.size())), "exif");
        }
        check(heif_context_write_to_file(ctx, path.c_str()), "write");
    } catch (...) {
        if (handle) heif_image_handle_release(handle);
        if (enc) heif_encoder_release(enc);
        if (img) heif_image_release(img);
        heif_context_free(ctx);
        throw;
    }
    heif_image_handle_release(handle);
    heif_encoder_release(enc);
    heif_image_release(img);
    heif_context_free(ctx);
}

void make_mp4(const fs::path& path, const std::optional<std::string>& creation_time) {
    std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y",     "-f",      "lavfi", "-i",
                                     "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p"};
    if (creation_time) {
        argv.push_back("-metadata");
        argv.push_back("creation_time=" + *creation_time);
    }
    // The output goes last because ffmpeg applies options to the file that follows them.
    argv.push_back(path.string());
    run(argv);
}

void make_dated_video(const fs::path& path) {
    const std::string ext = path.extension().string();
    std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=64x48:rate=5", "-t", "1", "-pix_fmt", "yuv420p"};
    if (ext == ".mkv") {
        argv.insert(argv.end(), {"-c:v", "libx264", "-metadata", "creation_time=2024-08-15T09:42:05Z"});
    } else if (ext == ".avi") {
        // No date is passed here; the chunk is appended once ffmpeg has finished.
        argv.insert(argv.end(), {"-c:v", "mjpeg"});
    } else {
        // The MDPM entries 0x18 (zone byte: +2 h in bits 1-4; year; month)
        // and 0x19 (day, hour, minute, second), in BCD: no byte is 0, so the
        // data pass as an argument. x264's own SEI goes, as exiftool looks
        // at the first SEI message only.
        argv.insert(argv.end(), {"-c:v", "libx264", "-bsf:v",
                                 "filter_units=remove_types=6,h264_metadata=sei_user_data="
                                 "17ee8c60f84d11d98cd60800200c9a66+MDPM\x02\x18\x04\x20\x24\x08\x19\x15\x11\x42\x05"});
    }
    argv.push_back(path.string());
    run(argv);
    if (ext == ".avi") {
        // IDIT, as camera firmware writes it, at the end of the RIFF list.
        std::string b = read_file(path);
        // 24 characters, a line break and a NUL make 26. The explicit length keeps the NUL, at
        // which the constructor would otherwise stop, and being even it needs no RIFF padding
        // byte.
        const std::string when("Thu Aug 15 11:42:05 2024\n\0", 26);
        auto le32 = [](uint32_t v) {
            return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF),
                               static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 24 & 0xFF)};
        };
        b += "IDIT" + le32(static_cast<uint32_t>(when.size())) + when;
        // Bytes 4 to 7 hold the RIFF size without the 8-byte header, so this must follow the
        // append. A 10000-byte file grows by 4 + 4 + 26 to 10034 and stores 10026.
        b.replace(4, 4, le32(static_cast<uint32_t>(b.size() - 8)));
        write_text(path, b);
    }
}

void make_dng(const fs::path& path, const std::vector<std::string>& assignments) {
    picture(32, 24).tiffsave(path.c_str());
    // Without -overwrite_original exiftool would leave a backup copy beside the file.
    std::vector<std::string> argv = {"exiftool", "-overwrite_original", "-DNGVersion=1 4 0 0"};
    argv.insert(argv.end(), assignments.begin(), assignments.end());
    argv.push_back(path.string());
    run(argv);
}

// The script collects lines as arguments until "-executeN", answers, prints "{readyN}" and clears
// the list. For "-j", "/a/b.jpg", "-execute7" it sends the content of "/a/b.jpg.json", then
// "{ready7}". Output is unbuffered, as a caller waiting for the marker would otherwise hang.
// -fake-stderr does not count as an answer, so the default reply still follows it.
fs::path write_fake_exiftool(const fs::path& dir) {
    fs::create_directories(dir);
    fs::path p = dir / "exiftool";
    write_text(p, R"PERL(#!/usr/bin/perl
# A stand-in for exiftool's stay-open mode, answering by the request.
use strict;
$| = 1;
my @args;
while (my $line = <STDIN>) {
    chomp $line;
    if ($line =~ /^-execute(\d+)$/) {
        my $n = $1;
        my $said = 0;
        for my $a (@args) {
            if ($a eq '-fake-echo-n') { print "req=$n\n"; $said = 1; }
            elsif ($a eq '-fake-echo-args') { print join("\n", grep { $_ ne '-fake-echo-args' } @args), "\n"; $said = 1; }
            elsif ($a =~ /^-fake-text=(.*)$/) { my $t = $1; $t =~ s/\\n/\n/g; print $t; $said = 1; }
            elsif ($a =~ /^-fake-bytes=(\d+)$/) { print 'x' x $1; $said = 1; }
            elsif ($a =~ /^-fake-stderr=(\d+)$/) { print STDERR 'e' x $1; }
            elsif ($a =~ /^-fake-marker-of=(\d+)$/) { print "{ready$1}\nmore\n"; $said = 1; }
            elsif ($a eq '-fake-die') { print "partial"; exit 3; }
            elsif ($a eq '-fake-hang') { sleep 1000; }
        }
        if (!$said) {
            my $reply = @args ? "$args[-1].json" : '';
            if ($reply ne '' && open(my $fh, '<', $reply)) { local $/; print <$fh>; close $fh; }
            else { print "[]"; }
        }
        print "\n{ready$n}\n";
        @args = ();
    } elsif ($line eq 'False' && @args && $args[-1] eq '-stay_open') {
        exit 0;
    } else {
        push @args, $line;
    }
}
)PERL");
    // Replaces the whole mode; the execute bit lets the script be started like the real program.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return p;
}

}  // namespace lt::testing
