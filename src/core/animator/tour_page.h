#pragma once
// The multi-track extension of the map page: one set of line layers per
// tour and the entry points the multi-track frame loop drives.
//   TOUR_COORDS, TOUR_COLORS, TOUR_OFFSETS, TOUR_N (also N_TOURS)
//   fitTourView(coords) -> {center: [lon, lat], zoom} | null
//                          the camera that fits one tour's bounds at the
//                          configured pitch, computed without moving the map
//   advanceFrameMulti(tourIdx, localIdx, brg, lon, lat, zm, pt, showDot)
//                          earlier tours whole, the current one up to
//                          localIdx, later ones not at all; marker on the
//                          current point in the tour's colour (hidden unless
//                          showDot); camera applied; overlays at the point's
//                          place in the joined series
#include <string>
#include <vector>

#include "core/animator/config.h"

namespace lt::animator {

// One tour as the page draws it.
struct PageTour {
    std::vector<LonLat> coords;
    std::string color;  // empty or invalid: the configuration's line_color
};

// Index of each tour's first point in the joined point list.
std::vector<size_t> tour_offsets(const std::vector<PageTour>& tours);

// Sources and line layers `mtrack{i}` of every tour, for the map set-up.
std::string tour_layers_js(const AnimatorConfig& cfg, const std::vector<PageTour>& tours, bool terrain);
// The constants and entry points, for the page script.
std::string tour_script_js(const AnimatorConfig& cfg, const std::vector<PageTour>& tours);

}  // namespace lt::animator
