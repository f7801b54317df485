#pragma once
// PMTiles version 3: a 127-byte header, a root directory, JSON metadata,
// optional leaf directories and the tile data, all little-endian. A
// directory is a list of entries sorted by tile id (the position on the
// Hilbert curves of all zoom levels before and at the tile's), stored as
// varint columns and usually gzip-compressed; an entry with run length 0
// points at a leaf directory instead of a tile.
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/maps/tile_archive.h"

namespace lt::maps {

inline constexpr std::size_t PMTILES_HEADER_BYTES = 127;

enum class PmCompression : uint8_t { unknown = 0, none = 1, gzip = 2, brotli = 3, zstd = 4 };

struct PmHeader {
    uint64_t root_offset = 0, root_bytes = 0;
    uint64_t metadata_offset = 0, metadata_bytes = 0;
    uint64_t leaf_offset = 0, leaf_bytes = 0;
    uint64_t data_offset = 0, data_bytes = 0;
    uint64_t addressed_tiles = 0, tile_entries = 0, tile_contents = 0;
    bool clustered = false;
    PmCompression internal_compression = PmCompression::unknown;
    PmCompression tile_compression = PmCompression::unknown;
    uint8_t tile_type = 0;  // 0 unknown, 1 mvt, 2 png, 3 jpeg, 4 webp, 5 avif
    int min_zoom = 0, max_zoom = 0;
    double min_lon = 0, min_lat = 0, max_lon = 0, max_lat = 0;
    int center_zoom = 0;
    double center_lon = 0, center_lat = 0;
};

struct PmEntry {
    uint64_t tile_id = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t run_length = 0;  // 0: a leaf directory
};

// The tile id of z/x/y. Requires valid_tile_address(z, x, y).
uint64_t pmtiles_tile_id(int z, uint32_t x, uint32_t y);

// Reads the header; throws lt::Error (without the file name) when the magic,
// version or a field is wrong.
PmHeader parse_pmtiles_header(std::string_view bytes);

// Decodes one (already decompressed) directory. Throws lt::Error when it is
// cut short, empty, or its numbers overflow.
std::vector<PmEntry> decode_pmtiles_directory(std::string_view bytes);

// The entry of a sorted directory that covers `tile_id`: a tile entry whose
// run includes it, or the leaf whose range may hold it. None when no entry
// can.
std::optional<PmEntry> find_pmtiles_entry(const std::vector<PmEntry>& dir, uint64_t tile_id);

// Opens a PMTiles file (see open_tile_archive, which dispatches here).
std::unique_ptr<TileArchive> open_pmtiles(const std::filesystem::path& path, std::string_view role);

// `length` bytes from `offset`; throws lt::Error when they cannot be had.
using PmRangeReader = std::function<std::string(uint64_t offset, uint64_t length)>;
// An archive of `size` bytes read through `read` (a remote file read in
// ranges). `where` starts every message ("Die Kartenquelle „…“").
std::unique_ptr<TileArchive> open_pmtiles_ranges(const std::string& address, const MsgValue& where,
                                                 uint64_t size, PmRangeReader read);

}  // namespace lt::maps
