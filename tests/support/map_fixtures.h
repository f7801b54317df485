#pragma once
// Map tile files made by the tests: raster and terrain tiles drawn with
// libvips, vector tiles from tests/support/map_fixtures.mjs (node), MBTiles
// written with SQLite and PMTiles packed by the node script (which reads
// each archive back with the pmtiles package).
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lt::testing {

struct FixtureTile {
    int z = 0;
    uint32_t x = 0;
    uint32_t y = 0;  // XYZ scheme (from the north)
    std::string bytes;
};

using Bbox = std::array<double, 4>;  // west, south, east, north

// Why the node fixtures cannot be made here ("" when they can): node or the
// npm packages missing.
std::string node_fixture_skip_reason();
// Runs map_fixtures.mjs with `args`; throws std::runtime_error with its
// output when it fails.
void run_map_fixture_script(const std::vector<std::string>& args);

// The tiles of every zoom in minz..maxz that touch `bbox`.
std::vector<std::array<uint32_t, 3>> tiles_covering(const Bbox& bbox, int minz, int maxz);
// Solid PNG tiles of one colour.
std::vector<FixtureTile> solid_png_tiles(const Bbox& bbox, int minz, int maxz, std::array<uint8_t, 3> rgb,
                                         int size = 256);
// A cone of `height_m` metres and base radius `radius_m` around `peak` on
// flat ground at `base_m`, as Terrarium-encoded PNG tiles (Terrain-RGB when
// `terrarium` is false).
std::vector<FixtureTile> cone_dem_tiles(const Bbox& bbox, int minz, int maxz, std::array<double, 2> peak,
                                        double radius_m, double height_m, double base_m = 200.0,
                                        bool terrarium = true, int size = 256);

// DIR/Z/X/Y.EXT, one file per tile.
void write_tile_dir(const std::filesystem::path& dir, const std::vector<FixtureTile>& tiles, const std::string& ext);
std::vector<FixtureTile> read_tile_dir(const std::filesystem::path& dir);
// An MBTiles file (rows in the TMS scheme) with these metadata rows; tile
// data gzip-compressed when `gzip` is set.
void write_mbtiles(const std::filesystem::path& file, const std::vector<FixtureTile>& tiles,
                   const std::map<std::string, std::string>& metadata, bool gzip = false);

}  // namespace lt::testing
