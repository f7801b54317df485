/*
 * Computes what the page must show for one frame without running the render loop. live_frame sets
 * up the same kind of camera planner, replays it up to the wanted frame, and joins the resulting
 * padding and frame calls into one script. Nothing is kept between calls, so the work grows with
 * the frame number.
 */
#include "core/animator/live_view.h"

#include <algorithm>
#include <cmath>

#include "core/media/capture.h"
#include "core/media/render_scale.h"
#include "core/pages/page_protocol.h"

namespace lt::animator {

InitialView initial_view_from_json(const Json& view, const PageBBox& bbox) {
    InitialView v;
    v.center = {(bbox[0] + bbox[2]) / 2.0, (bbox[1] + bbox[3]) / 2.0};
    if (!view.is_object()) return v;
    auto c = view.find("center");
    // The pair is taken whole or not at all: one bad coordinate keeps the bbox centre for both.
    if (c != view.end() && c->is_array() && c->size() == 2 && (*c)[0].is_number() && (*c)[1].is_number())
        v.center = {(*c)[0].get<double>(), (*c)[1].get<double>()};
    auto z = view.find("zoom");
    if (z != view.end() && z->is_number() && std::isfinite(z->get<double>())) v.zoom = z->get<double>();
    return v;
}

LiveFrame live_frame(const AnimatorConfig& cfg, const PreparedTrack& track, int frame, const InitialView& view) {
    const auto& points = track.points;
    const FrameBudget budget = frame_budget(cfg, points.size());
    LiveFrame out;
    // At least one frame keeps the clamp's upper bound from falling below 0, and the replay loop
    // then runs at least once.
    out.total_frames = std::max(1, budget.total_frames);
    frame = std::clamp(frame, 0, out.total_frames - 1);

    const double dsf = media::_render_dsf(cfg.output.width, cfg.output.height);
    const media::BrowserGeometry geo = media::browser_geometry(cfg.output.width, cfg.output.height);
    // The scale factor is taken off as zoom levels: a factor of 2 lowers the correction by 1, a
    // factor of 1 leaves it unchanged.
    CameraPlanner planner(cfg, points, budget, view.center, view.zoom, cfg.camera.zoom_correction - std::log2(dsf));

    // The loop moves a following camera with inertia frame by frame and
    // sends padding only when it changes, so both are replayed from frame 0.
    PaddingTracker padding;
    std::array<double, 2> shift{0.0, 0.0};
    CameraFrame camera;
    for (int f = 0; f <= frame; ++f) {
        camera = planner.frame(timeline_progress(f, out.total_frames), _idx_at_frame(f, budget));
        // An empty result means nothing new to send, so the last shift stays in force.
        if (auto s = padding.update(camera.position, camera.zoom)) shift = *s;
    }
    out.padding = padding_for_shift(shift[0], shift[1], geo.viewport_width, geo.viewport_height);
    out.time_s = static_cast<double>(frame) / std::max(1, cfg.output.fps);
    // With 60 intro and 300 animation frames, frame 59 is intro, 60 to 359 are anim and 360 starts
    // the hold.
    if (frame < budget.intro_frames)
        out.phase = "intro";
    else if (frame < budget.intro_frames + budget.anim_frames)
        out.phase = "anim";
    else
        out.phase = "hold";

    // Must come before the frame call, which needs to know whether there are poses.
    out.faithful_cams = faithful_cameras(cfg, budget, planner);
    out.call = frame_call(cfg, budget, frame, camera, !out.faithful_cams.is_null());
    out.script = padding_script(out.padding) + ";" + frame_calls_script(out.call);
    return out;
}

std::string faithful_prepare_script(const Json& faithful_cams) {
    return pages::call_if_defined(pages::route::PREPARE_FAITHFUL, {pages::Arg::json(faithful_cams)});
}

}  // namespace lt::animator
