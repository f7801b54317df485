#pragma once
// The one frame call of a route video: what the page is asked to do for a
// frame (marker index, camera, faithful camera, overlay timing, the signs'
// anchor outside the animation). The render's frame loop and the live view
// both build it here, so the live view shows what the video shows. Also the
// decoupled camera's poses and the still view. The calls use the entry
// points of core/pages/page_protocol.h. Whatever else asks the page for a
// frame (a render of a frame range, a live view that updates in place)
// builds the call here too, so it cannot drift from the video.
#include <optional>
#include <string>

#include "core/animator/config.h"
#include "core/animator/track_prep.h"
#include "base/json.h"

namespace lt::animator {

struct FrameCall {
    int frame = 0;
    double progress = 0.0;  // timeline progress of the frame
    size_t idx = 0;         // track point the marker is at
    CameraFrame camera;
    // The decoupled camera: advanceFrame leaves the camera alone and the
    // page places it between its captured poses at `progress`.
    bool faithful = false;
    // frame / fps, when any overlay box has a time window.
    std::optional<double> overlay_time_s;
    // Intro and hold frames: the anchor runs on below the trim start and
    // past the trim end at the animation's pace, so signs fade in before
    // the line starts and play out after it ends (none without animation).
    std::optional<double> sign_anchor;
};

// Frame `frame` of a render of `cfg` with `budget`, its camera planned by
// the caller (the planner keeps inertia from frame to frame).
FrameCall frame_call(const AnimatorConfig& cfg, const FrameBudget& budget, int frame, const CameraFrame& camera,
                     bool faithful);

// The page calls of a frame in the loop's order, one statement each, no
// wait. One script keeps the order and saves round trips.
std::string frame_calls_script(const FrameCall& call);

// How the render waits once the calls are made: for the drawn frame (a
// freely drawing page) or for what the next begin-frame draw needs.
enum class FrameWait { drawn, drawable };
// The frame calls and the wait as one async script.
std::string frame_script(const FrameCall& call, FrameWait wait);
// Only the begin-frame wait and the request for a draw: a frame drawn again.
std::string redraw_script();

// What the picture of a frame depends on, taken from the frame plan alone:
// two frames with the same key draw the same picture, so the loop draws the
// first and hands the encoder that picture again for the others (the hold,
// a still intro). `cams` are the decoupled camera's poses (faithful_cameras,
// null without it); `signs` whether the page shows signs, whose fade follows
// the sign anchor. A padding change is not in the call: the loop minds it.
std::string frame_picture_key(const FrameCall& call, const Json& cams, bool signs);

// The call that sets the map padding the loop keeps in force.
std::string padding_script(const MapPadding& pad);

// The decoupled keyframe camera is used when smooth_camera_3d is on,
// LT_NOFAITHFUL is not "1", the page is the map page and there are more than
// two frames.
bool faithful_camera_wanted(const AnimatorConfig& cfg, int total_frames);
// Its poses for __camPrepFaithful: one {t, lng, lat, zoom, pitch, bearing}
// per anchor (faithful_anchors), a following camera on the point of the
// anchor's frame without inertia; null when the camera is not wanted or
// there are fewer than two anchors.
Json faithful_cameras(const AnimatorConfig& cfg, const FrameBudget& budget, const CameraPlanner& planner);

// The call that turns a freshly loaded map page into the still tour map:
// the whole line at the fit view with the configured bearing and pitch,
// no moving dot.
std::string still_view_script(const AnimatorConfig& cfg);

}  // namespace lt::animator
