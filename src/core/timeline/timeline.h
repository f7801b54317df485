#pragma once
// Camera timeline: turns the user's camera events into camera values for one
// moment of a route-animation render. Pure functions, no state.
//
// Positions on the timeline are fractions of the render timeline: 0.0 is the
// first video frame, 1.0 the last (intro and hold frames included), so an
// event's anchor is a moment of the video, not a point of the track.
//
// Events arrive as the JSON list the interface edits and the project stores.
// The list is shared with other event types (photos, ...); events of other
// kinds are ignored here. Malformed members never throw: a value that cannot
// be read falls back to its default (see each reader).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace lt::timeline {

// A map position in degrees.
struct LonLat {
    double lon = 0.0;
    double lat = 0.0;
    bool operator==(const LonLat&) const = default;
};

// Shift of the focus point, in percent of the viewport.
struct ScreenPosition {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const ScreenPosition&) const = default;
};

// Given a timeline anchor, the track point where the moving marker is at that
// moment, or none. Supplied by the frame loop.
using TrackPointAt = std::function<std::optional<LonLat>(double anchor)>;

// Zoom offsets at least this far apart between two zoom events that share
// their anchors with two centre events make the camera fly (zoom out, pan,
// zoom in) instead of blending both lanes linearly.
inline constexpr double FLYTO_ZOOM_DELTA_THRESHOLD = 5.0;

// ---------------------------------------------------------------------------
// Property events (one lane per kind)

// The kinds that form a lane, in the order of the result record.
inline constexpr std::string_view PROPERTY_KINDS[] = {
    "pitch", "bearing", "zoom", "center", "position", "rotation"};

// One property event as read from its JSON object. Every field is read the
// same tolerant way whatever the kind; each lane uses only its own fields.
struct PropertyEvent {
    std::string kind;
    // Moment on the render timeline; absent or unreadable counts as 0.
    double anchor = 0.0;
    // `value` of pitch, bearing and rotation events; absent or unreadable: 0.
    double value = 0.0;
    // `value` of a center event; none (null or malformed) = follow the track.
    std::optional<LonLat> center;
    // `value` of a position event; a missing, null or unreadable x or y is 0.
    ScreenPosition position;
    // Zoom: the absolute map zoom the user set; preferred when the fit zoom
    // is known.
    std::optional<double> value_absolute;
    // Zoom, older form: offset to the fit zoom; absent or unreadable: 0.
    double value_offset = 0.0;
    // Easing of the segment that ends at this event.
    std::string easing = "linear";
};

// Reads one event; none when `d` is not an object or its `kind` is not one of
// PROPERTY_KINDS.
std::optional<PropertyEvent> property_event_from_dict(const Json& d);

// The events of each kind, de-duplicated and sorted by anchor: anchors that
// agree to 4 decimals count once and the event later in the list wins.
struct PropertyLanes {
    std::vector<PropertyEvent> pitch, bearing, zoom, center, position, rotation;
    bool empty() const;
};

// `events` may be null, not a list, or hold members of any shape.
PropertyLanes extract_lanes(const Json& events);

// Result of interpolate_properties; each element is absent when its lane has
// no events.
struct CameraProperties {
    std::optional<double> pitch;
    // Not normalised to 0..360 (a blend from 350 to 10 passes 360).
    std::optional<double> bearing;
    // To be added to the fit zoom.
    std::optional<double> zoom_offset;
    // Absent = follow the track.
    std::optional<LonLat> center;
    // Absent = centred.
    std::optional<ScreenPosition> position;
    // Always absent: rotation events only count when the schema is chosen.
    std::optional<double> rotation;
};

// Camera values at `progress` (clamped to 0..1). Property events take
// precedence; only when no lane has an event are legacy camera keyframes
// used (pitch, bearing, zoom offset and centre from interpolate_camera).
//
// fit_zoom_base: the zoom at which the map shows the whole track. Without it
// zoom events fall back to `value_offset` and no fly-to is attempted.
// zoom_abs_shift: added to every absolute zoom before it becomes an offset
// (zoom correction minus log2 of the device scale factor).
CameraProperties interpolate_properties(const Json& events, double progress,
                                        double default_pitch, double default_rotation,
                                        double default_bearing_start = -10.0,
                                        std::optional<double> fit_zoom_base = std::nullopt,
                                        bool cinematic_flyto = true,
                                        const TrackPointAt& track_point_at = {},
                                        double zoom_abs_shift = 0.0);

// ---------------------------------------------------------------------------
// Legacy camera keyframes (`kind` is `camera` or absent)

struct CameraKeyframe {
    double anchor = 0.0;  // clamped to 0..1
    double pitch = 40.0;
    double bearing = -10.0;
    double zoom_offset = 0.0;
    std::optional<LonLat> center;  // none = follow the track
    std::string easing = "linear";
};

// None when `d` is not an object, its kind is not `camera`, its anchor is
// missing or not a number, or a present pitch, bearing or zoom_offset is not
// a number. A malformed `center` becomes none.
std::optional<CameraKeyframe> keyframe_from_dict(const Json& d);

// The valid camera keyframes of the list, stably sorted by anchor.
std::vector<CameraKeyframe> keyframes_from_events(const Json& events);

struct CameraValues {
    double pitch = 0.0;
    double bearing = 0.0;
    double zoom_offset = 0.0;
    std::optional<LonLat> center;
};

// Camera values from legacy keyframes. Without keyframes: the default pitch
// and the legacy sweep default_bearing_start + progress * default_rotation.
CameraValues interpolate_camera(const Json& events, double progress, double default_pitch,
                                double default_rotation, double default_bearing_start = -10.0);
CameraValues interpolate_camera(const std::vector<CameraKeyframe>& keyframes, double progress,
                                double default_pitch, double default_rotation,
                                double default_bearing_start = -10.0);

// The same on lanes extracted once (the frame loop calls this per frame).
// `legacy` are the camera keyframes of the same list (keyframes_from_events).
CameraProperties interpolate_properties(const PropertyLanes& lanes,
                                        const std::vector<CameraKeyframe>& legacy,
                                        double progress, double default_pitch,
                                        double default_rotation,
                                        double default_bearing_start = -10.0,
                                        std::optional<double> fit_zoom_base = std::nullopt,
                                        bool cinematic_flyto = true,
                                        const TrackPointAt& track_point_at = {},
                                        double zoom_abs_shift = 0.0);

// ---------------------------------------------------------------------------
// Shared maths

// Easing of a segment parameter t in 0..1: `ease_in`, `ease_out`,
// `ease_in_out`; `linear` and any unknown text give t.
double ease(std::string_view easing, double t);

// a + shortest signed arc from a to b, times t. Not wrapped.
double lerp_bearing(double a, double b, double t);

// A point of a plane in the unit of the view width 2^-zoom (Web-Mercator
// world units for map positions: the world is 1 wide).
struct PlanePoint {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const PlanePoint&) const = default;
};

// Smooth zoom-out, pan, zoom-in path (van Wijk and Nuij 2003) from (c1, z1)
// to (c2, z2) at fraction t. Returns the centre and the zoom.
std::pair<PlanePoint, double> _van_wijk_interp(PlanePoint c1, PlanePoint c2, double z1,
                                               double z2, double t);

// Web-Mercator world units (0..1 across the world, y down from the north).
double _merc_x(double lon);
double _merc_y(double lat);  // latitude clamped to +-85.051129
double _merc_x_inv(double x);
double _merc_y_inv(double y);

}  // namespace lt::timeline
