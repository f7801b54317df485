#pragma once
// The multi-track extension of the map page (resources/pages/
// route_tours.js): one set of line layers per tour and the entry points the
// multi-track frame loop drives (fitTourView, advanceFrameMulti; see
// core/pages/page_protocol.h).
#include <string>
#include <vector>

#include "core/animator/config.h"
#include "base/json.h"

namespace lt::animator {

// One tour as the page draws it.
struct PageTour {
    std::vector<LonLat> coords;
    std::string color;  // empty or invalid: the configuration's line_color
};

// Index of each tour's first point in the joined point list.
std::vector<size_t> tour_offsets(const std::vector<PageTour>& tours);

// Sources and line layers `mtrack{i}` of every tour, appended to the map's
// set-up steps (page_parts.h).
void add_tour_layers(Json& steps, const AnimatorConfig& cfg, const std::vector<PageTour>& tours, bool terrain);
// The tours block of the page's data: coords, colors, offsets (each tour's
// first point in the joined list), fitPadding and fitPitch.
Json tour_page_data(const AnimatorConfig& cfg, const std::vector<PageTour>& tours);

}  // namespace lt::animator
