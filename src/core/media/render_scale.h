#pragma once
// Rendering-scale rules shared by the page generators and frame capture:
// line widths and overlay sizes are CSS pixels, so a 4K video looks like the
// 1080p live view at a higher density.

namespace lt::media {

// The viewport's shorter side in CSS pixels is at least this (when the
// output has that many pixels).
inline constexpr int MIN_VIEWPORT_SIDE = 8;
// Device scale factor: max(1, longer side / 1920), but no more than
// shorter side / MIN_VIEWPORT_SIDE.
double _render_dsf(int width, int height);
// Supersampling: 1.25 when the longer side is at least 3840, else 1.0.
double _render_ss(int width, int height);
// Overlay scale: max(0.5, (height / max(dsf, 1)) / 1080).
double _overlay_scale(int render_height, double dsf);

}  // namespace lt::media
