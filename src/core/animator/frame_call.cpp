/*
 * Turns a frame number and its planned camera into a FrameCall, and that record into the script
 * the page runs and the key that tells whether two frames look alike. Script and key read the same
 * optional fields, so anything new that changes the picture has to go into both. The decoupled
 * camera's poses are computed once for a whole render, and whether they exist decides the
 * `faithful` flag that frame_call is given.
 */
#include "core/animator/frame_call.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/animator/overlays.h"
#include "core/pages/page_protocol.h"
#include "base/text.h"

namespace lt::animator {

namespace route = pages::route;
using pages::Arg;

FrameCall frame_call(const AnimatorConfig& cfg, const FrameBudget& budget, int frame, const CameraFrame& camera,
                     bool faithful) {
    FrameCall c;
    c.frame = frame;
    c.progress = timeline_progress(frame, budget.total_frames);
    c.idx = _idx_at_frame(frame, budget);
    c.camera = camera;
    c.faithful = faithful;
    // Without a time window the time stays unset, which keeps the timing call out of the script
    // and the time out of the picture key; otherwise no two frames could share a picture.
    if (_overlay_has_timing(cfg)) c.overlay_time_s = static_cast<double>(frame) / std::max(1, cfg.output.fps);
    // With 50 intro and 100 animation frames, frame 0 gets sign_base - 0.5 and frame 49 sign_base
    // - 0.01; frame 150, the first of the hold, gets sign_end + 0.01. Frames of the animation
    // itself leave the anchor unset. The check also guards the divisions.
    if (budget.anim_frames > 0) {
        if (frame < budget.intro_frames)
            c.sign_anchor = budget.sign_base - static_cast<double>(budget.intro_frames - frame) / budget.anim_frames;
        else if (frame >= budget.intro_frames + budget.anim_frames)
            c.sign_anchor = budget.sign_end +
                            static_cast<double>(frame - budget.intro_frames - budget.anim_frames + 1) /
                                budget.anim_frames;
    }
    return c;
}

std::string frame_calls_script(const FrameCall& c) {
    const CameraFrame& cam = c.camera;
    std::string s;
    if (c.faithful) {
        // The trailing false makes this call move only the marker; the camera call after it then
        // places the view from the progress.
        s += pages::call(route::ADVANCE_FRAME, {c.idx, cam.bearing, cam.lon, cam.lat, cam.zoom, cam.pitch, false});
        s += ';';
        s += pages::call(route::FAITHFUL_CAMERA, {c.progress});
    } else {
        s += pages::call(route::ADVANCE_FRAME, {c.idx, cam.bearing, cam.lon, cam.lat, cam.zoom, cam.pitch});
    }
    s += ';';
    // The time goes in with 3 decimals, as the windows are read.
    if (c.overlay_time_s) s += pages::call_if_defined(route::OVERLAY_TIMING, {Arg::fixed(*c.overlay_time_s, 3)});
    if (c.sign_anchor) s += pages::call_if_defined(route::SIGNS_FILTER, {*c.sign_anchor});
    return s;
}

std::string frame_script(const FrameCall& c, FrameWait wait) {
    std::string s = "(async () => {" + frame_calls_script(c);
    if (wait == FrameWait::drawn)
        s += "await " + pages::call(route::WAIT_FOR_RENDER) + "; })()";
    else
        s += "await " + pages::call(route::WAIT_FOR_DRAWABLE) + "; " + pages::call(route::MARK_FRAME) + "; })()";
    return s;
}

std::string redraw_script() {
    return "(async () => { await " + pages::call(route::WAIT_FOR_DRAWABLE) + "; " + pages::call(route::MARK_FRAME) +
           "; })()";
}

namespace {

// A missing or non-numeric value reads as 0, so two poses that both lack it count as equal there.
double number_at(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Where __camFaithful(t) puts the camera, as a key: the segment between two
// poses it picks, and the progress only when the segment's ends differ (the
// page interpolates between equal ends to the same pose).
std::string faithful_key(const Json& cams, double t) {
    if (!cams.is_array() || cams.size() < 2) return "f";
    // Stops at the last segment, so i + 1 stays a valid index and a t past the last pose still
    // belongs to that segment. With poses at 0, 0.5 and 1, t = 0.5 gives segment 0 and t = 0.6
    // gives segment 1.
    size_t i = 0;
    while (i + 2 < cams.size() && t > number_at(cams[i + 1], "t")) ++i;
    const Json& a = cams[i];
    const Json& b = cams[i + 1];
    bool still = true;
    for (const char* k : {"lng", "lat", "zoom", "pitch", "bearing"}) still = still && number_at(a, k) == number_at(b, k);
    // 17 significant digits keep any two different doubles apart, so frames with slightly
    // different progress don't share a key.
    return still ? fmt::format("f{}", i) : fmt::format("f{}@{:.17g}", i, t);
}

}  // namespace

std::string frame_picture_key(const FrameCall& c, const Json& cams, bool signs) {
    const CameraFrame& cam = c.camera;
    std::string key;
    if (c.faithful)
        key = fmt::format("{}|{}", c.idx, faithful_key(cams, c.progress));
    else
        key = fmt::format("{}|{:.17g},{:.17g},{:.17g},{:.17g},{:.17g}", c.idx, cam.bearing, cam.lon, cam.lat, cam.zoom,
                          cam.pitch);
    // The overlay windows are read at the 3 decimals the page is given.
    if (c.overlay_time_s) key += fmt::format("|o{:.3f}", *c.overlay_time_s);
    // The anchor changes with every hold frame, so it counts only when signs are shown; without
    // them a resting hold keeps one key.
    if (signs && c.sign_anchor) key += fmt::format("|s{:.17g}", *c.sign_anchor);
    return key;
}

std::string padding_script(const MapPadding& pad) {
    return pages::call(route::MAP_SET_PADDING,
                       {Arg::json({{"top", pad.top}, {"bottom", pad.bottom}, {"left", pad.left}, {"right", pad.right}})});
}

bool faithful_camera_wanted(const AnimatorConfig& cfg, int total_frames) {
    auto off = lt::env("LT_NOFAITHFUL");
    return cfg.camera.smooth_3d && !(off && *off == "1") && !cfg.output.transparent_background && total_frames > 2;
}

Json faithful_cameras(const AnimatorConfig& cfg, const FrameBudget& budget, const CameraPlanner& planner) {
    const int total = budget.total_frames;
    // Null is also the signal to callers that the normal camera applies: live_frame derives
    // `faithful` from it.
    if (!faithful_camera_wanted(cfg, total)) return nullptr;
    const std::vector<double> anchors = faithful_anchors(cfg.camera.timeline_events);
    if (anchors.size() < 2) return nullptr;
    Json cams = Json::array();
    for (double a : anchors) {
        // The frame only selects the track point; the camera itself is planned at the exact
        // anchor. For 301 frames, anchor 0.5 gives frame 150.
        const int f = static_cast<int>(std::lround(a * (total - 1)));
        const CameraFrame c = planner.still(a, _idx_at_frame(f, budget));
        cams.push_back(
            {{"t", a}, {"lng", c.lon}, {"lat", c.lat}, {"zoom", c.zoom}, {"pitch", c.pitch}, {"bearing", c.bearing}});
    }
    return cams;
}

std::string still_view_script(const AnimatorConfig& cfg) {
    return pages::call(route::SHOW_STILL_VIEW, {cfg.still.bearing, cfg.camera.pitch});
}

}  // namespace lt::animator
