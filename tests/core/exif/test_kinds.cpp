/*
 * Checks the media classifiers with a table of paths, one column per predicate, and then the sizes
 * of the extension sets. No file is created, so the answers rest on the path text alone.
 */
#include <gtest/gtest.h>

#include "core/exif/kinds.h"

using namespace lt::exif;

TEST(MediaKinds, ByExtensionOnly) {
    struct Case {
        const char* path;
        bool jpeg, tiff, heif, raw, video, photo, media;
    };
    // Letter case does not matter, and just the last extension of the last path component counts,
    // so archive.jpg.zip and dir.jpg/file are no media. A name such as .jpg has no extension,
    // because its dot leads the name.
    const Case cases[] = {
        {"IMG_1.JPG", true, false, false, false, false, true, true},
        {"/a/b/x.jpe", true, false, false, false, false, true, true},
        {"scan.TIFF", false, true, false, false, false, true, true},
        {"p.heif", false, false, true, false, false, true, true},
        {"p.HEIC", false, false, true, false, false, true, true},
        {"raw.Dng", false, false, false, true, false, true, true},
        {"raw.rwl", false, false, false, true, false, true, true},
        {"clip.MOV", false, false, false, false, true, false, true},
        {"photo.insp", false, false, false, false, true, false, true},
        {"x.m2ts", false, false, false, false, true, false, true},
        {".jpg", false, false, false, false, false, false, false},
        {"dir/.jpg", false, false, false, false, false, false, false},
        {"archive.jpg.zip", false, false, false, false, false, false, false},
        {"noext", false, false, false, false, false, false, false},
        {"photo.png", false, false, false, false, false, false, false},
        {"dir.jpg/file", false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_jpeg_like(c.path), c.jpeg);
        EXPECT_EQ(is_tiff(c.path), c.tiff);
        EXPECT_EQ(is_heif(c.path), c.heif);
        EXPECT_EQ(is_raw(c.path), c.raw);
        EXPECT_EQ(is_video(c.path), c.video);
        EXPECT_EQ(is_photo(c.path), c.photo);
        EXPECT_EQ(is_media(c.path), c.media);
    }
}

TEST(MediaKinds, SetSizes) {
    EXPECT_EQ(RAW_EXTS.size(), 15u);
    EXPECT_EQ(VIDEO_EXTS.size(), 12u);
    // The sums assume that no extension belongs to two groups: 3 + 2 + 2 + 15 makes 22 photo
    // extensions, and 12 video ones bring all media to 34.
    EXPECT_EQ(ALL_PHOTO_EXTS.size(), 3u + 2u + 2u + 15u);
    EXPECT_EQ(ALL_MEDIA_EXTS.size(), ALL_PHOTO_EXTS.size() + 12u);
}
