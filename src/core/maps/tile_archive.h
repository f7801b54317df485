#pragma once
// A local file of map tiles (PMTiles or MBTiles) as the map page needs it:
// what the tiles are (vector or raster, zoom range, bounds, vector layers)
// and the bytes of one tile by z/x/y in the usual XYZ scheme. Opening checks
// the file thoroughly enough that a bad file fails here, at the start of a
// render, with a German message; a single damaged or missing tile later only
// reads as missing.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace lt::maps {

// A tile file that cannot be used; the message names the file and the fault.
LT_DECLARE_ERROR(MapFileError);

// Largest tile we hand out, stored or unpacked; real tiles stay far below.
inline constexpr std::size_t MAX_TILE_BYTES = 8 * 1024 * 1024;
// Deepest zoom level a request may name.
inline constexpr int MAX_TILE_ZOOM = 30;

enum class TileFormat { unknown, mvt, png, jpeg, webp };

// "pbf", "png", "jpg", "webp" or "unknown".
std::string tile_format_name(TileFormat f);
// From the MBTiles `format` text (pbf, mvt, png, jpg, jpeg, webp).
TileFormat tile_format_from_name(std::string_view name);
// From the first bytes of a (decompressed) tile.
TileFormat sniff_tile_format(std::string_view bytes);

// (west, south, east, north) in degrees.
using LonLatBounds = std::array<double, 4>;

struct TileSetInfo {
    TileFormat format = TileFormat::unknown;
    int minzoom = 0;
    int maxzoom = 0;
    std::optional<LonLatBounds> bounds;
    std::string name;
    std::string attribution;
    // Ids of the vector layers (vector tiles only), from the metadata.
    std::vector<std::string> vector_layers;
    // The metadata's `encoding` member (raster DEMs: "terrarium", "mapbox").
    std::string encoding;
};

class TileArchive {
public:
    virtual ~TileArchive() = default;
    const TileSetInfo& info() const { return info_; }
    const std::filesystem::path& path() const { return path_; }
    // The tile's bytes, decompressed; none when the file has no such tile,
    // when it lies outside the zoom range, or when it cannot be read (a
    // damaged part of the file is logged, not raised). Safe to call from
    // several threads at once.
    virtual std::optional<std::string> tile(int z, uint32_t x, uint32_t y) = 0;
    // One tile of the file (decompressed), read when it was opened.
    const std::string& sample_tile() const { return sample_; }

protected:
    TileSetInfo info_;
    std::filesystem::path path_;
    std::string sample_;
};

// Opens a PMTiles or MBTiles file, told apart by its first bytes. `role`
// names the file in messages ("Kartendatei", "Geländedatei"). Throws
// MapFileError: missing file, neither format, damaged header or directory,
// an MBTiles without its `tiles` table, no tiles at all.
std::unique_ptr<TileArchive> open_tile_archive(const std::filesystem::path& path,
                                               std::string_view role = "Kartendatei");

// Unpacks gzip or zlib data (told apart by their headers); data with
// neither header is returned as it is. Throws lt::Error for broken data or
// output beyond `limit` bytes.
std::string inflate_if_compressed(std::string_view bytes, std::size_t limit = MAX_TILE_BYTES);

// True when tile z/x/y exists in the XYZ scheme (0 <= x, y < 2^z).
bool valid_tile_address(int z, uint64_t x, uint64_t y);
// The bounds of tile z/x/y in degrees (Web Mercator).
LonLatBounds tile_bounds(int z, uint32_t x, uint32_t y);
// True when the tile touches `bounds` (edges count).
bool tile_touches(int z, uint32_t x, uint32_t y, const LonLatBounds& bounds);

// --- shared by the two readers ---

// "Die Kartendatei „/path/x.pmtiles“" ("The map file “…”") — the start of
// every message about the file, inserted as its `where` or `what`. `role`
// is "Kartendatei" or "Geländedatei".
MsgValue archive_label(std::string_view role, const std::filesystem::path& path);
// A failure's message as the reason inserted into another, in both
// languages.
MsgValue reason_value(const std::exception& e);
// Takes name, attribution, encoding and the vector layers (`vector_layers`,
// or inside a `json` member that holds them as text) from a TileJSON-like
// metadata object; members of the wrong type are skipped.
void apply_metadata(TileSetInfo& info, const Json& metadata);
// Fills what the header and metadata left open from one sample tile (the
// format; vector layer names) and refuses a file without tiles or of an
// unknown tile format. Returns the sample. `where` is archive_label().
std::string complete_info(TileSetInfo& info, const std::function<std::optional<std::string>()>& sample_tile,
                   const MsgValue& where);
// Names of the layers of a vector tile (protobuf), in their order.
std::vector<std::string> mvt_layer_names(std::string_view tile);

}  // namespace lt::maps
