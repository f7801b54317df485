/*
 * Checks how a list of JSON events becomes camera values at a progress between 0 and 1. Small
 * builders make the events, extract_lanes sorts them by property and anchor, and
 * interpolate_properties blends the two events around the progress. Keyframes that set several
 * properties at once take a second path through interpolate_camera, and they count only while the
 * list holds no property event. Expected values for flights are computed with _van_wijk_interp and
 * the Mercator helpers, which is why those have tests of their own with fixed numbers. The tests
 * share no mutable state and can run in any order.
 */
#include "core/timeline/timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace lt::timeline {
namespace {

// Absolute tolerance. Values here reach a few hundred, where rounding in a double is near 1e-13,
// so this absorbs rounding but still catches a wrong formula.
constexpr double kEps = 1e-9;

// Without an easing the key is left out altogether, so the default is tested too. A null value is
// different: the key is present and holds null.
Json ev(const char* kind, double anchor, Json value, const char* easing = nullptr) {
    Json e = {{"kind", kind}, {"anchor", anchor}, {"value", std::move(value)}};
    if (easing) e["easing"] = easing;
    return e;
}

// Has no value_offset on purpose: without a fit zoom such an event has no usable number left and
// counts as offset 0.
Json zoom_abs(double anchor, double value_absolute) {
    return {{"kind", "zoom"}, {"anchor", anchor}, {"value_absolute", value_absolute}};
}

// The offset is relative to the fit zoom of the render: with a fit zoom of 10, an offset of -6
// means zoom 4.
Json zoom_off(double anchor, double value_offset) {
    return {{"kind", "zoom"}, {"anchor", anchor}, {"value_offset", value_offset}};
}

// Longitude comes first, then latitude, the same order as in LonLat. Swapped values would still be
// accepted as numbers.
Json centre(double anchor, double lon, double lat) {
    return ev("center", anchor, Json::array({lon, lat}));
}

// A null centre means that the camera follows the track at this anchor, so its point has to come
// from the TrackPointAt callback.
Json centre_null(double anchor) { return ev("center", anchor, nullptr); }

// Tests presence, not value, so a pitch of 0 counts as present. A property added to
// CameraProperties has to be added here as well, or the tests for empty input will miss it.
bool all_absent(const CameraProperties& r) {
    return !r.pitch && !r.bearing && !r.zoom_offset && !r.center && !r.position && !r.rotation;
}

// Leaves the other fields at the defaults of the struct. The "defaults" case of KeyframeFromDict
// spells these out once, and the other cases can then rely on them.
CameraKeyframe at_anchor(double anchor) {
    CameraKeyframe k;
    k.anchor = anchor;
    return k;
}

// Distance between two longitudes on the circle.
double lon_distance(double a, double b) {
    // Whole turns are removed first, then the shorter side is taken: 539 and -179 differ by 718,
    // which leaves 358, and 360 - 358 gives 2.
    double d = std::fmod(std::abs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

// ---------------------------------------------------------------------------

TEST(Mercator, KnownPointsAndRoundTrip) {
    // Longitude maps linearly onto 0 to 1, as (lon + 180) / 360.
    EXPECT_NEAR(_merc_x(-180), 0.0, kEps);
    EXPECT_NEAR(_merc_x(0), 0.5, kEps);
    EXPECT_NEAR(_merc_x(180), 1.0, kEps);
    EXPECT_NEAR(_merc_y(0), 0.5, kEps);
    // The square world: the latitude limit maps onto the top and bottom edge.
    EXPECT_NEAR(_merc_y(85.051129), 0.0, 1e-7);
    // The limit is rounded to six decimals, which can shift y by several 1e-9 this close to the
    // edge, so kEps would be too tight.
    EXPECT_NEAR(_merc_y(-85.051129), 1.0, 1e-7);
    // The poles are clamped instead of running off to infinity.
    EXPECT_DOUBLE_EQ(_merc_y(90), _merc_y(85.051129));
    EXPECT_DOUBLE_EQ(_merc_y(-90), _merc_y(-85.051129));
    EXPECT_TRUE(std::isfinite(_merc_y(90)));
    // The latitudes stay inside the clamp. Beyond it the way back would return the limit instead
    // of the input.
    for (double lat : {-80.0, -45.5, -1.0, 0.0, 12.25, 47.3, 85.0}) {
        EXPECT_NEAR(_merc_y_inv(_merc_y(lat)), lat, 1e-9) << lat;
    }
    // 181 must come back as 181 and not as -179. Flights across the antimeridian rely on x running
    // past 1 without wrapping.
    for (double lon : {-179.0, -12.5, 0.0, 8.54, 179.0, 181.0}) {
        EXPECT_NEAR(_merc_x_inv(_merc_x(lon)), lon, 1e-9) << lon;
    }
    // North is up: y grows southwards.
    EXPECT_LT(_merc_y(50), _merc_y(40));
}

// At t = 0.25, ease_in is t * t = 0.0625, ease_out is 1 - 0.75 * 0.75 = 0.4375, and ease_in_out is
// 3t² - 2t³ = 0.1875 - 0.03125 = 0.15625. An unknown name falls back to linear, so a typo in a
// project changes the motion but does not stop the render.
TEST(Easing, Kinds) {
    struct Case {
        const char* easing;
        double t, expected;
    } cases[] = {
        {"linear", 0.25, 0.25},      {"bogus", 0.25, 0.25},      {"", 0.25, 0.25},
        {"ease_in", 0.25, 0.0625},   {"ease_out", 0.25, 0.4375}, {"ease_in_out", 0.25, 0.15625},
        {"ease_in_out", 0.5, 0.5},   {"ease_in", 1.0, 1.0},      {"ease_out", 0.0, 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(ease(c.easing, c.t), c.expected, kEps) << c.easing;
}

// The difference is reduced to at most half a turn and added to the start: 350 to 10 is +20, so
// halfway is 360. Exactly 180 keeps its positive direction. Because the result stays unwrapped, it
// can differ from the target by whole turns even at t = 1: 720 to 0 ends at 720, and -10 to 370
// ends at 10.
TEST(Bearing, ShortestArcWithoutWrapping) {
    struct Case {
        double a, b, t, expected;
    } cases[] = {
        {350, 10, 0.5, 360},   // across north, not back through 180
        {10, 350, 0.5, 0},     {0, 90, 0.5, 45},  {0, 180, 0.5, 90},
        {0, 181, 0.5, -89.5},  // 181 is reached the other way round
        {-10, 370, 1.0, 10},   {720, 0, 1.0, 720}, {-170, 170, 0.5, -180},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(lerp_bearing(c.a, c.b, c.t), c.expected, kEps) << c.a << " -> " << c.b;
}

// ---------------------------------------------------------------------------

TEST(Properties, NoEventsGiveNothing) {
    // A list of the wrong type and entries that are not objects count as no events and must not
    // throw. The photo event is well formed but belongs to no camera lane.
    for (const Json& events :
         {Json(), Json::array(), Json::object(), Json("x"),
          Json::array({Json{{"kind", "photo"}, {"anchor", 0.5}}, 5, "text", nullptr})}) {
        for (double p : {0.0, 0.5, 1.0}) {
            // The pitch of 40 passed in is not used to fill the gap: absent means that the
            // timeline has no say, which the caller can tell apart from a real 40.
            EXPECT_TRUE(all_absent(interpolate_properties(events, p, 40, 20))) << events.dump();
        }
    }
}

TEST(Properties, SinglePitchEventHoldsEverywhere) {
    Json events = Json::array({ev("pitch", 0.5, 70)});
    // One event has no segment to blend over, so positions before, at and after its anchor give
    // the same value.
    for (double p : {0.0, 0.3, 0.5, 0.9, 1.0}) {
        auto r = interpolate_properties(events, p, 40, 20);
        ASSERT_TRUE(r.pitch);
        EXPECT_DOUBLE_EQ(*r.pitch, 70);
        // A lane without events stays absent even when another lane has some.
        EXPECT_FALSE(r.bearing || r.zoom_offset || r.center || r.position || r.rotation);
    }
}

TEST(Properties, ScalarLaneBlendsWithEndEventsEasing) {
    // The easing of a segment is the one of the event that ends it.
    Json events = Json::array({ev("pitch", 0.0, 0), ev("pitch", 0.5, 100, "ease_in"),
                               ev("pitch", 1.0, 0), ev("pitch", 0.25, nullptr)});
    // Events are out of order in the list and one has no value (counts as 0).
    Json ordered = Json::array({ev("pitch", 0.2, 10), ev("pitch", 0.6, 50, "ease_out")});
    // Each case points to one of the two lists above. For progress 0.4 in the ordered one, the
    // segment from 0.2 to 0.6 is half done, so the pitch is 10 + 0.75 * 40 = 40. Outside the
    // anchors the nearest event holds, and NaN is treated like the start.
    struct Case {
        const Json* events;
        double progress, expected;
    } cases[] = {
        {&ordered, -0.5, 10},  // clamped to 0
        {&ordered, 0.0, 10},
        {&ordered, 0.2, 10},
        {&ordered, 0.4, 40},  // ease_out(0.5) = 0.75
        {&ordered, 0.6, 50},
        {&ordered, 0.8, 50},
        {&ordered, 1.5, 50},
        {&ordered, std::numeric_limits<double>::quiet_NaN(), 10},  // single-frame render
        {&events, 0.125, 0},       // 0 -> 0 (null value)
        {&events, 0.375, 25},      // 0 -> 100 over 0.25..0.5, ease_in(0.5) = 0.25
        {&events, 0.75, 50},       // linear back down
    };
    for (const auto& c : cases) {
        auto r = interpolate_properties(*c.events, c.progress, 40, 20);
        // ASSERT leaves the test here if the value is absent; reading an empty optional on the
        // next line would be undefined behaviour.
        ASSERT_TRUE(r.pitch);
        EXPECT_NEAR(*r.pitch, c.expected, kEps) << "progress " << c.progress;
    }
}

// Both anchors round to 0.3000, so they are one place on the timeline. The event later in the list
// survives and keeps its own unrounded anchor. Two events at practically one place would otherwise
// form a segment of almost no length.
TEST(Properties, AnchorsEqualToFourDecimalsCountOnce) {
    Json later_wins = Json::array({ev("pitch", 0.30001, 10), ev("pitch", 0.30004, 20)});
    auto lanes = extract_lanes(later_wins);
    ASSERT_EQ(lanes.pitch.size(), 1u);
    EXPECT_DOUBLE_EQ(lanes.pitch[0].value, 20);
    EXPECT_DOUBLE_EQ(lanes.pitch[0].anchor, 0.30004);
    for (double p : {0.0, 0.3, 1.0}) EXPECT_DOUBLE_EQ(*interpolate_properties(later_wins, p, 0, 0).pitch, 20);

    // The same pair the other way round: now 10 survives, so the order in the list decides and not
    // the larger anchor.
    Json reversed = Json::array({ev("pitch", 0.30004, 20), ev("pitch", 0.30001, 10)});
    lanes = extract_lanes(reversed);
    ASSERT_EQ(lanes.pitch.size(), 1u);
    EXPECT_DOUBLE_EQ(lanes.pitch[0].value, 10);

    // Different kinds at one anchor, and anchors 0.0001 apart, stay apart.
    Json distinct = Json::array({ev("pitch", 0.3, 10), ev("bearing", 0.3, 5), ev("pitch", 0.3001, 30),
                                 ev("pitch", 0.1, 0)});
    lanes = extract_lanes(distinct);
    // 0.3 and 0.3001 differ in the fourth decimal and both remain. The event at 0.1 was last in
    // the list and must come first, since segments are searched in anchor order.
    ASSERT_EQ(lanes.pitch.size(), 3u);
    EXPECT_DOUBLE_EQ(lanes.pitch[0].anchor, 0.1);
    EXPECT_DOUBLE_EQ(lanes.pitch[2].anchor, 0.3001);
    EXPECT_EQ(lanes.bearing.size(), 1u);
}

TEST(Properties, BearingTakesTheShortArc) {
    Json events = Json::array({ev("bearing", 0, 350), ev("bearing", 1, 10)});
    // The difference is +20, so halfway gives 350 + 10 = 360 and a quarter gives 350 + 5 = 355. A
    // plain blend would swing through 180.
    EXPECT_NEAR(*interpolate_properties(events, 0.5, 40, 20).bearing, 360, kEps);
    EXPECT_NEAR(*interpolate_properties(events, 0.25, 40, 20).bearing, 355, kEps);
}

// With a fit zoom, the absolute value wins and becomes absolute + shift - fit: 14 - 12 = 2, or 14
// - 1 - 12 = 1 when shifted. Without a fit zoom, or with an unusable absolute value, value_offset
// is taken, and 0 if that is unusable too.
TEST(Properties, ZoomEffectiveOffset) {
    struct Case {
        const char* name;
        Json event;
        std::optional<double> fit;
        double shift, expected;
    } cases[] = {
        {"absolute", {{"kind", "zoom"}, {"value_absolute", 14}, {"value_offset", 7}}, 12.0, 0, 2},
        {"absolute shifted", {{"kind", "zoom"}, {"value_absolute", 14}}, 12.0, -1, 1},
        {"no fit: offset", {{"kind", "zoom"}, {"value_absolute", 14}, {"value_offset", 3}},
         std::nullopt, 0, 3},
        {"no fit, no offset", {{"kind", "zoom"}, {"value_absolute", 14}}, std::nullopt, 0, 0},
        {"bad offset", {{"kind", "zoom"}, {"value_offset", "abc"}}, 12.0, 0, 0},
        {"offset as text", {{"kind", "zoom"}, {"value_offset", "1.5"}}, 12.0, 0, 1.5},
        {"bad absolute",
         {{"kind", "zoom"}, {"value_absolute", Json::array()}, {"value_offset", -2}}, 12.0, 0, -2},
        {"null absolute", {{"kind", "zoom"}, {"value_absolute", nullptr}}, 12.0, 0, 0},
    };
    for (const auto& c : cases) {
        // These events have no anchor and are still kept. A lane of one event holds everywhere, so
        // the chosen progress does not matter.
        auto r = interpolate_properties(Json::array({c.event}), 0.5, 40, 20, -10, c.fit, true, {},
                                        c.shift);
        ASSERT_TRUE(r.zoom_offset) << c.name;
        EXPECT_NEAR(*r.zoom_offset, c.expected, kEps) << c.name;
    }
    // The final zoom does not depend on the fit zoom of the render.
    Json two = Json::array({zoom_abs(0, 10), zoom_abs(1, 12)});
    // Halfway between 10 and 12 plus the shift of 0.5 is 11.5. The offset changes with the fit,
    // 8.5 for 3 and -3.5 for 15, but the sum must not, or the same project would look different in
    // another output size.
    for (double fit : {3.0, 9.5, 15.0}) {
        auto r = interpolate_properties(two, 0.5, 40, 20, -10, fit, true, {}, 0.5);
        EXPECT_NEAR(*r.zoom_offset + fit, 11.5, kEps);
    }
}

TEST(Properties, PositionIsBlendedLinearly) {
    // The second event names an easing to show that this lane ignores it: 10 + 0.5 * 20 = 20,
    // whereas ease_in would give 10 + 0.25 * 20 = 15.
    Json events = Json::array({ev("position", 0, {{"x", 10}, {"y", -20}}),
                               ev("position", 1, {{"x", 30}}, "ease_in")});
    auto r = interpolate_properties(events, 0.5, 40, 20);
    ASSERT_TRUE(r.position);
    EXPECT_NEAR(r.position->x, 20, kEps);  // eased would be 15
    EXPECT_NEAR(r.position->y, -10, kEps);  // missing y counts as 0

    // An event with an unusable value still counts as an event, so the result is a position of 0,
    // 0 and not an absent one.
    for (const Json& value : {Json(nullptr), Json(5), Json{{"x", nullptr}, {"y", "q"}}}) {
        auto one = interpolate_properties(Json::array({ev("position", 0.2, value)}), 0.7, 40, 20);
        ASSERT_TRUE(one.position) << value.dump();
        EXPECT_EQ(*one.position, (ScreenPosition{0, 0})) << value.dump();
    }
}

TEST(Properties, CentreLane) {
    int calls = 0;
    std::vector<double> asked;
    // Returns the same point for every anchor, so the blended numbers stay easy to check, and
    // records the anchors for the probes further down.
    TrackPointAt track = [&](double anchor) -> std::optional<LonLat> {
        ++calls;
        asked.push_back(anchor);
        return LonLat{100, 50};
    };
    // A callback that exists but finds no point has to behave like a missing callback.
    TrackPointAt nowhere = [](double) -> std::optional<LonLat> { return std::nullopt; };

    // A null end takes its point from the callback: halfway from 10, 20 to the track point 100, 50
    // is 55, 35. Without such a point the free end is held, because blending towards nothing would
    // leave no centre. If both ends are null, or the last event is null and already passed, the
    // centre stays absent and the callback's point is not used as a result.
    struct Case {
        const char* name;
        Json events;
        double progress;
        const TrackPointAt* callback;
        std::optional<LonLat> expected;
    } cases[] = {
        {"all null", Json::array({centre_null(0), centre_null(1)}), 0.5, &track, std::nullopt},
        {"both free", Json::array({centre(0, 10, 20), centre(1, 20, 40)}), 0.5, nullptr,
         LonLat{15, 30}},
        {"eased", Json::array({centre(0, 0, 0), ev("center", 1, {8, 4}, "ease_in")}), 0.5,
         nullptr, LonLat{2, 1}},
        {"before first", Json::array({centre(0.4, 1, 2), centre(1, 9, 9)}), 0.1, nullptr,
         LonLat{1, 2}},
        {"free to null, callback", Json::array({centre(0, 10, 20), centre_null(0.5)}), 0.25,
         &track, LonLat{55, 35}},
        {"free to null, no callback", Json::array({centre(0, 10, 20), centre_null(0.5)}), 0.25,
         nullptr, LonLat{10, 20}},
        {"free to null, callback finds nothing",
         Json::array({centre(0, 10, 20), centre_null(0.5)}), 0.25, &nowhere, LonLat{10, 20}},
        {"null to free, callback", Json::array({centre_null(0), centre(1, 0, 0)}), 0.5, &track,
         LonLat{50, 25}},
        {"after a null last event", Json::array({centre(0, 10, 20), centre_null(0.5)}), 0.75,
         &track, std::nullopt},
        {"malformed values follow the track",
         Json::array({ev("center", 0, "x"), ev("center", 0.5, {1}), ev("center", 1, {"a", 2})}),
         0.5, &track, std::nullopt},
    };
    for (const auto& c : cases) {
        asked.clear();
        // Passing no fit zoom rules out flights, so only the blend of the centre lane itself is
        // measured.
        auto r = interpolate_properties(c.events, c.progress, 40, 20, -10, std::nullopt, true,
                                        c.callback ? *c.callback : TrackPointAt{});
        // Presence is compared first, which makes it valid to read the centre whenever a value is
        // expected.
        ASSERT_EQ(r.center.has_value(), c.expected.has_value()) << c.name;
        if (c.expected) {
            EXPECT_NEAR(r.center->lon, c.expected->lon, kEps) << c.name;
            EXPECT_NEAR(r.center->lat, c.expected->lat, kEps) << c.name;
        }
    }
    // The track point is taken where the null event sits, not at the current moment.
    struct Probe {
        // The progress differs from the null event's anchor in both probes, so a lookup at 0.3 or
        // 0.8 would be noticed.
        Json events;
        double progress;
    } probes[] = {
        {Json::array({centre(0.1, 10, 20), centre_null(0.6)}), 0.3},  // null end
        {Json::array({centre_null(0.6), centre(1.0, 10, 20)}), 0.8},  // null start
    };
    for (const auto& [events, progress] : probes) {
        asked.clear();
        interpolate_properties(events, progress, 40, 20, -10, std::nullopt, true, track);
        // One null end means one lookup; the free end must not ask for a track point.
        ASSERT_EQ(asked.size(), 1u) << events.dump();
        EXPECT_DOUBLE_EQ(asked[0], 0.6) << events.dump();
    }
}

TEST(Properties, PropertyEventsOverrideLegacyKeyframes) {
    Json legacy = {{"kind", "camera"}, {"anchor", 0.0}, {"pitch", 10}, {"bearing", 30},
                   {"zoom_offset", 2}, {"center", {5, 6}}};
    // No kind is given, and the entry still counts as a camera keyframe. It also has no centre, so
    // the blend has only one free end and holds 5, 6.
    Json legacy2 = {{"anchor", 1.0}, {"pitch", 30}, {"bearing", 50}, {"zoom_offset", 4}};
    // The pitch of 90 would show in the result if entries were accepted without looking at their
    // kind.
    Json photo = {{"kind", "photo"}, {"anchor", 0.5}, {"pitch", 90}, {"value", 3}};

    // Only legacy keyframes (a photo event in between changes nothing).
    auto r = interpolate_properties(Json::array({legacy, photo, legacy2}), 0.5, 40, 20);
    // Each value is the mean of both keyframes: 20, 40 and 3.
    EXPECT_NEAR(*r.pitch, 20, kEps);
    EXPECT_NEAR(*r.bearing, 40, kEps);
    EXPECT_NEAR(*r.zoom_offset, 3, kEps);
    ASSERT_TRUE(r.center);
    EXPECT_EQ(*r.center, (LonLat{5, 6}));
    EXPECT_FALSE(r.position || r.rotation);

    // Any property event, even one that never yields a value, switches the
    // legacy keyframes off completely.
    for (const Json& prop : {ev("position", 0.5, {{"x", 1}}), ev("rotation", 0.5, 90)}) {
        auto m = interpolate_properties(Json::array({legacy, prop, legacy2}), 0.5, 40, 20);
        // Position is not checked, because the position event does produce one. The rotation event
        // produces no value, yet its presence alone is enough to silence the keyframes.
        EXPECT_FALSE(m.pitch || m.bearing || m.zoom_offset || m.center || m.rotation)
            << prop.dump();
    }
}

// ---------------------------------------------------------------------------

TEST(LegacyCamera, NoKeyframesGiveTheSweep) {
    // The bearing runs from the start of -10 over the sweep of 20, so halfway is -10 + 0.5 * 20 =
    // 0. Progress is clamped, which stops the sweep at its ends.
    struct Case {
        double progress, bearing;
    } cases[] = {{0.0, -10}, {0.5, 0}, {1.0, 10}, {-0.5, -10}, {1.5, 10}};
    for (const auto& c : cases) {
        auto v = interpolate_camera(Json::array(), c.progress, 40, 20);
        // Unlike interpolate_properties, this function returns a complete view, so the pitch
        // passed in is used when there are no keyframes.
        EXPECT_DOUBLE_EQ(v.pitch, 40);
        EXPECT_NEAR(v.bearing, c.bearing, kEps) << c.progress;
        EXPECT_DOUBLE_EQ(v.zoom_offset, 0);
        EXPECT_FALSE(v.center);
    }
    // The last argument replaces the start bearing: 5 + 20 = 25.
    EXPECT_NEAR(interpolate_camera(Json(), 1.0, 40, 20, 5.0).bearing, 25, kEps);
}

// Fields differ in how strict they are. Anchor, pitch, bearing and zoom offset must convert to a
// number, or the whole keyframe is dropped. A bad centre or easing only falls back to its default.
// A missing bearing takes the default, but an explicit null is an error. Numbers given as text are
// accepted, surrounding spaces included, and an anchor outside 0 to 1 is clamped.
TEST(LegacyCamera, KeyframeFromDict) {
    struct Case {
        const char* name;
        Json d;
        bool valid;
        // Compared only when valid is true; rejected inputs carry a filler here.
        CameraKeyframe expected;
    } cases[] = {
        {"defaults", {{"anchor", 0.5}}, true, {0.5, 40, -10, 0, std::nullopt, "linear"}},
        {"camera kind", {{"kind", "camera"}, {"anchor", 0.5}}, true, at_anchor(0.5)},
        {"null kind", {{"kind", nullptr}, {"anchor", 0.5}}, true, at_anchor(0.5)},
        {"anchor as text", {{"anchor", " 0.25 "}}, true, at_anchor(0.25)},
        {"anchor clamped high", {{"anchor", 1.5}}, true, at_anchor(1.0)},
        {"anchor clamped low", {{"anchor", -2}}, true, at_anchor(0.0)},
        {"all fields",
         {{"anchor", 0.3}, {"pitch", 55}, {"bearing", "-90"}, {"zoom_offset", -1.5},
          {"center", {8.5, 47.25, 300}}, {"easing", "ease_out"}},
         true,
         {0.3, 55, -90, -1.5, LonLat{8.5, 47.25}, "ease_out"}},
        {"short centre", {{"anchor", 0.3}, {"center", {8.5}}}, true, at_anchor(0.3)},
        {"text centre", {{"anchor", 0.3}, {"center", {"8.5", 47}}}, true, at_anchor(0.3)},
        {"null centre", {{"anchor", 0.3}, {"center", nullptr}}, true, at_anchor(0.3)},
        {"easing not text", {{"anchor", 0.3}, {"easing", 3}}, true, at_anchor(0.3)},
        {"not an object", Json::array({0.5}), false, at_anchor(0)},
        {"photo", {{"kind", "photo"}, {"anchor", 0.5}}, false, at_anchor(0)},
        {"pitch kind", {{"kind", "pitch"}, {"anchor", 0.5}, {"value", 3}}, false, at_anchor(0)},
        {"no anchor", {{"pitch", 30}}, false, at_anchor(0)},
        {"anchor not a number", {{"anchor", "soon"}}, false, at_anchor(0)},
        {"anchor nan text", {{"anchor", "nan"}}, false, at_anchor(0)},
        {"bad pitch", {{"anchor", 0.5}, {"pitch", "steep"}}, false, at_anchor(0)},
        {"null bearing", {{"anchor", 0.5}, {"bearing", nullptr}}, false, at_anchor(0)},
        {"bad zoom", {{"anchor", 0.5}, {"zoom_offset", Json::object()}}, false, at_anchor(0)},
    };
    for (const auto& c : cases) {
        auto k = keyframe_from_dict(c.d);
        ASSERT_EQ(k.has_value(), c.valid) << c.name;
        // A rejected input has no keyframe to read, so the field checks must be skipped.
        if (!k) continue;
        EXPECT_DOUBLE_EQ(k->anchor, c.expected.anchor) << c.name;
        EXPECT_DOUBLE_EQ(k->pitch, c.expected.pitch) << c.name;
        EXPECT_DOUBLE_EQ(k->bearing, c.expected.bearing) << c.name;
        EXPECT_DOUBLE_EQ(k->zoom_offset, c.expected.zoom_offset) << c.name;
        // Compares two optionals: both empty, or both set and equal. A third number in the list,
        // 300 in "all fields", is dropped.
        EXPECT_EQ(k->center, c.expected.center) << c.name;
        EXPECT_EQ(k->easing, c.expected.easing) << c.name;
    }
}

TEST(LegacyCamera, KeyframesSortStablyAndBlend) {
    Json events = Json::array({
        {{"anchor", 1.0}, {"pitch", 60}, {"bearing", 10}, {"easing", "ease_in"}},
        {{"anchor", 0.0}, {"pitch", 20}, {"bearing", 350}, {"center", {4, 2}}},
        {{"kind", "photo"}, {"anchor", 0.5}},
        {{"anchor", 1.0}, {"pitch", 70}},  // same anchor: kept, after the first
    });
    // Equal anchors are not merged here as they are in the property lanes. Both keyframes at 1.0
    // stay in list order, which needs a stable sort.
    auto ks = keyframes_from_events(events);
    ASSERT_EQ(ks.size(), 3u);
    EXPECT_DOUBLE_EQ(ks[0].anchor, 0.0);
    EXPECT_DOUBLE_EQ(ks[1].pitch, 60);
    EXPECT_DOUBLE_EQ(ks[2].pitch, 70);

    // The segment runs from the keyframe at 0 to the first one at 1, so its ease_in applies: pitch
    // 20 + 0.25 * 40 = 30 and bearing 350 + 0.25 * 20 = 355.
    auto mid = interpolate_camera(events, 0.5, 40, 20);
    EXPECT_NEAR(mid.pitch, 30, kEps);      // ease_in(0.5) = 0.25 of 20 -> 60
    EXPECT_NEAR(mid.bearing, 355, kEps);   // 350 -> 10 the short way
    ASSERT_TRUE(mid.center);               // only one end is free
    EXPECT_EQ(*mid.center, (LonLat{4, 2}));
    // At the end the first keyframe of the last anchor's pair wins the segment
    // search, but progress >= last anchor takes the last keyframe.
    EXPECT_DOUBLE_EQ(interpolate_camera(events, 1.0, 40, 20).pitch, 70);
    EXPECT_DOUBLE_EQ(interpolate_camera(events, 0.0, 40, 20).pitch, 20);
}

// ---------------------------------------------------------------------------

TEST(VanWijk, EndsAndDegenerateCases) {
    PlanePoint a{0.2, 0.3}, b{0.6, 0.1};
    // Values of t outside 0 to 1 return the stored ends. The comparison is exact, so the ends must
    // not carry rounding from the path formula.
    auto [c0, z0] = _van_wijk_interp(a, b, 5, 9, -0.1);
    EXPECT_EQ(c0, a);
    EXPECT_EQ(z0, 5);
    auto [c1, z1] = _van_wijk_interp(a, b, 5, 9, 1.0);
    EXPECT_EQ(c1, b);
    EXPECT_EQ(z1, 9);

    // With equal centres there is no pan, and the path formula would divide by a distance of 0.
    // The zoom is blended linearly instead: 4 + 0.25 * 6 = 5.5.
    auto [cs, zs] = _van_wijk_interp(a, a, 4, 10, 0.25);
    EXPECT_EQ(cs, a);
    EXPECT_NEAR(zs, 5.5, kEps);
}

TEST(VanWijk, ZoomsOutToPanAndJoinsBothEnds) {
    struct Case {
        PlanePoint c1, c2;
        double z1, z2;
    } cases[] = {
        {{0.5, 0.5}, {0.52, 0.49}, 12, 12},
        {{0.1, 0.3}, {0.8, 0.6}, 14, 4},
        {{0.53, 0.35}, {0.5301, 0.3501}, 16, 2},  // small pan, large zoom-out
        {{0.4, 0.4}, {0.45, 0.4}, 3, 15},
    };
    for (const auto& c : cases) {
        // Must not be 0, since it is a divisor below; the centres differ in each case.
        double dist = std::hypot(c.c2.x - c.c1.x, c.c2.y - c.c1.y);
        // Continuous at both ends: a wrong path length or width formula
        // shows up as a jump onto the target at t = 1.
        auto [s, zs] = _van_wijk_interp(c.c1, c.c2, c.z1, c.z2, 1e-7);
        // Uses t = 1e-7 because t = 0 returns the stored start and would hide an error in the
        // formula.
        EXPECT_NEAR(zs, c.z1, 1e-3);
        // The tolerance grows with the length of the pan, and the extra 1e-9 leaves room for
        // rounding when the pan is tiny.
        EXPECT_NEAR(s.x, c.c1.x, dist * 1e-3 + 1e-9);
        auto [e, ze] = _van_wijk_interp(c.c1, c.c2, c.z1, c.z2, 1 - 1e-7);
        EXPECT_NEAR(ze, c.z2, 1e-3) << c.z1 << "->" << c.z2;
        EXPECT_NEAR(e.x, c.c2.x, dist * 1e-3 + 1e-9);
        EXPECT_NEAR(e.y, c.c2.y, dist * 1e-3 + 1e-9);

        // Below the 0 that marks the start of the line, so the first sample passes if it lies
        // anywhere from the start onwards.
        double prev_along = -1;
        double lowest = std::numeric_limits<double>::infinity();
        // Samples from 0.05 to 0.95 only; both ends are shortcuts and were checked above.
        for (int i = 1; i < 20; ++i) {
            auto [m, z] = _van_wijk_interp(c.c1, c.c2, c.z1, c.z2, i / 20.0);
            // The centre stays on the straight line and moves forward.
            double along = ((m.x - c.c1.x) * (c.c2.x - c.c1.x) + (m.y - c.c1.y) * (c.c2.y - c.c1.y)) /
                           (dist * dist);
            // The dot product above gives the share of the way covered, from 0 at the start to 1
            // at the target. This cross product divided by the length is the distance from the
            // line.
            double off = std::abs((m.x - c.c1.x) * (c.c2.y - c.c1.y) - (m.y - c.c1.y) * (c.c2.x - c.c1.x)) / dist;
            EXPECT_LT(off, 1e-9);
            EXPECT_GT(along, prev_along);
            prev_along = along;
            lowest = std::min(lowest, z);
        }
        // Asked only for equal zooms. With different zooms the lower end can already be wide
        // enough for the pan, and no further dip is required.
        if (c.z1 == c.z2) {
            EXPECT_LT(lowest, c.z1 - 0.5);  // a pan at one zoom still zooms out
        }
    }
}

// ---------------------------------------------------------------------------

struct Flyto : ::testing::Test {
    // Turns the offsets of these tests into zooms: an offset of -6 stands for zoom 4.
    static constexpr double fit = 10.0;

    // The defaults meet the conditions for a flight that do not depend on the events, so a test
    // passes only what it wants to vary.
    static CameraProperties at(const Json& events, double p, bool flyto = true,
                               std::optional<double> fit_zoom = fit,
                               const TrackPointAt& track = {}) {
        return interpolate_properties(events, p, 40, 20, -10, fit_zoom, flyto, track);
    }
};

TEST_F(Flyto, FollowsTheVanWijkPath) {
    // Zoom and centre events share their anchors, which a flight needs because it moves both at
    // once. Progress 0.5 is the middle of 0.2 to 0.8, hence t = 0.5 below.
    Json events = Json::array(
        {zoom_abs(0.2, 14), centre(0.2, 8, 47), zoom_abs(0.8, 4), centre(0.8, 60, 45)});
    auto r = at(events, 0.5);
    // The path is computed with real zooms on the Mercator plane, not with offsets and degrees.
    // The fit zoom is subtracted afterwards and the point converted back.
    auto [m, z] = _van_wijk_interp({_merc_x(8), _merc_y(47)}, {_merc_x(60), _merc_y(45)}, 14, 4,
                                   0.5);
    ASSERT_TRUE(r.zoom_offset && r.center);
    EXPECT_NEAR(*r.zoom_offset, z - fit, 1e-9);
    EXPECT_NEAR(r.center->lon, _merc_x_inv(m.x), 1e-9);
    EXPECT_NEAR(r.center->lat, _merc_y_inv(m.y), 1e-9);
    // Not the linear blend of both lanes: on the way the camera pulls out
    // beyond the far zoom to cover the pan.
    double lowest = 99;
    // Steps of 0.02 cover the segment from 0.2 to 0.8, since the lowest point need not lie in its
    // middle.
    for (int i = 0; i <= 30; ++i) lowest = std::min(lowest, *at(events, 0.2 + 0.02 * i).zoom_offset);
    EXPECT_LT(lowest + fit, 4.0);

    // At the segment's ends the flight meets the stored values.
    auto end = at(events, 0.8);
    // The stored zoom of 4 minus the fit zoom of 10.
    EXPECT_NEAR(*end.zoom_offset, -6, kEps);
    EXPECT_NEAR(end.center->lon, 60, kEps);
    EXPECT_NEAR(end.center->lat, 45, kEps);
}

// A flight needs offsets at least 5 apart in either direction, centre events whose anchors match
// those of the zoom events (0.0009 off passes, 0.002 does not), the flag, a fit zoom and a usable
// centre at both ends. Each case that falls back breaks just one of these, so a failure names the
// condition.
TEST_F(Flyto, ConditionsFallBackToLinearBlend) {
    struct Case {
        const char* name;
        Json events;
        bool flyto_flag;
        std::optional<double> fit_zoom;
        bool flies;
    } cases[] = {
        {"5.0 apart", Json::array({zoom_off(0, 0), zoom_off(1, 5.0), centre(0, 0, 0), centre(1, 20, 10)}),
         true, fit, true},
        {"5.0 apart downwards",
         Json::array({zoom_off(0, 2), zoom_off(1, -3.0), centre(0, 0, 0), centre(1, 20, 10)}), true,
         fit, true},
        {"4.99 apart", Json::array({zoom_off(0, 0), zoom_off(1, 4.99), centre(0, 0, 0), centre(1, 20, 10)}),
         true, fit, false},
        {"centre anchors 0.002 off",
         Json::array({zoom_off(0, 0), zoom_off(1, 8), centre(0.002, 0, 0), centre(1, 20, 10)}), true,
         fit, false},
        {"centre anchors 0.0009 off",
         Json::array({zoom_off(0, 0), zoom_off(1, 8), centre(0.0009, 0, 0), centre(1, 20, 10)}),
         true, fit, true},
        {"switched off", Json::array({zoom_off(0, 0), zoom_off(1, 8), centre(0, 0, 0), centre(1, 20, 10)}),
         false, fit, false},
        {"no fit zoom", Json::array({zoom_off(0, 0), zoom_off(1, 8), centre(0, 0, 0), centre(1, 20, 10)}),
         true, std::nullopt, false},
        {"one centre event", Json::array({zoom_off(0, 0), zoom_off(1, 8), centre(0, 0, 0)}), true, fit,
         false},
        {"null end without a track point",
         Json::array({zoom_off(0, 0), zoom_off(1, 8), centre(0, 0, 0), centre_null(1)}), true, fit,
         false},
    };
    for (const auto& c : cases) {
        auto r = at(c.events, 0.5, c.flyto_flag, c.fit_zoom);
        // Gives the stored offsets in anchor order, so the expected value does not have to be
        // repeated in each case.
        auto lanes = extract_lanes(c.events);
        double off_a = lanes.zoom[0].value_offset, off_b = lanes.zoom[1].value_offset;
        // Valid only because progress is 0.5 and the events have no easing: 0 and 8 give 4.
        double linear = (off_a + off_b) / 2;
        ASSERT_TRUE(r.zoom_offset) << c.name;
        if (c.flies) {
            // A flight zooms out beyond both ends in the middle of a long pan.
            EXPECT_LT(*r.zoom_offset, std::min(off_a, off_b)) << c.name;
        } else {
            EXPECT_NEAR(*r.zoom_offset, linear, kEps) << c.name;
        }

    }
}

TEST_F(Flyto, CrossesTheAntimeridianTheShortWay) {
    // The pairs cross in both directions, and some use longitudes outside -180 to 180. 539 is 179
    // plus one turn, so it is only 2 degrees away from -179.
    struct Case {
        double lon_a, lon_b;
    } cases[] = {{179, -179}, {-179, 179}, {179, 181}, {539, -179}, {-170, 170}};
    for (const auto& c : cases) {
        // Offsets 2 and -6 are 8 apart, enough for a flight.
        Json events = Json::array(
            {zoom_off(0, 2), centre(0, c.lon_a, 10), zoom_off(1, -6), centre(1, c.lon_b, 12)});
        auto start = at(events, 0.0);
        EXPECT_EQ(start.center->lon, c.lon_a);
        // The flight ends exactly on the stored longitude, so the next
        // segment continues without a jump.
        auto end = at(events, 1.0);
        // Exact on purpose: a value that is equal on the circle but a whole turn away would make
        // the following blend spin around the globe.
        EXPECT_EQ(end.center->lon, c.lon_b) << c.lon_a << " -> " << c.lon_b;
        EXPECT_NEAR(end.center->lat, 12, 1e-9);

        // 2 degrees for the first four pairs and 20 for the last.
        double short_way = lon_distance(c.lon_a, c.lon_b);
        for (int i = 1; i < 20; ++i) {
            auto r = at(events, i / 20.0);
            // Every point of the flight lies on the short arc between the two.
            double via = lon_distance(c.lon_a, r.center->lon) + lon_distance(r.center->lon, c.lon_b);
            // For a point on the short arc both distances add up to its length. On the long way
            // round the sum grows: longitude 0 between 179 and -179 gives 358 instead of 2.
            EXPECT_NEAR(via, short_way, 1e-6) << c.lon_a << " -> " << c.lon_b << " at " << i / 20.0;
        }
    }
}

TEST_F(Flyto, NullEndUsesTheTrackPoint) {
    std::vector<double> asked;
    TrackPointAt track = [&](double anchor) -> std::optional<LonLat> {
        asked.push_back(anchor);
        return LonLat{20, 10};
    };
    Json events =
        Json::array({zoom_off(0.1, 3), centre(0.1, 0, 0), zoom_off(0.9, -4), centre_null(0.9)});
    auto mid = at(events, 0.5, true, fit, track);
    // Offsets 3 and -4 are zooms 13 and 6, and the track point 20, 10 stands in for the null end.
    auto [m, z] = _van_wijk_interp({_merc_x(0), _merc_y(0)}, {_merc_x(20), _merc_y(10)}, 13, 6, 0.5);
    EXPECT_NEAR(*mid.zoom_offset, z - fit, 1e-9);
    EXPECT_NEAR(mid.center->lon, _merc_x_inv(m.x), 1e-9);
    ASSERT_FALSE(asked.empty());
    // The number of lookups is left open here; what matters is that each one uses the anchor of
    // the null event.
    for (double a : asked) EXPECT_DOUBLE_EQ(a, 0.9);

    // At its end anchor the flight still applies and delivers the track point, although the event
    // itself has no centre.
    auto end = at(events, 0.9, true, fit, track);
    EXPECT_NEAR(end.center->lon, 20, kEps);
    EXPECT_NEAR(*end.zoom_offset, -4, kEps);
}

TEST_F(Flyto, UsesAbsoluteZoomWithShift) {
    // Offsets 14 + (-1) - 10 = 3 and 9 + (-1) - 10 = -2: 5 apart, so it flies.
    Json events = Json::array(
        {zoom_abs(0, 14), centre(0, 0, 0), zoom_abs(1, 9), centre(1, 30, 0)});
    auto r = interpolate_properties(events, 0.5, 40, 20, -10, fit, true, {}, -1.0);
    // The shift moves both absolute zooms before the flight is computed, so the path runs from 13
    // to 8.
    auto [m, z] = _van_wijk_interp({_merc_x(0), _merc_y(0)}, {_merc_x(30), _merc_y(0)}, 13, 8, 0.5);
    // The zoom on the way is cut off at 0, so the expected value needs the same limit before the
    // fit zoom is subtracted.
    EXPECT_NEAR(*r.zoom_offset, std::max(0.0, z) - fit, 1e-9);
    auto end = interpolate_properties(events, 1.0, 40, 20, -10, fit, true, {}, -1.0);
    EXPECT_NEAR(*end.zoom_offset + fit, 8, kEps);
}

TEST_F(Flyto, ZoomNeverGoesBelowZero) {
    // With a fit zoom of 2 the ends are at zoom -6 and 0, so even the stored start lies below the
    // limit. The offsets are 6 apart and the pan is long, which makes this a flight that pulls out
    // further.
    Json events = Json::array(
        {zoom_off(0, -8), centre(0, -120, 40), zoom_off(1, -2), centre(1, 120, -40)});
    // Includes both ends, so the limit has to hold for the stored values and not only on the way.
    for (int i = 0; i <= 10; ++i) {
        auto r = at(events, i / 10.0, true, 2.0);
        EXPECT_GE(*r.zoom_offset + 2.0, -kEps) << i;
    }
}

}  // namespace
}  // namespace lt::timeline
