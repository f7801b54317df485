#pragma once
// The map data compiled into the program (from resources/map), so a render
// never has to find the resources folder and the page never fetches any of
// it: the offline style document, the Natural Earth world map, and the
// layer lists that draw the user's vector tiles.
#include <string_view>

namespace lt::maps {

// offline-style.json: the world map's style, its GeoJSON source still empty.
std::string_view offline_style_text();
// world-50m.geojson: land (kind "land") and country borders (kind "border").
std::string_view world_geojson_text();
// protomaps-layers.json: layers for the Protomaps schema on source "usermap".
std::string_view protomaps_layers_text();
// openmaptiles-layers.json: layers for the OpenMapTiles schema on "usermap".
std::string_view openmaptiles_layers_text();

}  // namespace lt::maps
