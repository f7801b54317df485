#pragma once
// The steps of the route geometry, for the Mapbox client and the tests.
#include "core/route/geometry.h"

namespace lt::route {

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

}  // namespace lt::route
