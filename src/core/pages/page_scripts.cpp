/*
 * Keeps the render pages' scripts inside the program as text and looks them up by enumerator. The
 * embed lines bring in the files, and one table joins an enumerator with its file name and the two
 * pointers around its text; text, name and list are all read from that table. Page data takes a
 * separate path: it becomes an assignment to a global and does not touch the table.
 */
#include "core/pages/page_scripts.h"

#include "base/embedded_file.h"
#include "base/page_text.h"
#include "core/pages/page_protocol.h"

// LT_PAGES_DIR is the scripts' folder (a compile definition).
#define LT_EMBED(sym, file) LT_EMBED_FILE(sym, LT_PAGES_DIR "/" file)

LT_EMBED(lt_page_route_track, "route_track.js")
LT_EMBED(lt_page_route_overlays, "route_overlays.js")
LT_EMBED(lt_page_route_tours, "route_tours.js")
LT_EMBED(lt_page_route_markers, "route_markers.js")
LT_EMBED(lt_page_route_map, "route_map.js")
LT_EMBED(lt_page_route_transparent, "route_transparent.js")
LT_EMBED(lt_page_elevation_chart, "elevation_chart.js")
LT_EMBED(lt_page_clip_overlay, "clip_overlay.js")

namespace lt::pages {

namespace {

struct Embedded {
    PageScript script;
    const char* file;
    const char* begin;
    const char* end;
};

// The row order is what all_page_scripts returns, so keep it equal to the enum's order. A new
// script needs an LT_EMBED line, an enumerator and a row here.
const Embedded SCRIPTS[] = {
    {PageScript::route_track, "route_track.js", lt_page_route_track_begin, lt_page_route_track_end},
    {PageScript::route_overlays, "route_overlays.js", lt_page_route_overlays_begin, lt_page_route_overlays_end},
    {PageScript::route_tours, "route_tours.js", lt_page_route_tours_begin, lt_page_route_tours_end},
    {PageScript::route_markers, "route_markers.js", lt_page_route_markers_begin, lt_page_route_markers_end},
    {PageScript::route_map, "route_map.js", lt_page_route_map_begin, lt_page_route_map_end},
    {PageScript::route_transparent, "route_transparent.js", lt_page_route_transparent_begin,
     lt_page_route_transparent_end},
    {PageScript::elevation_chart, "elevation_chart.js", lt_page_elevation_chart_begin, lt_page_elevation_chart_end},
    {PageScript::clip_overlay, "clip_overlay.js", lt_page_clip_overlay_begin, lt_page_clip_overlay_end},
};

// An enumerator left out of the table would get route_track's row, without an error.
const Embedded& find(PageScript script) {
    for (const auto& e : SCRIPTS)
        if (e.script == script) return e;
    return SCRIPTS[0];  // every enumerator is in the table
}

}  // namespace

std::string_view page_script(PageScript script) {
    const Embedded& e = find(script);
    return embedded_text(e.begin, e.end);
}

std::string_view page_script_file(PageScript script) { return find(script).file; }

const std::vector<PageScript>& all_page_scripts() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The language runs this initialisation once, even when several threads arrive
    // together.
    static const std::vector<PageScript> all = [] {
        std::vector<PageScript> v;
        for (const auto& e : SCRIPTS) v.push_back(e.script);
        return v;
    }();
    return all;
}

std::string page_data_statement(const Json& data) {
    return global(PAGE_DATA) + " = " + json_for_script(data) + ";";
}

}  // namespace lt::pages
