#pragma once
// The phases every map renderer (route video, tour map) goes through once
// its page is open: waiting until the map is ready, telling a map service
// that cannot be reached or refuses the token from a slow one, and reading
// the initial view.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/animator/config.h"
#include "core/animator/page.h"
#include "core/media/scaffold.h"
#include "base/error.h"
#include "platform/browser/browser.h"

namespace spdlog {
class logger;
}

namespace lt::animator {

// The map service failed in a way no waiting mends.
LT_DECLARE_ERROR(MapServiceError);

inline constexpr const char* MAP_SERVICE_UNREACHABLE =
    "Der Kartendienst Mapbox ist nicht erreichbar — bitte die Internetverbindung prüfen.";
// "Mapbox hat den Zugangs-Token abgelehnt (HTTP {status}) — …"
std::string map_token_refused_message(int status);
// "Der Kartendienst Mapbox liefert den Kartenstil nicht (HTTP {status})."
std::string map_style_failed_message(int status);

// The longest a Mapbox style may take to arrive before the service counts
// as unreachable; the map then has the rest of MAP_READY_LIMIT to draw.
inline constexpr std::chrono::milliseconds MAP_STYLE_DEADLINE{15000};
inline constexpr std::chrono::milliseconds MAP_READY_LIMIT{30000};

// One failed fetch the page saw.
struct MapFault {
    std::optional<int> status;  // HTTP status; none or 0 when no answer came
    std::string url;            // carries the token
    std::string message;
    bool after_style = false;   // the style had loaded before it
};
// What the page reports through __mapState().
struct MapState {
    bool ready = false;
    bool style = false;
    std::vector<MapFault> faults;
};
MapState parse_map_state(const Json& value);

// The failure that ends a render, or none: a refused token (401, 403) at
// any time; before the style arrived, any failed fetch (no answer: the
// service cannot be reached; another status: the style is not delivered);
// and no style at all once `style_overdue`.
std::optional<std::string> map_failure(const MapState& state, bool style_overdue);

struct MapReadyOptions {
    bool offline = false;  // the offline style: nothing to fetch
    bool wait_for_signs = false;
    // Extra wait once ready: Mapbox styles keep streaming tiles and fonts
    // after the first idle.
    std::chrono::milliseconds settle{0};
    std::string not_ready_warning;  // logged when the map is not ready in time
    std::string secret;             // redacted from logged fault URLs
};

// Polls the page until its map is ready (first idle), failing with
// MapServiceError as map_failure() decides; a map that only takes long is
// used anyway after MAP_READY_LIMIT (with the warning). Then the signs, then
// the settle. Every wait is cancel-aware. Returns whether the map was ready.
bool wait_until_map_ready(media::RenderScaffold& run, platform::Page& page, const MapReadyOptions& options);

// Fails with MapServiceError when the page saw a refused token since it
// became ready (tiles or terrain of a token without the right scope).
void check_map_faults(platform::Page& page);

// The view cached at the map's first idle: the bounds fit (or the override
// view). The bbox midpoint and zoom 12 when the page has none.
struct MapView {
    double lon = 0.0;
    double lat = 0.0;
    double zoom = 12.0;
};
MapView read_initial_view(platform::Page& page, const PageBBox& bbox, spdlog::logger& log);

}  // namespace lt::animator
