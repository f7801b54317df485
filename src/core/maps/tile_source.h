#pragma once
// A user's tile file as a source of the map page: what it holds (raster
// map, vector map of a known schema, or terrain of a known encoding), the
// tile size, and the answer for every tile request, with an empty tile in
// place of a missing one so the map never waits for or trips over it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/maps/tile_archive.h"

namespace lt::maps {

enum class TileRole { map, terrain };

enum class TileKind {
    raster,        // PNG/JPEG/WebP images
    protomaps,     // vector tiles in the Protomaps basemap schema
    openmaptiles,  // vector tiles in the OpenMapTiles schema
    terrarium,     // elevation as (R * 256 + G + B / 256) - 32768 metres
    terrain_rgb,   // elevation as -10000 + (R * 65536 + G * 256 + B) / 10 metres
};

// "raster", "protomaps", "openmaptiles", "terrarium", "terrain-rgb".
std::string tile_kind_name(TileKind k);

// What the page needs to know of one tile file.
struct TileSource {
    std::string url;  // tile URL template ending in {z}/{x}/{y}; empty: no file
    TileKind kind = TileKind::raster;
    TileFormat format = TileFormat::unknown;
    int minzoom = 0;
    int maxzoom = 0;
    std::optional<LonLatBounds> bounds;
    int tile_size = 256;  // pixels of raster and terrain tiles
    std::string attribution;
    // Tiles from the network (through the tile cache): a render fetches
    // them all before its first frame.
    bool remote = false;
    bool empty() const { return url.empty(); }
};

// Decides what the file is in its role; the URL stays empty. Throws
// MapFileError for a vector map of an unknown schema and for terrain that
// is not PNG or WebP.
TileSource describe_tiles(TileArchive& archive, TileRole role);

// Which schema a vector tile set follows by its layer names; none when
// neither.
std::optional<TileKind> vector_schema(const std::vector<std::string>& layers);

// Which elevation encoding a DEM tile uses: by the metadata's `encoding`
// when it names one, else by its pixels (sea level is red 128 in Terrarium
// and red 1 in Terrain-RGB). Throws lt::Error when the tile does not decode.
TileKind terrain_encoding(std::string_view encoding, std::string_view sample_tile);

// z, x and y of a request path's last three segments: decimal digits only
// and a valid tile address. None otherwise.
struct TileAddress {
    int z = 0;
    uint32_t x = 0;
    uint32_t y = 0;
};
std::optional<TileAddress> parse_tile_address(std::string_view z, std::string_view x, std::string_view y);

struct TileAnswer {
    std::string content_type;
    std::string body;
    bool found = false;  // false: the empty stand-in
};

// One registered file, ready to answer requests from any thread.
class TileService {
public:
    TileService(std::shared_ptr<TileArchive> archive, TileSource source);
    const TileSource& source() const { return source_; }
    const TileArchive& archive() const { return *archive_; }
    // The tile, or the empty stand-in when the file has none there, the
    // request lies outside its zoom range or bounds, or it cannot be read:
    // no bytes for vector tiles, a transparent image for raster maps, flat
    // ground at sea level for terrain.
    TileAnswer answer(const TileAddress& at) const;

private:
    std::shared_ptr<TileArchive> archive_;
    TileSource source_;
    std::string content_type_;
    std::string empty_body_;
};

// A PNG of `size` × `size` pixels of one RGBA colour.
std::string solid_png(int size, uint8_t r, uint8_t g, uint8_t b, uint8_t a);

}  // namespace lt::maps
