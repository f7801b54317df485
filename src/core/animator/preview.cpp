/*
 * Works out one frame of the route video without drawing it and writes the page script that puts a
 * loaded map into that state. The start view reported by the page is parsed first, because the
 * camera planner needs its centre and zoom. From there the camera is replayed up to the wanted
 * frame, and padding, progress, phase and script all follow from that replay. Nothing here talks
 * to a page: the caller runs the returned script.
 */
#include "core/animator/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/animator/overlays.h"
#include "core/media/capture.h"
#include "core/media/render_scale.h"
#include "base/page_text.h"
#include "base/text.h"

namespace lt::animator {

namespace {

std::string n(double v) { return js_number(v); }

// Only the exact value "1" in the environment variable switches this off. The total must be at
// least 3, so that a frame lies between the first and the last.
bool faithful_wanted(const AnimatorConfig& cfg, int total) {
    auto off = lt::env("LT_NOFAITHFUL");
    return cfg.smooth_camera_3d && !(off && *off == "1") && !cfg.transparent_background && total > 2;
}

}  // namespace

// Centre and zoom fall back separately: a view with a malformed centre can still supply its zoom.
// Without a usable centre the middle of the box counts, so a box of 8, 46, 10, 48 gives 9, 47.
InitialView initial_view_from_json(const Json& view, const PageBBox& bbox) {
    InitialView v;
    v.center = {(bbox[0] + bbox[2]) / 2.0, (bbox[1] + bbox[3]) / 2.0};
    if (!view.is_object()) return v;
    auto c = view.find("center");
    if (c != view.end() && c->is_array() && c->size() == 2 && (*c)[0].is_number() && (*c)[1].is_number())
        v.center = {(*c)[0].get<double>(), (*c)[1].get<double>()};
    auto z = view.find("zoom");
    if (z != view.end() && z->is_number() && std::isfinite(z->get<double>())) v.zoom = z->get<double>();
    return v;
}

PreviewFrame preview_frame(const AnimatorConfig& cfg, const PreparedTrack& track, int frame,
                           const InitialView& view) {
    const auto& points = track.points;
    const FrameBudget budget = frame_budget(cfg, points.size());
    PreviewFrame out;
    // At least one frame, or the clamp below would get an upper bound under its lower one. With
    // 300 frames, a request for 500 gives 299 and one for -3 gives 0.
    out.total_frames = std::max(1, budget.total_frames);
    out.frame = std::clamp(frame, 0, out.total_frames - 1);

    const double dsf = media::_render_dsf(cfg.width, cfg.height);
    const media::BrowserGeometry geo = media::browser_geometry(cfg.width, cfg.height);
    // A zoom level doubles the map's scale, so a device scale factor of 2 takes one level off.
    CameraPlanner planner(cfg, points, budget, view.center, view.zoom, cfg.zoom_correction - std::log2(dsf));

    // The loop moves a following camera with inertia frame by frame and
    // sends padding only when it changes, so both are replayed from frame 0.
    PaddingTracker padding;
    std::array<double, 2> shift{0.0, 0.0};
    for (int f = 0; f <= out.frame; ++f) {
        const double p = timeline_progress(f, out.total_frames);
        out.camera = planner.frame(p, _idx_at_frame(f, budget));
        // No value means the padding is unchanged, so the last shift stays in force.
        if (auto s = padding.update(out.camera.position, out.camera.zoom)) shift = *s;
    }
    out.padding = padding_for_shift(shift[0], shift[1], geo.viewport_width, geo.viewport_height);
    out.progress = timeline_progress(out.frame, out.total_frames);
    out.idx = _idx_at_frame(out.frame, budget);
    out.time_s = static_cast<double>(out.frame) / std::max(1, cfg.fps);
    // With 30 intro and 240 animation frames, 0 to 29 are intro, 30 to 269 anim and the rest hold.
    if (out.frame < budget.intro_frames)
        out.phase = "intro";
    else if (out.frame < budget.intro_frames + budget.anim_frames)
        out.phase = "anim";
    else
        out.phase = "hold";

    const bool faithful = faithful_wanted(cfg, out.total_frames);
    if (faithful) {
        const std::vector<double> anchors = faithful_anchors(cfg.timeline_events);
        // With fewer than two anchors the list stays null, and the script below keeps the ordinary
        // camera.
        if (anchors.size() >= 2) {
            out.faithful_cams = Json::array();
            for (double a : anchors) {
                // An anchor at 0.5 of 301 frames lands on frame 150, whose track index the pose
                // then uses.
                const int f = static_cast<int>(std::lround(a * (out.total_frames - 1)));
                const CameraFrame c = planner.still(a, _idx_at_frame(f, budget));
                out.faithful_cams.push_back({{"t", a},
                                             {"lng", c.lon},
                                             {"lat", c.lat},
                                             {"zoom", c.zoom},
                                             {"pitch", c.pitch},
                                             {"bearing", c.bearing}});
            }
        }
    }
    const bool use_faithful = !out.faithful_cams.is_null();

    const CameraFrame& cam = out.camera;
    const MapPadding& pad = out.padding;
    std::string& s = out.script;
    s += fmt::format("map.setPadding({{top: {}, bottom: {}, left: {}, right: {}}});", n(pad.top), n(pad.bottom),
                     n(pad.left), n(pad.right));
    // The seventh argument is passed only when the __camFaithful call follows.
    s += fmt::format("window.advanceFrame({}, {}, {}, {}, {}, {}{});", out.idx, n(cam.bearing), n(cam.lon),
                     n(cam.lat), n(cam.zoom), n(cam.pitch), use_faithful ? ", false" : "");
    if (use_faithful) s += fmt::format("window.__camFaithful({});", n(out.progress));
    if (_overlay_has_timing(cfg))
        s += fmt::format("if (typeof window.__overlayTiming === 'function') window.__overlayTiming({});",
                         fmt_fixed(out.time_s, 3));
    // The check also keeps the divisions below from dividing by zero. With 30 intro and 240
    // animation frames, frame 0 gives sign_base - 0.125 and frame 270 gives sign_end + 1/240.
    if (budget.anim_frames > 0 && out.phase != "anim") {
        // Outside the animation the loop moves the signs' anchor on past
        // the trim range, as the marker would.
        const double anchor =
            out.phase == "intro"
                ? budget.sign_base - static_cast<double>(budget.intro_frames - out.frame) / budget.anim_frames
                : budget.sign_end + static_cast<double>(out.frame - budget.intro_frames - budget.anim_frames + 1) /
                                        budget.anim_frames;
        s += fmt::format("if (typeof window.__signsAnchorFilter === 'function') window.__signsAnchorFilter({});",
                         n(anchor));
    }
    return out;
}

// Advances to the last point (499 of 500, or 0 without points) in the page's own start view, with
// bearing and pitch from the configuration. Each dot layer is hidden in its own try, so a failure
// on one does not keep the other visible.
std::string still_view_script(const AnimatorConfig& cfg, size_t n_points) {
    const size_t last = n_points ? n_points - 1 : 0;
    return "(() => { const v = window.getInitialView(); window.advanceFrame(" + std::to_string(last) + ", " +
           js_number(cfg.bearing) + ", v.center[0], v.center[1], v.zoom, " + js_number(cfg.pitch) +
           "); for (const id of ['dot-core', 'dot-glow']) { try { if (map.getLayer(id)) "
           "map.setLayoutProperty(id, 'visibility', 'none'); } catch (e) {} } })()";
}

}  // namespace lt::animator
