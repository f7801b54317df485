#include "core/maps/map_data.h"

// The files are pulled in by the assembler, byte for byte, with a NUL after
// each; LT_MAP_DATA_DIR is their folder (a compile definition, and the build
// recompiles this file when one of them changes).
#define LT_EMBED(sym, file)                                                   \
    __asm__(".section .rodata\n"                                             \
            ".balign 16\n"                                                   \
            ".global " #sym "_begin\n" #sym "_begin:\n"                      \
            ".incbin \"" LT_MAP_DATA_DIR "/" file "\"\n"                     \
            ".global " #sym "_end\n" #sym "_end:\n"                          \
            ".byte 0\n"                                                      \
            ".previous\n");                                                  \
    extern "C" const char sym##_begin[];                                     \
    extern "C" const char sym##_end[];

LT_EMBED(lt_map_offline_style, "offline-style.json")
LT_EMBED(lt_map_world_geojson, "world-50m.geojson")
LT_EMBED(lt_map_protomaps_layers, "protomaps-layers.json")
LT_EMBED(lt_map_openmaptiles_layers, "openmaptiles-layers.json")

namespace lt::maps {

namespace {
std::string_view span(const char* begin, const char* end) {
    return std::string_view(begin, static_cast<size_t>(end - begin));
}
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
