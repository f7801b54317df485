#pragma once
// The scripts of the render pages (resources/pages), compiled into the
// program so a render never has to find the resources folder for them.
// A generator puts the ones its page needs after the page's data
// (page_protocol.h); the order matters, each may use what the earlier ones
// defined.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace lt::pages {

enum class PageScript {
    route_track,        // the track and its series from the page data
    route_overlays,     // live values, elevation profile, box time windows
    route_tours,        // the multi-track extension
    route_markers,      // photo pins and signs
    route_map,          // the map, its layers and the frame entry points
    route_transparent,  // the map-less page's drawing and entry points
    elevation_chart,    // the elevation-profile chart
    clip_overlay,       // the overlay of a video clip
};

// The script's text as stored in resources/pages.
std::string_view page_script(PageScript script);
// Its file name there (route_map.js, …).
std::string_view page_script_file(PageScript script);
// Every script, in the order above.
const std::vector<PageScript>& all_page_scripts();

// The statement that hands a page its data: `window.LT_PAGE = <data>;`,
// the data written as JSON that is safe inside a script element.
std::string page_data_statement(const Json& data);

}  // namespace lt::pages
