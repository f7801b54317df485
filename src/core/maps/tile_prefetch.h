#pragma once
// Fetches a render's tiles before its first frame: every tile its views
// need from the sources of the network, through the local tile server (so
// they land in the tile cache), several at once. Frames then never wait on
// the network, and a render of the same views again makes no request.
#include <functional>
#include <string>
#include <vector>

#include "core/maps/tile_cover.h"
#include "core/maps/tile_source.h"

namespace lt::maps {

struct PrefetchReport {
    int tiles = 0;  // tiles asked for
    double seconds = 0;
};

// The tiles of `views` for each source (its URL the loopback template).
// Terrain sources also get the next lower zoom level, which 3D terrain
// draws from.
std::vector<std::pair<const TileSource*, TileKey>> plan_prefetch(const std::vector<TileSource>& sources,
                                                                 const std::vector<MapView>& views);

// Fetches them with `parallel` requests at once. `progress(done, total)` and
// `check_cancel()` run on the calling thread (check_cancel may throw to
// stop). Throws lt::Error with the tile server's message when a source is
// down.
PrefetchReport prefetch_tiles(const std::vector<TileSource>& sources, const std::vector<MapView>& views,
                              const std::function<void(int, int)>& progress,
                              const std::function<void()>& check_cancel, int parallel = 12);

}  // namespace lt::maps
