#pragma once
// Client of the Mapbox web services the route tools use: Geocoding,
// Directions and Map Matching. One HTTPS GET per request; each answer is
// reduced to what the route features need. The caller passes the access
// token with every call; nothing is stored between calls. Failures are
// RouteErrors with a German message that never contains the token.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/route/geometry.h"
#include "base/json.h"

namespace lt::route {

inline constexpr const char* MAPBOX_API_BASE = "https://api.mapbox.com";
inline constexpr const char* USER_AGENT = "LumotrekStudio";
inline constexpr int MAX_WAYPOINTS = 25;
inline constexpr int _MATCH_RADIUS_M = 25;

// Request value to API profile.
const std::map<std::string, std::string>& _PROFILES();

// Where and how requests go. Tests point `api_base` at a local server.
struct ServiceOptions {
    std::string api_base = MAPBOX_API_BASE;
    // PEM file of trusted CAs; empty means the system trust store.
    std::string ca_file;
    std::chrono::milliseconds timeout{20000};
};

struct Place {
    std::string name;
    double lon = 0.0;
    double lat = 0.0;
};

// A line that the services may or may not have snapped to the network.
struct MatchedLine {
    Line coords;
    bool matched = false;
};

// Places for `query` (trimmed; blank gives none without a request), at most
// `limit` (clamped to 1..10), names in German.
std::vector<Place> geocode(const std::string& query, const std::string& token, int limit = 1,
                           const ServiceOptions& options = {});

// Road route through 2..25 waypoints, simplified by the coarseness (given,
// else 0.55 with `grob`, 0.1 without; clamped to 0..1) and smoothed to about
// 500 points. Profile names are case-insensitive; unknown ones mean driving.
Route road_route(const Line& waypoints, const std::string& token, const std::string& profile = "driving",
                 bool grob = true, std::optional<double> coarseness = std::nullopt,
                 const ServiceOptions& options = {});

// The routed line between two points, unchanged; empty and not matched when
// there is no route. The profile is looked up as given (unknown: walking).
MatchedLine directions_geometry(const Coord& a, const Coord& b, const std::string& token,
                                const std::string& profile = "walking", const ServiceOptions& options = {});

// Snaps a trace onto the path network in windows of 100 points that overlap
// by 2; a window the service cannot match keeps its own points. Throws
// RouteError for fewer than 2 points and for any failed request.
MatchedLine map_match(const Line& coords, const std::string& token, const std::string& profile = "walking",
                      double radius_m = _MATCH_RADIUS_M, const ServiceOptions& options = {});

}  // namespace lt::route
