#pragma once
// What the interface's live view needs to show a route-animation frame
// exactly as the render draws it: the render page itself at the render's
// viewport, and for any frame the page calls the frame loop would make
// (the one frame call of frame_call.h, plus the map padding the loop keeps
// in force). The camera is replayed from the first frame, so a following
// camera with inertia sits where the video has it. Pure functions over a
// prepared track.
#include <optional>
#include <string>
#include <vector>

#include "core/animator/config.h"
#include "core/animator/frame_call.h"
#include "core/animator/track_prep.h"
#include "base/json.h"

namespace lt::animator {

// The page's view after its bounds fit (getInitialView()).
struct InitialView {
    timeline::LonLat center{0.0, 0.0};
    double zoom = 12.0;
};

// Reads {center: [lon, lat], zoom} as the page answers it; the bbox centre
// and zoom 12 stand in for missing or malformed parts, as in the render.
InitialView initial_view_from_json(const Json& view, const PageBBox& bbox);

struct LiveFrame {
    int total_frames = 1;
    double time_s = 0.0;  // frame / fps
    std::string phase;    // "intro", "anim" or "hold"
    FrameCall call;       // frame clamped to 0 .. total - 1
    MapPadding padding;   // what the loop's padding calls left in force (zeros: none)
    // Poses for __camPrepFaithful when the decoupled keyframe camera is on;
    // null otherwise.
    Json faithful_cams = nullptr;
    // The page calls of the frame, in the loop's order (padding first),
    // without the wait for the drawing to finish.
    std::string script;
};

// Frame `frame` of a render of `cfg` over `track`, its camera planned from
// `view` exactly as the frame loop does.
LiveFrame live_frame(const AnimatorConfig& cfg, const PreparedTrack& track, int frame, const InitialView& view);

// The script that hands a freshly loaded page the decoupled camera's poses.
std::string faithful_prepare_script(const Json& faithful_cams);

}  // namespace lt::animator
