/*
 * Makes image and video files in a temporary directory, runs them through the thumbnail functions
 * and decodes the results to check size and pixels. Most pictures hold a white block or a flat
 * colour, so the mean of a small area shows whether a picture was turned, scaled or converted
 * correctly. The fixture starts libvips once for the suite and shuts the exiftool daemon down
 * after the last test. The ffmpeg and exiftool programs must be installed, since some test files
 * are made with them. The pin cache directory is a global setting, so the test that sets it also
 * resets it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include <chrono>
#include <tuple>
#include <vips/vips8>

#include "core/exif/exiftool.h"
#include "core/exif/fixtures.h"
#include "core/photos/thumbnails.h"
#include "core/photos/thumbnails_internal.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::photos;
using lt::testing::TempDir;

namespace {

// The assertion returns only from this helper. A failed command is recorded as a failure, but the
// calling test goes on.
void run(const std::vector<std::string>& argv) {
    const auto r = lt::platform::run_capture(argv, std::chrono::seconds(60));
    ASSERT_EQ(r.code, 0) << r.err;
}

// libvips decodes lazily and does not copy the input buffer. copy_memory() forces the pixels into
// memory of their own, so the string may be a temporary, as in decode(from_data_url(*url)).
vips::VImage decode(const std::string& jpeg) {
    return vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "").copy_memory();
}

double mean_at(const vips::VImage& img, int x, int y, int w, int h) { return img.crop(x, y, w, h).avg(); }

std::string from_data_url(const std::string& url) {
    const std::string head = "data:image/jpeg;base64,";
    EXPECT_EQ(url.rfind(head, 0), 0u);
    return lt::base64_decode(url.substr(head.size()));
}

// A PNG header claiming width x height, with one tiny data chunk: enough for
// a loader to read the size, far too little to decode.
void write_huge_png(const fs::path& path, uint32_t width, uint32_t height) {
    // PNG stores integers with the high byte first: 30000 becomes 00 00 75 30.
    auto be32 = [](std::string& s, uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // The length field counts the data alone, while the checksum covers type and data together.
    // Both must be right, or a loader could refuse the file as damaged before it looks at the
    // size.
    auto chunk = [&](std::string& out, const std::string& type, const std::string& data) {
        be32(out, static_cast<uint32_t>(data.size()));
        const std::string td = type + data;
        out += td;
        be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), td.size())));
    };
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    // The explicit length keeps the zero bytes; a plain literal would end at the first of them.
    // With the two sizes this makes the 13 bytes an IHDR needs.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    chunk(png, "IEND", "");
    lt::testing::write_text(path, png);
}

// A 64 x 32 HEIC with a white block in its top-left corner whose container
// turns it clockwise (libheif writes an irot box for the orientation) and
// whose EXIF orientation says the same.
void make_turned_heic(const fs::path& path) {
    heif_context* ctx = heif_context_alloc();
    heif_image* img = nullptr;
    heif_encoder* enc = nullptr;
    heif_encoding_options* opts = heif_encoding_options_alloc();
    heif_image_handle* handle = nullptr;
    auto ok = [](heif_error e) { return e.code == heif_error_Ok; };
    // The chain stops at the first call that fails. Pointers not reached stay null, which the
    // cleanup below tests for.
    bool done = ok(heif_image_create(64, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img)) &&
                ok(heif_image_add_plane(img, heif_channel_interleaved, 64, 32, 8));
    if (done) {
        int stride = 0;
        uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
        // Rows start at multiples of the stride, which may be larger than 64 * 3 bytes. x counts
        // bytes, not pixels, so the block ends at 16 * 3 = 48.
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 64 * 3; ++x) p[y * stride + x] = (x < 16 * 3 && y < 16) ? 255 : 0;
        opts->image_orientation = heif_orientation_rotate_90_cw;
        Exiv2::ExifData exif;
        exif["Exif.Image.Orientation"] = static_cast<uint16_t>(6);
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
        done = ok(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc)) &&
               ok(heif_encoder_set_lossy_quality(enc, 90)) &&
               ok(heif_context_encode_image(ctx, img, enc, opts, &handle)) &&
               ok(heif_context_add_exif_metadata(ctx, handle, blob.data(), static_cast<int>(blob.size()))) &&
               ok(heif_context_write_to_file(ctx, path.c_str()));
    }
    if (handle) heif_image_handle_release(handle);
    heif_encoding_options_free(opts);
    if (enc) heif_encoder_release(enc);
    if (img) heif_image_release(img);
    heif_context_free(ctx);
    // Checked only after everything is released, because a failing ASSERT returns from the
    // function at once.
    ASSERT_TRUE(done);
}

// The temporary directory is new for each test, while libvips and the exiftool daemon are shared
// by the whole suite.
class Thumbnails : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VIPS_INIT("test_thumbnails");
        lt::exif::_skip_orphan_sweep();
    }
    static void TearDownTestSuite() { lt::exif::ExifToolDaemon::shutdown(); }
    TempDir dir_;
};

}  // namespace

TEST_F(Thumbnails, OrientationAppliedOnceAndSizes) {
    // 64 x 32 stored, a white block in the stored top-left corner; orientation
    // 6 turns it clockwise: shown 32 x 64 with the block top right. The odd
    // name checks that no name is taken for options or flags.
    const fs::path p = dir_ / "-ä 'q\" [x].jpg";
    vips::VImage img = vips::VImage::black(64, 32, vips::VImage::option()->set("bands", 3));
    img = img.insert(vips::VImage::black(16, 16, vips::VImage::option()->set("bands", 3)) + 255, 0, 0);
    img.jpegsave(p.c_str());
    lt::testing::write_tags(p, {{"Exif.Image.Orientation", "6"}});

    auto jpeg = _scale_file(p, 220);
    ASSERT_TRUE(jpeg);
    vips::VImage t = decode(*jpeg);
    EXPECT_EQ(t.width(), 32);  // never enlarged
    EXPECT_EQ(t.height(), 64);
    // Once turned, the block covers x 16 to 31 and y 0 to 15. The sample at 20, 2 lies well inside
    // it, so blur from the JPEG edges does not matter; the next one covers the dark left side.
    EXPECT_GT(mean_at(t, 20, 2, 8, 8), 200);
    EXPECT_LT(mean_at(t, 2, 2, 8, 8), 50);
    // The pixels are already turned. A leftover orientation tag would make a viewer turn them a
    // second time.
    EXPECT_FALSE(vips_image_get_typeof(t.get_image(), "orientation"));

    // The limit applies to the longer side: 64 to 16 is a quarter, so the width goes from 32 to 8.
    jpeg = _scale_file(p, 16);
    ASSERT_TRUE(jpeg);
    t = decode(*jpeg);
    EXPECT_EQ(t.width(), 8);
    EXPECT_EQ(t.height(), 16);

    const auto url = thumbnail_data_url(p, 600);
    ASSERT_TRUE(url);
    EXPECT_EQ(decode(from_data_url(*url)).height(), 64);
}

TEST_F(Thumbnails, HeicTurnedByItsContainerIsNotTurnedAgain) {
    const fs::path p = dir_ / "turned.heic";
    make_turned_heic(p);
    // Both marks must be in the file, or the test would pass without ever meeting the case of a
    // double turn.
    ASSERT_NE(lt::read_file(p).find("irot"), std::string::npos) << "the fixture needs an irot box";
    ASSERT_EQ(lt::testing::exiftool_value(p, "EXIF:Orientation"), "6");

    // Turned once: 32 x 64 with the block top right (twice would give
    // 64 x 32 with it bottom right).
    const auto url = thumbnail_data_url(p, 220);
    ASSERT_TRUE(url);
    const vips::VImage t = decode(from_data_url(*url));
    EXPECT_EQ(t.width(), 32);
    EXPECT_EQ(t.height(), 64);
    EXPECT_GT(mean_at(t, 20, 2, 8, 8), 200);
    EXPECT_LT(mean_at(t, 2, 2, 8, 8), 50);
    EXPECT_LT(mean_at(t, 20, 52, 8, 8), 50);
}

TEST_F(Thumbnails, AlphaAndSixteenBitBecomeRgb) {
    const fs::path alpha = dir_ / "alpha.png", deep = dir_ / "deep.png";
    // Adding 128 fills all four bands, so the alpha is half transparent too and has to be removed
    // for a JPEG.
    vips::VImage rgba = vips::VImage::black(400, 200, vips::VImage::option()->set("bands", 4)) + 128;
    rgba.pngsave(alpha.c_str());
    vips::VImage rgb16 = (vips::VImage::black(300, 300, vips::VImage::option()->set("bands", 3)) + 40000)
                             .cast(VIPS_FORMAT_USHORT)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    rgb16.pngsave(deep.c_str());
    // 400 x 200 scaled to 128 on the longer side gives 128 x 64; the square picture gives 128 x
    // 128.
    for (const auto& [p, w, h] : {std::tuple{alpha, 128, 64}, std::tuple{deep, 128, 128}}) {
        const auto jpeg = _scale_file(p, 128);
        ASSERT_TRUE(jpeg) << p;
        const vips::VImage t = decode(*jpeg);
        EXPECT_EQ(t.bands(), 3) << p;
        EXPECT_EQ(t.format(), VIPS_FORMAT_UCHAR);
        EXPECT_EQ(t.width(), w);
        EXPECT_EQ(t.height(), h);
    }
    // 40000 of 65535 is about 156 of 255: the depth was scaled, not clipped.
    EXPECT_NEAR(decode(*_scale_file(deep, 128)).avg(), 155.6, 3.0);
}

TEST_F(Thumbnails, RawPreviewAndVideos) {
    // A "RAW": a JPEG carrying a 160 x 120 noisy preview, renamed to .nef.
    const fs::path big = dir_ / "preview.jpg", raw = dir_ / "shot.nef", tiny_raw = dir_ / "tiny.nef";
    // Each call makes new noise for one band. Noise hardly compresses, which keeps the preview
    // well above the 1000 bytes needed to count as a real one.
    auto noise = [] { return vips::VImage::gaussnoise(160, 120, vips::VImage::option()->set("sigma", 60.0)); };
    noise().bandjoin(noise()).bandjoin(noise()).cast(VIPS_FORMAT_UCHAR)
        .jpegsave(big.c_str(), vips::VImage::option()->set("Q", 95));
    lt::testing::make_jpeg(dir_ / "body.jpg", {}, 32, 24);
    // The "<=" form makes exiftool store the content of the named file in the tag.
    run({"exiftool", "-q", "-overwrite_original", "-ThumbnailImage<=" + big.string(), (dir_ / "body.jpg").string()});
    fs::copy_file(dir_ / "body.jpg", raw);
    const auto preview = extract_raw_preview(raw);
    ASSERT_TRUE(preview);
    EXPECT_GT(preview->size(), 1000u);
    const auto g = geotagger_thumbnail_jpeg(raw, 220);
    ASSERT_TRUE(g);
    // The body is only 32 wide, so 160 proves that the picture came from the embedded preview. It
    // also stays below the limit of 220 without being enlarged.
    EXPECT_EQ(decode(*g).width(), 160);
    // Only a placeholder preview (1000 bytes or less): no thumbnail.
    lt::testing::make_jpeg(dir_ / "small.jpg", {}, 8, 8);
    lt::testing::make_jpeg(dir_ / "tiny body.jpg", {}, 32, 24);
    run({"exiftool", "-q", "-overwrite_original", "-ThumbnailImage<=" + (dir_ / "small.jpg").string(),
         (dir_ / "tiny body.jpg").string()});
    fs::copy_file(dir_ / "tiny body.jpg", tiny_raw);
    EXPECT_FALSE(extract_raw_preview(tiny_raw));

    // Videos of 3 s (seek to second 1) and 0.5 s (no second 1: first frame).
    for (const char* len : {"3", "0.5"}) {
        const fs::path v = dir_ / (std::string("clip ") + len + ".mp4");
        run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=10", "-t", len,
             "-c:v", "libx264", "-pix_fmt", "yuv420p", v.string()});
        // The frame comes out 384 wide from a 640 wide video; the geotagger call below brings the
        // same clip down to 220.
        const auto frame = extract_video_thumbnail(v);
        ASSERT_TRUE(frame) << len;
        EXPECT_EQ(decode(*frame).width(), 384);
        const auto t = geotagger_thumbnail_jpeg(v, 220);
        ASSERT_TRUE(t);
        EXPECT_EQ(decode(*t).width(), 220);
        EXPECT_FALSE(_get_thumbnail_data_url(v));  // no pin thumbnails for videos
    }
}

TEST_F(Thumbnails, HostileFilesGiveNoThumbnail) {
    const auto start = std::chrono::steady_clock::now();
    lt::testing::write_text(dir_ / "empty.mp4", "");
    // Opening a FIFO for reading blocks until a writer comes, and none ever does here. The file
    // type has to be checked before the file is opened or given to a tool.
    ASSERT_EQ(mkfifo((dir_ / "clip.mp4").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir_ / "pipe.jpg").c_str(), 0600), 0);
    lt::testing::write_text(dir_ / "broken.jpg", std::string("\xff\xd8\xff\xe0") + " not really a jpeg");
    // Decoded, this would take 30000 x 30000 x 3 bytes, about 2.7 GB, so it must be refused by the
    // size in its header.
    write_huge_png(dir_ / "huge.png", 30000, 30000);
    lt::testing::write_text(dir_ / "fake.heic", "ftypheic but nothing else");
    // gone.jpg is never created and stands for a file that has vanished.
    for (const char* name : {"empty.mp4", "clip.mp4", "pipe.jpg", "broken.jpg", "huge.png", "fake.heic", "gone.jpg"}) {
        EXPECT_FALSE(geotagger_thumbnail_jpeg(dir_ / name, 220)) << name;
        EXPECT_FALSE(thumbnail_data_url(dir_ / name)) << name;
    }
    // Refused from headers and file types: nothing waited for a time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(Thumbnails, PinCacheFollowsTheFile) {
    const fs::path cache = dir_ / "cache";
    set_cache_dir(cache);
    const fs::path p = dir_ / "pin.jpg";
    lt::testing::make_jpeg(p, {}, 300, 200);
    const auto first = _get_thumbnail_data_url(p);
    ASSERT_TRUE(first);
    EXPECT_EQ(decode(from_data_url(*first)).width(), 128);
    // Counts the files in the cache. The directory must exist by then, which is why the first
    // thumbnail is made before the first count.
    auto entries = [&] { return std::distance(fs::directory_iterator(cache), fs::directory_iterator()); };
    EXPECT_EQ(entries(), 1);
    EXPECT_EQ(_get_thumbnail_data_url(p), first);
    EXPECT_EQ(entries(), 1);
    // Only the modification time changes, not the content. That alone gives a new fingerprint and
    // a second entry; the old entry stays, hence 2.
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3));
    EXPECT_TRUE(_get_thumbnail_data_url(p));
    EXPECT_EQ(entries(), 2);
    EXPECT_TRUE(fs::exists(cache / (*_fingerprint(p) + ".jpg")));
    // Resets the global setting, so that later calls do not use a directory that is removed with
    // this test.
    set_cache_dir({});
}
