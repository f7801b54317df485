// The image module: opened at first use, refused with a message that names
// it when it is missing or not ours, and the rasters that cross into it
// keep their bands and colours.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "platform/imaging/imaging.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt;

TEST(ImagingModule, RefusedWithTheModulesPathAndReason) {
    lt::testing::TempDir dir;
    const fs::path garbage = dir.path() / "lumotrek-imaging.so";
    write_file_atomic(garbage, "not a shared object");
    struct Case {
        const char* name;
        fs::path path;
        const char* reason;  // part of the reason
    } cases[] = {
        {"missing", dir.path() / "nowhere" / "lumotrek-imaging.so", "No such file"},
        {"not a shared object", garbage, "lumotrek-imaging.so"},
        // A real library without our entry point.
        {"foreign library", "/lib/x86_64-linux-gnu/libz.so.1", "lt_imaging_backend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)imaging::_open_module(c.path);
            ADD_FAILURE() << "opened";
        } catch (const Error& e) {
            EXPECT_EQ(e.message_id(), "render.image_module_missing");
            const std::string en = e.text(Lang::en);
            EXPECT_NE(en.find(c.path.string()), std::string::npos) << en;
            EXPECT_NE(en.find(c.reason), std::string::npos) << en;
            EXPECT_NE(en.find("reinstall"), std::string::npos) << en;
        }
    }
}

TEST(ImagingModule, TheBuiltModuleIsFoundAndOpens) {
    const auto candidates = imaging::_module_candidates();
    ASSERT_FALSE(candidates.empty());
    const fs::path* found = nullptr;
    for (const auto& c : candidates)
        if (fs::exists(c)) {
            found = &c;
            break;
        }
    ASSERT_NE(found, nullptr);
    EXPECT_NO_THROW(imaging::_open_module(*found));
}

// What a caller hands over comes back as it was: a grey + alpha PNG stays
// two bands of grey, a JPEG of it is plain sRGB, a thumbnail never grows.
TEST(ImagingModule, RastersKeepBandsAndColoursAcrossTheModule) {
    const unsigned char grey_alpha[2] = {40, 200};
    const imaging::Pixels ga = imaging::solid(6, 4, grey_alpha, 2, imaging::Colour::grey);
    const imaging::Pixels back = imaging::decode(imaging::encode_png(ga));
    EXPECT_EQ(back.width, 6);
    EXPECT_EQ(back.height, 4);
    EXPECT_EQ(back.bands, 2);
    EXPECT_EQ(back.colour, imaging::Colour::grey);
    EXPECT_EQ(back.data[0], 40);
    EXPECT_EQ(back.data[1], 200);

    const imaging::Pixels jpeg = imaging::decode(imaging::encode_jpeg(ga, 90));
    EXPECT_EQ(jpeg.bands, 3);
    EXPECT_EQ(jpeg.colour, imaging::Colour::srgb);
    EXPECT_NEAR(jpeg.data[0], 40, 3);

    const unsigned char rgb[3] = {10, 20, 30};
    const std::string png = imaging::encode_png(imaging::solid(40, 20, rgb, 3));
    const imaging::Pixels small = imaging::thumbnail(png, 10);
    EXPECT_EQ(small.width, 10);
    EXPECT_EQ(small.height, 5);
    const imaging::Pixels same = imaging::thumbnail(png, 400);
    EXPECT_EQ(same.width, 40);
    EXPECT_TRUE(imaging::thumbnail(png, 10, 799).empty());  // beyond the pixel limit
}

TEST(ImagingModule, UnreadableBytesRaiseTheImageError) {
    try {
        (void)imaging::decode("not an image");
        ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message_id(), "render.image_unreadable");
    }
}
