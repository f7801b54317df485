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

// Simplification tolerance in degrees at coarseness 1.
inline constexpr double _MAX_SIMPLIFY_DEG = 0.06;
// Points of a road line after smoothing.
inline constexpr int _SMOOTH_POINTS = 500;

// Distance of `p` from the segment a-b, in degrees.
double _perp_dist(const Coord& p, const Coord& a, const Coord& b);

// Douglas-Peucker with `tolerance` in degrees (iterative).
Line _simplify_dp(const Line& line, double tolerance);

// Uniform Catmull-Rom spline through the points with about `target` points.
Line _catmull_rom(const Line& line, int target);

// Exactly `count` points evenly spread by length along the line (the line
// itself when count <= 2, it has fewer than 2 points, or no length).
Line _densify(const Line& line, int count);

// n + 1 points on the great circle from (lon0, lat0) to (lon1, lat1), both
// ends included and exact; longitudes continuous (they may leave
// -180..180). Antipodal ends run along the start's meridian over the pole
// of the start's hemisphere.
Line _great_circle_points(double lon0, double lat0, double lon1, double lat1, int n);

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
