#include "core/maps/map_data.h"

#include "base/embedded_file.h"

// LT_MAP_DATA_DIR is the files' folder (a compile definition, and the
// build recompiles this file when one of them changes).
#define LT_EMBED(sym, file) LT_EMBED_FILE(sym, LT_MAP_DATA_DIR "/" file)

LT_EMBED(lt_map_offline_style, "offline-style.json")
LT_EMBED(lt_map_world_geojson, "world-50m.geojson")
LT_EMBED(lt_map_protomaps_layers, "protomaps-layers.json")
LT_EMBED(lt_map_openmaptiles_layers, "openmaptiles-layers.json")

namespace lt::maps {

namespace {
std::string_view span(const char* begin, const char* end) { return embedded_text(begin, end); }
}  // namespace

std::string_view offline_style_text() { return span(lt_map_offline_style_begin, lt_map_offline_style_end); }
std::string_view world_geojson_text() { return span(lt_map_world_geojson_begin, lt_map_world_geojson_end); }
std::string_view protomaps_layers_text() {
    return span(lt_map_protomaps_layers_begin, lt_map_protomaps_layers_end);
}
std::string_view openmaptiles_layers_text() {
    return span(lt_map_openmaptiles_layers_begin, lt_map_openmaptiles_layers_end);
}

}  // namespace lt::maps
