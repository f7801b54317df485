#pragma once
// Geometry of synthetic routes: simplification and smoothing of road lines,
// even resampling, great-circle flight arcs, and the GPX file a synthetic
// route is written to. Coordinates are [lon, lat] in WGS84 degrees; the
// line operations work in the plane of degrees, lengths are great-circle
// metres.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace lt::route {

// Network, token and no-route problems of the route tools; the message is
// German and shown to the user.
LT_DECLARE_ERROR(RouteError);

using Coord = std::array<double, 2>;  // {lon, lat}
using Line = std::vector<Coord>;

// A computed route: its line, length and travel time (0 for flight arcs).
struct Route {
    Line coords;
    double distance_m = 0.0;
    double duration_s = 0.0;
};

// Flight arc through the waypoints: one great circle per leg with
// max(16, n_points / legs) steps. Throws RouteError for fewer than 2.
Route arc_route(const Line& waypoints, int n_points = 120);

// Writes a GPX 1.1 file with one track `name` of the points (no elevation).
// With duration_s > 0 and at least 2 points the points carry times evenly
// spread from 2020-01-01T00:00:00Z. Creates the parent folder, replaces an
// existing file; returns `path`. Throws RouteError for a coordinate that is
// not finite.
std::filesystem::path write_gpx(const Line& coords, const std::filesystem::path& path,
                                const std::string& name = "Route", double duration_s = 0.0);

}  // namespace lt::route
