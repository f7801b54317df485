// What a command loads when it starts: the window's libraries and the image
// libraries only when a window or an image is wanted, and a clear error when
// the image module is gone.
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/cli_runner.h"
#include "support/map_fixtures.h"

using lt::Json;
using lt::testing::Cli;

namespace {

// The loader names every object it opens on stderr with LD_DEBUG=files.
bool loaded(const std::string& ld_debug, const std::string& library) {
    return ld_debug.find("file=" + library) != std::string::npos;
}

}  // namespace

TEST(CliStartup, CommandsWithoutImagesLoadNoImageOrWindowLibrary) {
    Cli cli;
    const auto gpx = lt::testing::data_path("gpx/two_segments.gpx");
    const std::vector<std::vector<std::string>> commands = {
        {"call", "settings_get"},
        {"info", gpx.string()},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const auto r = cli.run(args, {{"LD_DEBUG", "files"}});
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_TRUE(loaded(r.err, "libstdc++")) << "LD_DEBUG gave no list";
        for (const char* lib : {"libvips", "libheif", "libgtk-3", "libwebkit2gtk", "lumotrek-imaging"})
            EXPECT_FALSE(loaded(r.err, lib)) << lib;
    }
}

TEST(CliStartup, MissingImageModuleIsNamedWhereAnImageIsNeeded) {
    Cli cli;
    lt::testing::TempDir dir;
    const lt::testing::Bbox box{11.0, 47.0, 11.1, 47.1};
    const auto mbtiles = dir.path() / "raster.mbtiles";
    lt::testing::write_mbtiles(mbtiles, lt::testing::solid_png_tiles(box, 8, 9, {10, 120, 30}),
                               {{"format", "png"}, {"minzoom", "8"}, {"maxzoom", "9"}});
    const std::map<std::string, std::string> gone = {{"LT_IMAGING_MODULE", (dir.path() / "gone.so").string()}};

    // Nothing that needs no image notices.
    const auto settings = cli.run({"call", "settings_get"}, gone);
    EXPECT_EQ(settings.code, 0) << settings.err;

    // The map file's tile size is read from a tile: the error says what is
    // missing and where it was looked for.
    const auto info = cli.run({"call", "settings_map_file_info", Json(mbtiles.string()).dump()}, gone);
    ASSERT_EQ(info.code, 0) << info.err;
    const Json answer = Json::parse(info.out);
    EXPECT_FALSE(answer.value("ok", true));
    const std::string error = answer.value("error", "");
    EXPECT_NE(error.find("Bildmodul"), std::string::npos) << error;
    EXPECT_NE(error.find("gone.so"), std::string::npos) << error;

    // With the module in place the same file is read.
    const auto fine = cli.run({"call", "settings_map_file_info", Json(mbtiles.string()).dump()});
    ASSERT_EQ(fine.code, 0) << fine.err;
    EXPECT_EQ(Json::parse(fine.out).value("tile_size", 0), 256) << fine.out;
}
