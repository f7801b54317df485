#pragma once
// MBTiles: an SQLite database with a `tiles` table (zoom_level, tile_column,
// tile_row in the TMS scheme, so rows count from the south, and tile_data)
// and a `metadata` table of name/value texts. Vector tiles are usually
// gzip-compressed inside it.
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/maps/tile_archive.h"

namespace lt::maps {

// Opens an MBTiles file read-only (see open_tile_archive, which dispatches
// here).
std::unique_ptr<TileArchive> open_mbtiles(const std::filesystem::path& path, std::string_view role);

}  // namespace lt::maps
