#pragma once
// Which tiles a map view needs: the ground under every part of the screen,
// seen through a pitched camera, at the zoom level the map library loads
// there (lower zoom levels far off in a pitched view). A render fetches
// these for all of its frames before drawing the first.
#include <cstdint>
#include <set>
#include <tuple>

namespace lt::maps {

struct MapView {
    double lon = 0, lat = 0;
    double zoom = 0;     // the map's zoom (512-pixel world at zoom 0)
    double pitch = 0;    // degrees from straight down
    double bearing = 0;  // degrees clockwise from north
    int width = 0, height = 0;  // CSS pixels of the map
};

using TileKey = std::tuple<int, uint32_t, uint32_t>;  // z, x, y

// Adds the tiles of a source with `tile_size`-pixel tiles and the zoom range
// minzoom..maxzoom (beyond maxzoom the map library scales maxzoom's tiles up)
// that the view needs. `margin` widens the screen on each side by this
// share of its size (the focus shift of the frames). Raster tiles are
// chosen by the rounded zoom, vector tiles by the zoom rounded down, as the
// map library does.
void add_view_tiles(std::set<TileKey>& into, const MapView& view, int tile_size, bool vector, int minzoom,
                    int maxzoom, double margin = 0.15);

}  // namespace lt::maps
