#pragma once
// The calls between our C++ and the pages we load: the render pages in the
// headless browser (resources/pages: the route map, the transparent route
// page, the elevation chart) and the studio window's page (resources/ui).
// Every entry point that a renderer, the live view, the frame capture or a
// menu calls is named here once, and the scripts define it under that name.
// A page that gains an entry point gains it here first; C++ never spells a
// page function anywhere else.
//
// Each render page gets its data as one JSON value in PAGE_DATA, written by
// its generator before the page's scripts (which never contain generated
// code). Calls are built with call() below: numbers in their shortest
// round-trip form, texts as JSON safe inside a script.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"

namespace lt::pages {

// The global holding a page's data.
inline constexpr std::string_view PAGE_DATA = "LT_PAGE";

// ---- The route page: the map page of videos and stills (route_map.js) and,
// for the core set marked (*), the transparent page (route_transparent.js).
namespace route {
// (*) -> bool: true after the map's first idle (transparent: the first
// animation frame).
inline constexpr std::string_view IS_READY = "isReady";
// (*) -> {ready, style, faults: [{status, url, message, style}]}; the URLs
// carry the token.
inline constexpr std::string_view MAP_STATE = "__mapState";
// (*) -> {center: [lon, lat], zoom}: the view cached at the first idle (the
// bounds fit or the override view); before that the bbox centre, zoom 12.
inline constexpr std::string_view INITIAL_VIEW = "getInitialView";
// (*) (idx, bearing, lon, lat, zoom, pitch[, false]): the track drawn to
// point idx, marker, camera (not with a seventh argument false; zoom and
// pitch may be null = keep), overlays, photo pins and signs; forces a draw.
inline constexpr std::string_view ADVANCE_FRAME = "advanceFrame";
// (*) -> Promise: the frame drawn, 60 ms settled; at most 5 s.
inline constexpr std::string_view WAIT_FOR_RENDER = "waitForRender";
// Begin-frame capture (*): waitForDrawable() -> Promise once what the next
// draw needs is loaded (at most 5 s); __markFrame() asks for a draw in the
// next begin frame; __frameDone() -> bool: that draw happened and went idle.
inline constexpr std::string_view WAIT_FOR_DRAWABLE = "waitForDrawable";
inline constexpr std::string_view MARK_FRAME = "__markFrame";
inline constexpr std::string_view FRAME_DONE = "__frameDone";
// (samples: [[bearing, lon, lat, zoom, pitch], ...]) -> Promise: visits each
// view in turn, filling the tile cache.
inline constexpr std::string_view PREWARM_TILES = "prewarmTiles";
// The faithful camera: __camPrepFaithful(cams) captures one exact pose per
// {t, lng, lat, zoom, pitch, bearing} (pass the list as a call argument);
// __camFaithful(t) places the camera between them at timeline progress t.
inline constexpr std::string_view PREPARE_FAITHFUL = "__camPrepFaithful";
inline constexpr std::string_view FAITHFUL_CAMERA = "__camFaithful";
// (*) (t): shows each overlay box only inside its time window (video s).
inline constexpr std::string_view OVERLAY_TIMING = "__overlayTiming";
// Photo pins and signs: the filters take the marker's track anchor (the
// page calls them itself from advanceFrame; the frame loop calls the sign
// filter during intro and hold); SIGNS_READY is false while signs draw.
inline constexpr std::string_view PHOTO_PINS_FILTER = "__photoPinsAnchorFilter";
inline constexpr std::string_view SIGNS_FILTER = "__signsAnchorFilter";
inline constexpr std::string_view SIGNS_READY = "__signsReady";
// The still view (bearing, pitch): the whole line at the fit view, no dot.
inline constexpr std::string_view SHOW_STILL_VIEW = "showStillView";
// The multi-track extension (route_tours.js): fitTourView(coords) ->
// {center, zoom} | null; advanceFrameMulti(tour, localIdx, bearing, lon,
// lat, zoom, pitch, showDot).
inline constexpr std::string_view FIT_TOUR_VIEW = "fitTourView";
inline constexpr std::string_view ADVANCE_FRAME_MULTI = "advanceFrameMulti";
// The live view's change in place (look: {css, overlaysHtml, overlays,
// showOverlays, layers, mapOptions} as the generator makes them for the
// same page) -> bool: taken (paint and layout of the same layers, the
// overlay boxes, the fit view and the logo corner at the frame's present
// size); false: the page must be built anew.
inline constexpr std::string_view APPLY_LOOK = "applyLook";
// () -> name of the WebGL renderer, for the timing report.
inline constexpr std::string_view GL_RENDERER = "__glRenderer";
// Map operations the frame loop calls directly on the page's `map`.
inline constexpr std::string_view MAP_TILES_LOADED = "map.areTilesLoaded";
inline constexpr std::string_view MAP_TRIGGER_REPAINT = "map.triggerRepaint";
inline constexpr std::string_view MAP_SET_PADDING = "map.setPadding";
// -> [clientWidth, clientHeight] of the map canvas.
inline constexpr std::string_view MAP_CANVAS_SIZE = "__canvasSize";
}  // namespace route

// ---- The elevation chart (elevation_chart.js).
namespace chart {
// (progress 0..1): draws the profile up to that share of the range.
inline constexpr std::string_view ADVANCE_FRAME = "advanceFrame";
inline constexpr std::string_view IS_READY = "isReady";
inline constexpr std::string_view WAIT_FOR_RENDER = "waitForRender";
// Set once the fixed part is drawn.
inline constexpr std::string_view READY_FLAG = "_ready";
}  // namespace chart

// ---- The overlay of a video clip (clip_overlay.js): transparent, no map.
namespace clip {
// (t): the track at t seconds after its first time: live values, the dot
// on the small map and on the elevation profile ("–" and no dots outside
// the track's time).
inline constexpr std::string_view SHOW_TIME = "showTime";
// () -> {time_s, inside, lon, lat, speed_kmh, dist_m, ele_m, sensors: {key:
// value}, texts: {field id: text shown}} of the last showTime.
inline constexpr std::string_view VALUES = "__clipValues";
// -> bool: true after the first animation frame.
inline constexpr std::string_view IS_READY = "isReady";
// -> Promise: what showTime changed is drawn.
inline constexpr std::string_view WAIT_FOR_RENDER = "waitForRender";
}  // namespace clip

// ---- The studio window's page: what the menus and the window call.
namespace studio {
inline constexpr std::string_view PICK_TRACK = "pickGpx";
inline constexpr std::string_view EXPORT_GPX = "exportCurrentGpx";
// (format): kml, kmz, tcx, geojson.
inline constexpr std::string_view EXPORT_TRACK = "exportCurrent";
inline constexpr std::string_view EXPORT_CSV = "exportCurrentCsv";
inline constexpr std::string_view OPEN_SETTINGS = "openSettingsModal";
inline constexpr std::string_view OPEN_MAPBOX_HELP = "openMapboxHelpModal";
// (context text).
inline constexpr std::string_view OPEN_BUG_REPORT = "openBugReportModal";
inline constexpr std::string_view OPEN_ABOUT = "openAboutModal";
// Every track of a folder rendered with one preset.
inline constexpr std::string_view OPEN_BATCH = "openBatchModal";
// Renders the open module's track with its settings.
inline constexpr std::string_view RENDER_CURRENT = "renderCurrent";
// Opens what a later start handed over (queued at the bridge).
inline constexpr std::string_view OPEN_REQUESTED = "openRequested";
}  // namespace studio

// One argument of a call, as script text.
class Arg {
public:
    Arg(double v);  // shortest round-trip decimal; non-finite as 0
    Arg(int v);
    Arg(long long v);
    Arg(unsigned long v);
    Arg(bool v);
    Arg(const char*) = delete;  // texts go through text()
    // `v` with exactly `decimals` decimals (printf rounding), for values
    // whose rounding is part of the call.
    static Arg fixed(double v, int decimals);
    // Any JSON value (texts, lists, objects), safe inside a script.
    static Arg json(const Json& v);
    const std::string& text() const { return text_; }

private:
    struct Raw {};
    Arg(Raw, std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// `window.<function>(args)` as an expression. `function` may name a member
// of a page global ("map.triggerRepaint").
std::string call(std::string_view function, std::initializer_list<Arg> args = {});
// The same as a statement that does nothing where the page lacks the
// function: `if (typeof window.f === 'function') window.f(args);`.
std::string call_if_defined(std::string_view function, std::initializer_list<Arg> args = {});
// `window.<name>` (a page global's value), e.g. `window.__signsReady`.
std::string global(std::string_view name);

}  // namespace lt::pages
