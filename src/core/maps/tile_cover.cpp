#include "core/maps/tile_cover.h"

#include <algorithm>
#include <cmath>

namespace lt::maps {

namespace {

constexpr double PI = 3.14159265358979323846;
// The map library's vertical field of view.
constexpr double FOV_Y = 0.6435011087932844;
// Ground farther than this many camera distances is left to the fog.
constexpr double FAR_LIMIT = 6.0;
constexpr int GRID_X = 24, GRID_Y = 16;
// Up to this many camera distances away the map keeps its deepest zoom.
constexpr double NEAR_SPAN = 2.0;

double mercator_x(double lon) { return (lon + 180.0) / 360.0; }
double mercator_y(double lat) {
    const double s = std::sin(std::clamp(lat, -85.0511, 85.0511) * PI / 180.0);
    return 0.5 - std::log((1 + s) / (1 - s)) / (4 * PI);
}

}  // namespace

void add_view_tiles(std::set<TileKey>& into, const MapView& v, int tile_size, bool vector, int minzoom, int maxzoom,
                    double margin) {
    if (v.width <= 0 || v.height <= 0 || tile_size <= 0 || maxzoom < minzoom) return;
    const double world = 512.0 * std::pow(2.0, v.zoom);  // pixels of the world at the view's zoom
    const double cx = mercator_x(v.lon) * world, cy = mercator_y(v.lat) * world;
    const double pitch = std::clamp(v.pitch, 0.0, 85.0) * PI / 180.0;
    const double bearing = v.bearing * PI / 180.0;
    const double dist = 0.5 / std::tan(FOV_Y / 2) * v.height;  // camera to centre, pixels
    const double height = dist * std::cos(pitch);
    const double ideal = v.zoom + std::log2(512.0 / tile_size);
    // Screen axes on the ground: up (away from the viewer) and right.
    const double up_x = std::sin(bearing), up_y = -std::cos(bearing);
    const double right_x = std::cos(bearing), right_y = std::sin(bearing);

    const double w = v.width * (1 + 2 * margin), h = v.height * (1 + 2 * margin);
    for (int gy = 0; gy <= GRID_Y; ++gy) {
        const double sy = -h / 2 + h * gy / GRID_Y;  // screen y, down positive
        const double denom = dist * std::cos(pitch) + sy * std::sin(pitch);
        if (denom <= 1e-6) continue;  // above the horizon
        const double t = height / denom;
        for (int gx = 0; gx <= GRID_X; ++gx) {
            const double sx = -w / 2 + w * gx / GRID_X;
            const double ray_f = dist * std::sin(pitch) - sy * std::cos(pitch);
            const double ray_len = t * std::sqrt(sx * sx + ray_f * ray_f + denom * denom);
            if (ray_len > FAR_LIMIT * dist) continue;
            const double r = t * sx;
            const double f = -dist * std::sin(pitch) + t * ray_f;
            const double wx = cx + r * right_x + f * up_x, wy = cy + r * right_y + f * up_y;
            // Far ground is drawn from lower zoom levels; the ground near
            // the centre stays at the view's own.
            const double shift = std::max(0.0, std::log2(ray_len / (NEAR_SPAN * dist)));
            const double zf = ideal - shift;
            int z = static_cast<int>(vector ? std::floor(zf) : std::round(zf));
            z = std::clamp(z, minzoom, maxzoom);
            const double n = std::pow(2.0, z);
            const double tx = wx / world * n, ty = wy / world * n;
            if (ty < 0 || ty >= n) continue;
            const double wrapped = tx - std::floor(tx / n) * n;
            into.emplace(z, static_cast<uint32_t>(std::floor(wrapped)), static_cast<uint32_t>(std::floor(ty)));
        }
    }
}

}  // namespace lt::maps
