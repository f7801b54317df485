/*
 * Builds and reshapes lines of lon/lat points and writes them as GPX. Simplifying and smoothing
 * work on plain degrees, while lengths use the haversine distance and arcs are computed on the
 * unit sphere. arc_route joins one great circle per pair of waypoints, shifting longitudes so that
 * neighbouring points stay close; longitudes may therefore leave -180..180, and later steps have
 * to accept that. write_gpx checks the coordinates before it builds the document and can add
 * evenly spread times.
 */
#include "core/route/geometry.h"
#include "core/route/geometry_internal.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <sstream>
#include <utility>

#include "core/gpx/gpx.h"
#include "base/text.h"

namespace lt::route {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kRadToDeg = 180.0 / std::numbers::pi;
// Microseconds from 1970 to 2020-01-01T00:00:00Z, the first time of a
// synthetic track.
constexpr int64_t kSyntheticStartUs = 1577836800LL * 1000000LL;

struct Vec3 {
    double x, y, z;
};

// The x axis points to longitude 0 on the equator, z to the north pole: lon 90, lat 0 gives about
// (0, 1, 0).
Vec3 unit_vector(double lon_deg, double lat_deg) {
    const double p = lat_deg * kDegToRad, l = lon_deg * kDegToRad;
    return {std::cos(p) * std::cos(l), std::cos(p) * std::sin(l), std::sin(p)};
}

// Reverses unit_vector. Both angles come from ratios, so v need not have length 1; the longitude
// lies within -180..180.
Coord lon_lat_of(const Vec3& v) {
    return {std::atan2(v.y, v.x) * kRadToDeg, std::atan2(v.z, std::sqrt(v.x * v.x + v.y * v.y)) * kRadToDeg};
}

// Shifts `lon` by whole turns until it lies within 180 degrees of `prev`.
double near_longitude(double lon, double prev) {
    while (lon - prev > 180.0) lon -= 360.0;
    while (lon - prev < -180.0) lon += 360.0;
    // For lon -179 after prev 179 the difference is -358, so one turn is added and 181 comes back,
    // 2 degrees further on.
    return lon;
}

// Unit tangent at the start that the arc to the start's antipode follows:
// along the start's meridian toward the pole of its hemisphere; from a pole,
// down the start's meridian.
Vec3 antipodal_tangent(double lon0_deg, double lat0_deg) {
    const double p = lat0_deg * kDegToRad, l = lon0_deg * kDegToRad;
    // At a pole the computed cosine is about 6e-17 rather than 0, hence a threshold instead of a
    // test for equality.
    if (std::cos(p) < 1e-12) return {std::cos(l), std::sin(l), 0.0};
    Vec3 north{-std::sin(p) * std::cos(l), -std::sin(p) * std::sin(l), std::cos(p)};
    const double len = std::sqrt(north.x * north.x + north.y * north.y + north.z * north.z);
    // The equator counts as north, so the choice of pole is defined for every latitude.
    const double sign = lat0_deg >= 0.0 ? 1.0 : -1.0;
    return {sign * north.x / len, sign * north.y / len, sign * north.z / len};
}

bool finite(const Coord& c) { return std::isfinite(c[0]) && std::isfinite(c[1]); }

// A Coord is lon, lat while the haversine function takes latitude first, hence the swapped
// indices.
double length_m(const Coord& a, const Coord& b) { return gpx::_haversine_m(a[1], a[0], b[1], b[0]); }

// XML 1.0 cannot carry most control characters; a name that holds them
// would make the file unreadable.
std::string xml_safe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned, the bytes of multi-byte UTF-8 characters are 128 or more and pass; as
    // signed values they would be negative and get dropped.
    for (unsigned char c : text)
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += static_cast<char>(c);
    return out;
}

}  // namespace

// Distance in degrees from p to the segment a-b, not to the endless line through it. For a (0,0),
// b (10,0) and p (13,4), t is 1.3, clamped to 1, and the distance is measured to b: 5.
double _perp_dist(const Coord& p, const Coord& a, const Coord& b) {
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    // With a and b equal the division below would be 0 / 0.
    if (dx == 0.0 && dy == 0.0) return std::hypot(p[0] - a[0], p[1] - a[1]);
    double t = ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p[0] - (a[0] + t * dx), p[1] - (a[1] + t * dy));
}

Line _simplify_dp(const Line& line, double tolerance) {
    // Written as a negated comparison so that a NaN tolerance also returns the line unchanged.
    if (!(tolerance > 0.0) || line.size() < 3) return line;
    std::vector<char> keep(line.size(), 0);
    keep.front() = keep.back() = 1;
    // Index ranges still to be examined. An explicit stack keeps a long line from causing deep
    // recursion.
    std::vector<std::pair<size_t, size_t>> stack{{0, line.size() - 1}};
    while (!stack.empty()) {
        auto [i0, i1] = stack.back();
        stack.pop_back();
        if (i1 <= i0 + 1) continue;
        double best = -1.0;
        size_t idx = i0;
        for (size_t i = i0 + 1; i < i1; ++i) {
            double d = _perp_dist(line[i], line[i0], line[i1]);
            if (d > best) {  // strict: the earlier point wins a tie
                best = d;
                idx = i;
            }
        }
        // With tolerance 1, the middle of (0,0), (5,3), (10,0) is 3 away and stays; at (5,0.5) it
        // would be dropped with everything else in its range. idx lies strictly inside the range,
        // so both halves are shorter and the loop ends.
        if (best > tolerance) {
            keep[idx] = 1;
            stack.emplace_back(i0, idx);
            stack.emplace_back(idx, i1);
        }
    }
    Line out;
    for (size_t i = 0; i < line.size(); ++i)
        if (keep[i]) out.push_back(line[i]);
    return out.size() < 2 ? line : out;
}

// Smooths the line with a curve through all input points. target is approximate: the points are
// spread evenly over the segments, so 5 input points with target 10 give 10 / 4 = 2.5, rounded to
// 2 per segment, and 2 * 4 + 1 = 9 points.
Line _catmull_rom(const Line& line, int target) {
    if (line.size() < 3) return _densify(line, target);
    Line pts;
    pts.reserve(line.size() + 2);
    // The first and last points are doubled because a segment needs a neighbour on both sides;
    // segment s runs from pts[s + 1] to pts[s + 2].
    pts.push_back(line.front());
    pts.insert(pts.end(), line.begin(), line.end());
    pts.push_back(line.back());
    const size_t segments = line.size() - 1;
    // nearbyint under the default rounding mode rounds half to even.
    const int per = std::max(2, static_cast<int>(std::nearbyint(static_cast<double>(target) / segments)));
    Line out;
    out.reserve(segments * per + 1);
    for (size_t s = 0; s < segments; ++s) {
        const Coord &p0 = pts[s], &p1 = pts[s + 1], &p2 = pts[s + 2], &p3 = pts[s + 3];
        for (int k = 0; k < per; ++k) {
            // t starts at 0, where the formula gives exactly p1, and stops short of 1, as that
            // point opens the next segment. The last input point is therefore added after the
            // loop.
            const double t = static_cast<double>(k) / per, t2 = t * t, t3 = t2 * t;
            Coord c;
            for (int d = 0; d < 2; ++d)
                c[d] = 0.5 * (2.0 * p1[d] + (-p0[d] + p2[d]) * t + (2.0 * p0[d] - 5.0 * p1[d] + 4.0 * p2[d] - p3[d]) * t2 +
                              (-p0[d] + 3.0 * p1[d] - 3.0 * p2[d] + p3[d]) * t3);
            out.push_back(c);
        }
    }
    out.push_back(line.back());
    return out;
}

// Places count points at equal distances along the line: 100 m with count 5 gives 0, 25, 50, 75
// and 100 m. Inner input points are not necessarily kept, so sharp corners may be cut.
Line _densify(const Line& line, int count) {
    if (count <= 2 || line.size() < 2) return line;
    std::vector<double> cum(line.size(), 0.0);
    for (size_t i = 1; i < line.size(); ++i) cum[i] = cum[i - 1] + length_m(line[i - 1], line[i]);
    const double total = cum.back();
    // All points in one place leave no length to divide up.
    if (!(total > 0.0)) return line;
    Line out;
    out.reserve(count);
    // Start of the current segment. Targets grow, so j moves forward only, and the j + 2 limit
    // keeps j + 1 a valid index when rounding puts the last target past the end.
    size_t j = 0;
    for (int i = 0; i < count; ++i) {
        const double target = total * i / (count - 1);
        while (j + 2 < line.size() && cum[j + 1] < target) ++j;
        const double seg = cum[j + 1] - cum[j];
        // Repeated points make a segment of length zero; f = 0 then avoids dividing by it.
        const double f = seg > 0.0 ? (target - cum[j]) / seg : 0.0;
        out.push_back({line[j][0] + f * (line[j + 1][0] - line[j][0]), line[j][1] + f * (line[j + 1][1] - line[j][1])});
    }
    return out;
}

// Returns n + 1 points including both ends. delta is the angle between them, taken from the
// haversine formula, which stays accurate for close points.
Line _great_circle_points(double lon0, double lat0, double lon1, double lat1, int n) {
    if (!std::isfinite(lon0) || !std::isfinite(lat0) || !std::isfinite(lon1) || !std::isfinite(lat1))
        throw RouteError(Msg("route.invalid_coordinate"));
    const double p0 = lat0 * kDegToRad, p1 = lat1 * kDegToRad;
    const double s1 = std::sin((p1 - p0) / 2), s2 = std::sin((lon1 - lon0) * kDegToRad / 2);
    const double h = s1 * s1 + std::cos(p0) * std::cos(p1) * s2 * s2;
    // Rounding can push the root slightly above 1, where asin would give NaN.
    const double delta = 2.0 * std::asin(std::min(1.0, std::sqrt(h)));
    // Coinciding ends return just the two inputs, whatever n is; sin_delta would otherwise be zero
    // and divide the weights below.
    if (delta < 1e-12) return {{lon0, lat0}, {lon1, lat1}};
    n = std::max(n, 1);

    const Vec3 a = unit_vector(lon0, lat0), b = unit_vector(lon1, lat1);
    const double sin_delta = std::sin(delta);
    // Near the antipode sin δ vanishes and the usual interpolation divides
    // by (almost) zero; every great circle through the start then reaches the
    // far end, so a fixed one is taken.
    const bool antipodal = sin_delta < 1e-9;
    const Vec3 t = antipodal ? antipodal_tangent(lon0, lat0) : Vec3{};

    Line out;
    out.reserve(n + 1);
    out.push_back({lon0, lat0});
    for (int k = 1; k < n; ++k) {
        const double f = static_cast<double>(k) / n;
        Vec3 v;
        if (antipodal) {
            // Turns the start vector toward the tangent by the angle f * delta; a full half turn
            // arrives at -a, the antipode.
            const double c = std::cos(f * delta), s = std::sin(f * delta);
            v = {c * a.x + s * t.x, c * a.y + s * t.y, c * a.z + s * t.z};
        } else {
            // Weights that move at constant speed along the arc. Halfway over 90 degrees both are
            // sin 45 / sin 90 = 0.7071, so lon 0 and lon 90 on the equator meet at lon 45.
            const double wa = std::sin((1.0 - f) * delta) / sin_delta, wb = std::sin(f * delta) / sin_delta;
            v = {wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z};
        }
        out.push_back(lon_lat_of(v));
    }
    // Both ends are stored as given, free of the rounding of the vector round trip.
    out.push_back({lon1, lat1});
    // Goes front to back, as a point is compared with its already shifted predecessor. From 170 to
    // -170 the longitudes run on to 190.
    for (size_t i = 1; i < out.size(); ++i) out[i][0] = near_longitude(out[i][0], out[i - 1][0]);
    return out;
}

Route arc_route(const Line& waypoints, int n_points) {
    if (waypoints.size() < 2) throw RouteError(Msg("route.start_and_end_needed"));
    const int legs = static_cast<int>(waypoints.size()) - 1;
    // Splits n_points over the legs with at least 16 steps in each. For 500 points and 3 legs that
    // is 166 steps and 3 * 166 + 1 = 499 points; for 100 points and 10 legs the minimum applies
    // and gives 161.
    const int steps = std::max(16, n_points / legs);
    Route r;
    for (int i = 0; i < legs; ++i) {
        const Coord &from = waypoints[i], &to = waypoints[i + 1];
        Line leg = _great_circle_points(from[0], from[1], to[0], to[1], steps);
        if (!r.coords.empty()) {
            // A leg starts where the previous one ended, also when that one
            // crossed the 180° meridian and left -180..180: shift the whole
            // leg by full turns so the line does not jump around the globe.
            const double shift = near_longitude(leg.front()[0], r.coords.back()[0]) - leg.front()[0];
            for (auto& c : leg) c[0] += shift;
            // The leg's first point is the previous leg's last one; keeping it would put a
            // duplicate at each waypoint.
            leg.erase(leg.begin());
        }
        r.coords.insert(r.coords.end(), leg.begin(), leg.end());
    }
    for (size_t i = 1; i < r.coords.size(); ++i) r.distance_m += length_m(r.coords[i - 1], r.coords[i]);
    r.duration_s = 0.0;
    return r;
}

std::filesystem::path write_gpx(const Line& coords, const std::filesystem::path& path, const std::string& name,
                                double duration_s) {
    // Runs before anything is built or written, so a bad coordinate leaves an existing file
    // untouched.
    for (const auto& c : coords)
        if (!finite(c)) throw RouteError(Msg("route.invalid_coordinates"));
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto gpx = doc.append_child("gpx");
    gpx.append_attribute("version") = "1.1";
    gpx.append_attribute("creator") = "Lumotrek Studio";
    gpx.append_attribute("xmlns") = "http://www.topografix.com/GPX/1/1";
    auto trk = gpx.append_child("trk");
    trk.append_child("name").text().set(xml_safe(name).c_str());
    auto seg = trk.append_child("trkseg");
    // Times need a positive, finite duration, and two points because the offset divides by size -
    // 1. Otherwise the points are written without time.
    const bool timed = duration_s > 0.0 && std::isfinite(duration_s) && coords.size() >= 2;
    for (size_t i = 0; i < coords.size(); ++i) {
        auto pt = seg.append_child("trkpt");
        pt.append_attribute("lat") = decimal_text(coords[i][1]).c_str();
        pt.append_attribute("lon") = decimal_text(coords[i][0]).c_str();
        if (timed) {
            // Spreads the duration by index, not by distance: 3600 s over 5 points puts them 900 s
            // apart, the last at exactly 3600 s.
            const double offset_s = duration_s * static_cast<double>(i) / static_cast<double>(coords.size() - 1);
            std::string iso = gpx::format_iso_time_utc(kSyntheticStartUs + std::llround(offset_s * 1e6));
            if (ends_with(iso, "+00:00")) iso = iso.substr(0, iso.size() - 6) + "Z";
            pt.append_child("time").text().set(iso.c_str());
        }
    }
    std::ostringstream text;
    doc.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    std::error_code ec;
    // The error code keeps this call from throwing when the folder cannot be created, leaving it
    // to the write below to succeed or fail.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    write_file_atomic(path, text.str());
    return path;
}

}  // namespace lt::route
