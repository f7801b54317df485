#pragma once
// Every job that draws a free map of the network (route video, tour map,
// tour video) fetches the tiles of its views into the tile cache before its
// first picture: the pictures then never wait on the network, a source that
// is down fails the job at once with its message, and the same job again
// runs without a network.
#include <functional>
#include <string>
#include <vector>

#include "core/animator/config.h"
#include "core/maps/tile_cover.h"
#include "core/media/scaffold.h"

namespace lt::animator {

// The view of a page camera on a picture of cfg's output size: the map's
// size in CSS pixels (the picture divided by its device scale).
maps::MapView output_view(const AnimatorConfig& cfg, double lon, double lat, double zoom, double pitch,
                          double bearing);

// Whether cfg draws tiles of the network (the views are then worth working
// out).
bool draws_network_tiles(const AnimatorConfig& cfg);

// Fetches the tiles of `views` from cfg's map and terrain sources of the
// network; `say` gets "Karte laden: N / M Kacheln" as they come. Nothing
// for a map without such sources or a transparent picture. Throws lt::Error
// with the source's message when it cannot be reached; cancel-aware.
void prefetch_map_tiles(const AnimatorConfig& cfg, const std::vector<maps::MapView>& views,
                        media::RenderScaffold& run, const std::function<void(const std::string&)>& say);

}  // namespace lt::animator
