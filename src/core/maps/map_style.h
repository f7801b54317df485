#pragma once
// The offline map style: the Natural Earth world map (sea, land, coasts,
// country borders) as the base everywhere, the user's own map file drawn
// over it where it has tiles, and hillshade plus optional 3D terrain from the
// user's terrain file. No sprites and no network addresses: the labels of
// an OpenMapTiles map are drawn with the machine's own fonts by the page
// (the map's `localFontFamily`), so the style draws with nothing but the
// page itself and the loopback tile server.
#include <optional>
#include <string_view>

#include "core/maps/tile_source.h"
#include "base/json.h"

namespace lt::maps {

// Source ids of the style.
inline constexpr const char* USER_MAP_SOURCE = "usermap";
inline constexpr const char* TERRAIN_SOURCE = "lt-dem";
// The hillshade's copy of the terrain source when 3D terrain is on.
inline constexpr const char* HILLSHADE_SOURCE = "lt-dem-shade";

// How the OpenMapTiles layers are coloured: the streets map, or the
// outdoor map (greener land cover, paths and tracks stronger). Imagery is a
// raster map: it takes neither.
enum class StyleLook { streets, outdoor, imagery };

// Which labels of the map are drawn: names of places (towns, water,
// peaks), names of roads, and the borders (which are lines, not text).
struct MapLabels {
    bool place = true;
    bool road = true;
    bool borders = true;
};

// The light of the map: its colours shifted towards the time of day, the
// hillshade lit from where the sun stands.
enum class MapLight { day, dawn, dusk, night };
// "dawn", "dusk", "night"; anything else is day.
MapLight map_light(std::string_view name);

// The font family the page draws labels with (every glyph made locally).
inline constexpr const char* LABEL_FONT_FAMILY = "'DejaVu Sans', 'Noto Sans', 'Liberation Sans', sans-serif";

struct OfflineStyleOptions {
    TileSource map;      // empty: the world map alone
    TileSource terrain;  // empty: no hillshade, no terrain
    // With terrain: 3D terrain at this exaggeration (the style's `terrain`);
    // none draws the hillshade only.
    std::optional<double> terrain_exaggeration;
    StyleLook look = StyleLook::streets;
    MapLabels labels;
    MapLight light = MapLight::day;
};

// The complete style document (a fresh copy; about 1.3 MB of GeoJSON).
Json offline_style(const OfflineStyleOptions& options = {});

// The world map's style document as stored, its GeoJSON source still empty.
const Json& offline_style_document();

}  // namespace lt::maps
