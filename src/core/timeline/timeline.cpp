/*
 * Turns a list of JSON camera events and a progress between 0 and 1 into the camera's pitch,
 * bearing, zoom offset, centre and screen position. Events are parsed and sorted by anchor into
 * one lane per property, and the two events around the progress are blended, with the later event
 * naming the easing. When zoom and centre change together, a curved flight in Web-Mercator space
 * can replace both blended results. Only when no property lane exists are the same events read as
 * whole-camera keyframes. Nothing is kept between calls, but the lookups rely on lanes and
 * keyframes being sorted by anchor.
 */
#include "core/timeline/timeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>

namespace lt::timeline {

namespace {

constexpr double kPi = std::numbers::pi;
// Web-Mercator's latitude limit: beyond it the projection runs off to
// infinity, and map libraries clamp the same way.
constexpr double kMaxMercatorLat = 85.051129;
// Curvature of the fly-to path: how far the camera zooms out to pan.
constexpr double kRho = 1.42;
// Two anchors closer than this belong to the same cut of the video.
constexpr double kFlytoAnchorTolerance = 0.001;

// A JSON number or a text that reads fully as one. Anything else, and
// non-finite results, give none, so a stray "nan" cannot poison a camera.
std::optional<double> to_number(const Json& v) {
    if (v.is_number()) {
        double d = v.get<double>();
        if (std::isfinite(d)) return d;
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    const char* first = s.data();
    const char* last = s.data() + s.size();
    while (first < last && std::isspace(static_cast<unsigned char>(*first))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(last[-1]))) --last;
    // from_chars does not accept a leading plus, so it is stepped over here: " +1.5 " reads as
    // 1.5. The end check below rejects trailing text, so "1,5" or "12px" gives none rather than 1
    // or 12.
    if (first < last && *first == '+') ++first;
    if (first == last) return std::nullopt;
    double d = 0.0;
    auto [end, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || end != last || !std::isfinite(d)) return std::nullopt;
    return d;
}

// A plain JSON number (the form the interface writes for coordinates).
std::optional<double> json_number(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<double> member_number(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return to_number(*it);
}

// `[lon, lat, ...]` with two numbers; anything else means "no free centre".
std::optional<LonLat> lonlat_from(const Json& v) {
    if (!v.is_array() || v.size() < 2) return std::nullopt;
    auto lon = json_number(v[0]);
    auto lat = json_number(v[1]);
    if (!lon || !lat) return std::nullopt;
    return LonLat{*lon, *lat};
}

// A missing or non-text easing becomes "linear". An unknown name is kept as it is, and ease() then
// treats it as linear too.
std::string easing_from(const Json& obj) {
    auto it = obj.find("easing");
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
    return "linear";
}

// Positive remainder, as the bearing and longitude arithmetic needs it.
double mod_pos(double a, double m) {
    // fmod keeps the sign of its first argument: -20 over 360 gives -20, which the correction
    // turns into 340.
    double r = std::fmod(a, m);
    if (r < 0) r += m;
    return r;
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

double clamp_progress(double progress) {
    // A render with a single frame divides 0 by 0; that frame is the start.
    if (!std::isfinite(progress)) return 0.0;
    return std::clamp(progress, 0.0, 1.0);
}

// Anchors that agree to 4 decimals are one moment for the user: the
// interface's slider cannot tell them apart, so the later edit wins.
std::string anchor_key(double anchor) {
    // For example, 0.12341 and 0.12344 both become "0.1234" and collide, while 0.12346 becomes
    // "0.1235" and stays separate. The event itself keeps its unrounded anchor.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", anchor);
    return buf;
}

// Index i of the first pair with lane[i].anchor <= p <= lane[i+1].anchor.
template <class Event>
std::optional<std::size_t> segment_of(const std::vector<Event>& lane, double p) {
    // Needs a lane sorted by anchor. Both ends are inclusive, so a p exactly on an inner anchor
    // matches the segment that ends there, which callers then evaluate at t = 1. A p outside the
    // lane, or a lane of fewer than two events, gives none.
    for (std::size_t i = 0; i + 1 < lane.size(); ++i) {
        if (lane[i].anchor <= p && p <= lane[i + 1].anchor) return i;
    }
    return std::nullopt;
}

// How blend_lane mixes two values: Eased and ShortestArc shape the progress with the later event's
// easing, Linear ignores easing, and ShortestArc treats the values as degrees and turns the short
// way.
enum class Blend { Eased, Linear, ShortestArc };

// Value of one lane at p, read from each event through `get`; none only for an empty lane. Before
// the first and after the last anchor the end values are held. Example: value 10 at 0.2 and 30 at
// 0.6 with p = 0.3 gives t = 0.25, so Linear yields 15 and Eased with "ease_in" yields 10 + 20 *
// 0.0625 = 11.25.
template <class Get>
std::optional<double> blend_lane(const std::vector<PropertyEvent>& lane, double p, Get get,
                                 Blend blend) {
    if (lane.empty()) return std::nullopt;
    if (lane.size() == 1 || p <= lane.front().anchor) return get(lane.front());
    if (p >= lane.back().anchor) return get(lane.back());
    auto i = segment_of(lane, p);
    if (!i) return get(lane.back());
    const PropertyEvent& a = lane[*i];
    const PropertyEvent& b = lane[*i + 1];
    double span = b.anchor - a.anchor;
    // Guards the division above against two events on one anchor; the later event wins.
    if (span <= 0) return get(b);
    double t = (p - a.anchor) / span;
    double va = get(a);
    double vb = get(b);
    switch (blend) {
        case Blend::Linear: return lerp(va, vb, t);
        case Blend::Eased: return lerp(va, vb, ease(b.easing, t));
        case Blend::ShortestArc: return lerp_bearing(va, vb, ease(b.easing, t));
    }
    return vb;
}

// Zoom of an event relative to this render's fit zoom. With an absolute zoom of 12 and no shift, a
// fit of 10 gives 2 and a fit of 11 gives 1, and fit plus offset is 12 both times. Without an
// absolute value or a known fit, the stored relative offset is used and the shift has no effect.
double effective_zoom_offset(const PropertyEvent& e, std::optional<double> fit_zoom_base,
                             double zoom_abs_shift) {
    // The absolute zoom survives reloads and a changed fit; it lands on the
    // same view whatever the fit zoom of this render is.
    if (e.value_absolute && fit_zoom_base) return *e.value_absolute + zoom_abs_shift - *fit_zoom_base;
    return e.value_offset;
}

// With a single known centre, that centre holds for the whole segment, whatever t is; none comes
// out only when both are missing. Longitudes are mixed as plain numbers, without wrapping at 180
// degrees.
std::optional<LonLat> blend_centres(std::optional<LonLat> a, std::optional<LonLat> b, double t) {
    if (a && b) return LonLat{lerp(a->lon, b->lon, t), lerp(a->lat, b->lat, t)};
    if (a) return a;
    return b;
}

// Free centre at p, or none when the camera should follow the track. An event without a centre
// stands for track-following from its anchor, so none can also come from the held first or last
// event, not just from a lane without centres.
std::optional<LonLat> centre_lane(const std::vector<PropertyEvent>& lane, double p,
                                  const TrackPointAt& track_point_at) {
    bool any = std::any_of(lane.begin(), lane.end(),
                           [](const PropertyEvent& e) { return e.center.has_value(); });
    if (!any) return std::nullopt;
    if (lane.size() == 1 || p <= lane.front().anchor) return lane.front().center;
    if (p >= lane.back().anchor) return lane.back().center;
    auto i = segment_of(lane, p);
    if (!i) return lane.back().center;
    const PropertyEvent& a = lane[*i];
    const PropertyEvent& b = lane[*i + 1];
    double span = b.anchor - a.anchor;
    double t = span > 0 ? (p - a.anchor) / span : 1.0;
    t = ease(b.easing, t);
    if (!a.center && !b.center) return std::nullopt;  // the caller follows the track
    // Between a free centre and track-following, pan toward where the marker
    // will be instead of jumping there at the segment's end.
    std::optional<LonLat> ca = a.center;
    std::optional<LonLat> cb = b.center;
    // The marker's place is taken at the segment's anchors, not at p, so the pan has fixed end
    // points. Without the callback a missing side stays empty and blend_centres holds the other
    // one.
    if (track_point_at) {
        if (!ca) ca = track_point_at(a.anchor);
        if (!cb) cb = track_point_at(b.anchor);
    }
    return blend_centres(ca, cb, t);
}

// One sample of the curved flight. The zoom is relative to the fit zoom, like the zoom lane's
// result, so it can replace that result directly.
struct Flight {
    LonLat center;
    double zoom_offset;
};

// Samples a combined pan and zoom at p, or gives none to keep the separately blended lanes. It
// needs p inside a segment of both lanes, the two segments starting and ending together, both end
// centres known and a large enough zoom change. Progress along the flight is plain linear time;
// the events' easing is not applied.
std::optional<Flight> cinematic_flight(const PropertyLanes& lanes, double p, double fit,
                                       double zoom_abs_shift,
                                       const TrackPointAt& track_point_at) {
    auto zi = segment_of(lanes.zoom, p);
    auto ci = segment_of(lanes.center, p);
    if (!zi || !ci) return std::nullopt;
    const PropertyEvent& za = lanes.zoom[*zi];
    const PropertyEvent& zb = lanes.zoom[*zi + 1];
    const PropertyEvent& ca = lanes.center[*ci];
    const PropertyEvent& cb = lanes.center[*ci + 1];

    if (!ca.center && !cb.center) return std::nullopt;
    std::optional<LonLat> from = ca.center;
    std::optional<LonLat> to = cb.center;
    if (track_point_at) {
        if (!from) from = track_point_at(ca.anchor);
        if (!to) to = track_point_at(cb.anchor);
    }
    if (!from || !to) return std::nullopt;

    // Zoom and centre lanes are indexed separately, so their segments around p may cover different
    // times. One flight can only stand for both when they begin and end at the same moments.
    if (std::abs(za.anchor - ca.anchor) > kFlytoAnchorTolerance ||
        std::abs(zb.anchor - cb.anchor) > kFlytoAnchorTolerance)
        return std::nullopt;

    double off_a = effective_zoom_offset(za, fit, zoom_abs_shift);
    double off_b = effective_zoom_offset(zb, fit, zoom_abs_shift);
    if (std::abs(off_b - off_a) < FLYTO_ZOOM_DELTA_THRESHOLD) return std::nullopt;

    // The flight works on real zoom levels, because view width depends on the absolute zoom; the
    // fit is subtracted again on return.
    double z_a = off_a + fit;
    double z_b = off_b + fit;
    double span = cb.anchor - ca.anchor;
    double t = span > 0 ? (p - ca.anchor) / span : 1.0;
    t = std::clamp(t, 0.0, 1.0);

    // Fly the short way round the world. The path runs in the winding of the
    // start; the end's own winding is applied for the second half so the
    // flight ends exactly on the stored longitude. Both are the same places,
    // so the switch is invisible, whereas spreading the winding over the
    // flight would drag the camera once around the globe.
    double lon_a_wrapped = mod_pos(from->lon + 180.0, 360.0) - 180.0;
    double base = from->lon - lon_a_wrapped;
    double raw = to->lon - from->lon;
    double shortest = mod_pos(raw + 180.0, 360.0) - 180.0;
    double winding = raw - shortest;

    PlanePoint m_a{_merc_x(lon_a_wrapped), _merc_y(from->lat)};
    PlanePoint m_b{_merc_x(lon_a_wrapped + shortest), _merc_y(to->lat)};
    auto [m, z] = _van_wijk_interp(m_a, m_b, z_a, z_b, t);
    // The arc may zoom out past the whole world on long pans, so the level is held at 0 or above
    // before it becomes an offset.
    z = std::max(0.0, z);
    double lon = _merc_x_inv(m.x) + base + (t < 0.5 ? 0.0 : winding);
    return Flight{LonLat{lon, _merc_y_inv(m.y)}, z - fit};
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared maths

double ease(std::string_view easing, double t) {
    if (easing == "ease_in") return t * t;
    if (easing == "ease_out") return 1.0 - (1.0 - t) * (1.0 - t);
    if (easing == "ease_in_out") return t * t * (3.0 - 2.0 * t);
    return t;
}

// Turns by at most 180 degrees; an exact half turn goes in the positive direction. From 350 to 10
// the delta is 20, so halfway gives 360 and the end gives 370: the result is not brought back into
// 0 to 360.
double lerp_bearing(double a, double b, double t) {
    double delta = mod_pos(b - a, 360.0);
    if (delta > 180.0) delta -= 360.0;
    return a + delta * t;
}

// World x from 0 at -180 degrees to 1 at 180. It is linear and unwrapped, so a path across the
// date line simply continues past 1.
double _merc_x(double lon) { return (lon + 180.0) / 360.0; }

// World y grows southward: about 0 at the northern limit, 0.5 at the equator, about 1 at the
// southern limit. Without the clamp, a pole would make the logarithm infinite.
double _merc_y(double lat) {
    double phi = std::clamp(lat, -kMaxMercatorLat, kMaxMercatorLat) * kPi / 180.0;
    double s = std::sin(phi);
    return 0.5 - std::log((1.0 + s) / (1.0 - s)) / (4.0 * kPi);
}

double _merc_x_inv(double x) { return 360.0 * x - 180.0; }

// Inverse of _merc_y for latitudes within its limit; y = 0.5 gives 0 degrees.
double _merc_y_inv(double y) { return 180.0 / kPi * std::atan(std::sinh(kPi - 2.0 * kPi * y)); }

// Van Wijk's smooth zoom-and-pan path between two world points: the camera zooms out, travels and
// zooms in so that the motion looks even. Example with both zooms at 10 and points 0.01 apart: b0
// is about 10.3, and halfway the view is about 10.4 times wider, a zoom near 6.6. Times at or
// beyond the ends return the given points and zooms exactly.
std::pair<PlanePoint, double> _van_wijk_interp(PlanePoint c1, PlanePoint c2, double z1,
                                               double z2, double t) {
    if (t <= 0) return {c1, z1};
    if (t >= 1) return {c2, z2};
    const double rho2 = kRho * kRho;
    const double rho4 = rho2 * rho2;
    // View width as a share of the world: each zoom level halves it, putting it in the same unit
    // as the distance u.
    double w1 = std::exp2(-z1);
    double w2 = std::exp2(-z2);
    double dx = c2.x - c1.x;
    double dy = c2.y - c1.y;
    double u = std::hypot(dx, dy);
    auto straight = [&] {
        return std::pair{PlanePoint{c1.x + dx * t, c1.y + dy * t}, z1 + (z2 - z1) * t};
    };
    // The formulas below divide by u, so a flight without a real pan becomes a plain linear zoom.
    if (u < 1e-9) return {c1, z1 + (z2 - z1) * t};

    double b0 = (w2 * w2 - w1 * w1 + rho4 * u * u) / (2.0 * w1 * rho2 * u);
    double b1 = (w2 * w2 - w1 * w1 - rho4 * u * u) / (2.0 * w2 * rho2 * u);
    // ln(-b + sqrt(b^2 + 1)) is -asinh(b); the asinh form keeps its digits
    // when b is large, where the logarithm of a difference would cancel.
    double r0 = -std::asinh(b0);
    double r1 = -std::asinh(b1);
    // S is the length of the whole path, and s = t * S walks it at constant speed. A length that
    // is not finite or not positive describes no usable path, so the straight blend replaces it.
    double S = (r1 - r0) / kRho;
    if (!std::isfinite(S) || S <= 0) return straight();

    double s = t * S;
    // us is the distance covered on the ground and ws the view width at s. At s = 0 they reduce to
    // 0 and w1, the start of the flight.
    double us = (w1 / rho2) * (std::cosh(r0) * std::tanh(kRho * s + r0) - std::sinh(r0));
    double ws = w1 * std::cosh(r0) / std::cosh(kRho * s + r0);
    double zoom = std::log2(1.0 / std::max(1e-12, ws));
    double f = us / u;
    if (!std::isfinite(f) || !std::isfinite(zoom)) return straight();
    return {PlanePoint{c1.x + dx * f, c1.y + dy * f}, zoom};
}

// ---------------------------------------------------------------------------
// Property events

std::optional<PropertyEvent> property_event_from_dict(const Json& d) {
    if (!d.is_object()) return std::nullopt;
    auto kind_it = d.find("kind");
    if (kind_it == d.end() || !kind_it->is_string()) return std::nullopt;
    const std::string& kind = kind_it->get_ref<const std::string&>();
    if (std::find(std::begin(PROPERTY_KINDS), std::end(PROPERTY_KINDS), kind) ==
        std::end(PROPERTY_KINDS))
        return std::nullopt;

    PropertyEvent e;
    e.kind = kind;
    e.anchor = member_number(d, "anchor").value_or(0.0);
    e.easing = easing_from(d);
    static const Json null_value;
    // The value is read as a number, as a coordinate pair and as an x/y object whatever the kind,
    // and each lane later uses the form it needs. An absent value acts like JSON null: number 0
    // and no centre, which in the centre lane means following the track.
    auto value_it = d.find("value");
    const Json& value = value_it == d.end() ? null_value : *value_it;
    e.value = to_number(value).value_or(0.0);
    e.center = lonlat_from(value);
    if (value.is_object()) {
        e.position.x = member_number(value, "x").value_or(0.0);
        e.position.y = member_number(value, "y").value_or(0.0);
    }
    e.value_absolute = member_number(d, "value_absolute");
    e.value_offset = member_number(d, "value_offset").value_or(0.0);
    return e;
}

bool PropertyLanes::empty() const {
    return pitch.empty() && bearing.empty() && zoom.empty() && center.empty() &&
           position.empty() && rotation.empty();
}

// Sorts the events into one lane per property, ascending by anchor and with at most one event per
// anchor key. Unreadable entries are skipped, and input that is not an array gives empty lanes.
PropertyLanes extract_lanes(const Json& events) {
    PropertyLanes lanes;
    if (!events.is_array()) return lanes;
    // Per kind: anchor key -> event, the later event replacing the earlier.
    std::map<std::string, std::map<std::string, PropertyEvent>> by_kind;
    for (const Json& d : events) {
        auto e = property_event_from_dict(d);
        if (!e) continue;
        // The move takes effect inside the assignment, after both keys have been read from the
        // event.
        by_kind[e->kind][anchor_key(e->anchor)] = std::move(*e);
    }
    auto fill = [&](std::vector<PropertyEvent>& lane, std::string_view kind) {
        auto it = by_kind.find(std::string(kind));
        if (it == by_kind.end()) return;
        for (auto& [key, e] : it->second) lane.push_back(std::move(e));
        // The map orders its keys as text, where "10.0000" comes before "2.0000", so the numeric
        // sort is what gives segment_of its order.
        std::stable_sort(lane.begin(), lane.end(),
                         [](const PropertyEvent& a, const PropertyEvent& b) {
                             return a.anchor < b.anchor;
                         });
    };
    fill(lanes.pitch, "pitch");
    fill(lanes.bearing, "bearing");
    fill(lanes.zoom, "zoom");
    fill(lanes.center, "center");
    fill(lanes.position, "position");
    fill(lanes.rotation, "rotation");
    return lanes;
}

// Camera at one moment from prepared lanes; `legacy` must already be sorted and is consulted only
// when every lane is empty. One event of any kind, rotation included, is enough to switch the
// keyframes off. A property without a lane stays unset in the result.
CameraProperties interpolate_properties(const PropertyLanes& lanes,
                                        const std::vector<CameraKeyframe>& legacy,
                                        double progress, double default_pitch,
                                        double default_rotation, double default_bearing_start,
                                        std::optional<double> fit_zoom_base,
                                        bool cinematic_flyto, const TrackPointAt& track_point_at,
                                        double zoom_abs_shift) {
    const double p = clamp_progress(progress);
    CameraProperties out;
    if (lanes.empty()) {
        // With no events of either form nothing is filled in, so the caller can tell "no camera
        // set" from real values.
        if (legacy.empty()) return out;
        CameraValues cam =
            interpolate_camera(legacy, p, default_pitch, default_rotation, default_bearing_start);
        out.pitch = cam.pitch;
        out.bearing = cam.bearing;
        out.zoom_offset = cam.zoom_offset;
        out.center = cam.center;
        return out;
    }

    out.pitch = blend_lane(lanes.pitch, p, [](const PropertyEvent& e) { return e.value; },
                           Blend::Eased);
    out.bearing = blend_lane(lanes.bearing, p, [](const PropertyEvent& e) { return e.value; },
                             Blend::ShortestArc);
    out.zoom_offset = blend_lane(
        lanes.zoom, p,
        [&](const PropertyEvent& e) {
            return effective_zoom_offset(e, fit_zoom_base, zoom_abs_shift);
        },
        Blend::Eased);
    out.center = centre_lane(lanes.center, p, track_point_at);
    if (!lanes.position.empty()) {
        // Screen shifts follow the camera frame by frame; easing them on top
        // would make the focus point lag behind the pan.
        double x = *blend_lane(lanes.position, p,
                               [](const PropertyEvent& e) { return e.position.x; }, Blend::Linear);
        double y = *blend_lane(lanes.position, p,
                               [](const PropertyEvent& e) { return e.position.y; }, Blend::Linear);
        out.position = ScreenPosition{x, y};
    }

    // Runs after the lanes because it overwrites centre and zoom offset as a pair; when no flight
    // applies, the blended values stay. Pitch, bearing and position keep their own blends during a
    // flight.
    if (cinematic_flyto && fit_zoom_base && lanes.zoom.size() >= 2 && lanes.center.size() >= 2) {
        if (auto flight =
                cinematic_flight(lanes, p, *fit_zoom_base, zoom_abs_shift, track_point_at)) {
            out.center = flight->center;
            out.zoom_offset = flight->zoom_offset;
        }
    }
    return out;
}

CameraProperties interpolate_properties(const Json& events, double progress,
                                        double default_pitch, double default_rotation,
                                        double default_bearing_start,
                                        std::optional<double> fit_zoom_base,
                                        bool cinematic_flyto, const TrackPointAt& track_point_at,
                                        double zoom_abs_shift) {
    // Parses the whole event list on each call. A caller that samples many frames can run
    // extract_lanes once and use the overload above.
    PropertyLanes lanes = extract_lanes(events);
    std::vector<CameraKeyframe> legacy;
    if (lanes.empty()) legacy = keyframes_from_events(events);
    return interpolate_properties(lanes, legacy, progress, default_pitch, default_rotation,
                                  default_bearing_start, fit_zoom_base, cinematic_flyto,
                                  track_point_at, zoom_abs_shift);
}

// ---------------------------------------------------------------------------
// Legacy camera keyframes

std::optional<CameraKeyframe> keyframe_from_dict(const Json& d) {
    if (!d.is_object()) return std::nullopt;
    auto kind_it = d.find("kind");
    if (kind_it != d.end() && !kind_it->is_null() &&
        !(kind_it->is_string() && kind_it->get_ref<const std::string&>() == "camera"))
        return std::nullopt;

    CameraKeyframe k;
    auto anchor = member_number(d, "anchor");
    // Unlike a property event, a keyframe without a readable anchor is dropped instead of landing
    // at 0. Readable anchors are pulled into range, so 1.2 becomes 1.
    if (!anchor) return std::nullopt;
    k.anchor = std::clamp(*anchor, 0.0, 1.0);

    // A present but unreadable number means the keyframe is damaged; a
    // default in its place would silently move the camera.
    auto read = [&](const char* key, double& field) {
        auto it = d.find(key);
        if (it == d.end()) return true;
        auto v = to_number(*it);
        if (!v) return false;
        field = *v;
        return true;
    };
    if (!read("pitch", k.pitch) || !read("bearing", k.bearing) ||
        !read("zoom_offset", k.zoom_offset))
        return std::nullopt;

    // An unreadable centre does not reject the keyframe; it only leaves it without a free centre.
    if (auto it = d.find("center"); it != d.end()) k.center = lonlat_from(*it);
    k.easing = easing_from(d);
    return k;
}

std::vector<CameraKeyframe> keyframes_from_events(const Json& events) {
    std::vector<CameraKeyframe> out;
    if (!events.is_array()) return out;
    for (const Json& d : events) {
        if (auto k = keyframe_from_dict(d)) out.push_back(std::move(*k));
    }
    // Keyframes sharing an anchor are all kept, in document order, unlike in extract_lanes. Two of
    // them in mid-list make a hard cut: at that anchor the first one applies, and just after it
    // blending starts from the second.
    std::stable_sort(out.begin(), out.end(), [](const CameraKeyframe& a, const CameraKeyframe& b) {
        return a.anchor < b.anchor;
    });
    return out;
}

CameraValues interpolate_camera(const std::vector<CameraKeyframe>& keyframes, double progress,
                                double default_pitch, double default_rotation,
                                double default_bearing_start) {
    const double p = clamp_progress(progress);
    auto values_of = [](const CameraKeyframe& k) {
        return CameraValues{k.pitch, k.bearing, k.zoom_offset, k.center};
    };
    // Without keyframes the camera turns steadily: a start bearing of 30 and a rotation of 90 give
    // 75 at half progress. As soon as one keyframe exists, the defaults play no part.
    if (keyframes.empty())
        return CameraValues{default_pitch, default_bearing_start + p * default_rotation, 0.0,
                            std::nullopt};
    if (keyframes.size() == 1 || p <= keyframes.front().anchor) return values_of(keyframes.front());
    if (p >= keyframes.back().anchor) return values_of(keyframes.back());
    auto i = segment_of(keyframes, p);
    if (!i) return values_of(keyframes.back());
    const CameraKeyframe& a = keyframes[*i];
    const CameraKeyframe& b = keyframes[*i + 1];
    double span = b.anchor - a.anchor;
    if (span <= 0) return values_of(b);
    // One eased t drives all four values, so they move in step, unlike the property lanes, which
    // each have their own anchors and easing.
    double t = ease(b.easing, (p - a.anchor) / span);
    return CameraValues{lerp(a.pitch, b.pitch, t), lerp_bearing(a.bearing, b.bearing, t),
                        lerp(a.zoom_offset, b.zoom_offset, t),
                        blend_centres(a.center, b.center, t)};
}

CameraValues interpolate_camera(const Json& events, double progress, double default_pitch,
                                double default_rotation, double default_bearing_start) {
    return interpolate_camera(keyframes_from_events(events), progress, default_pitch,
                              default_rotation, default_bearing_start);
}

}  // namespace lt::timeline
